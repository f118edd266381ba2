// Report, not a test: instructions the shipped images execute per boot phase on the default
// board, counted by the emulator. Usage: boot_instruction_counts [image folder]
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "board_spec.h"
#include "boot_session.h"
#include "image_backend.h"

int main(int argc, char **argv) {
  try {
    boot::ImageBackend images({.ImageDir = argc > 1 ? argv[1] : BOARD_IMAGE_DIR});
    boot::BootSession session(images, boot::DefaultBoard());
    std::vector<std::pair<std::string, uint64_t>> rows;
    uint64_t start = 0;
    // The observer is called at both ends of a step. The start call saves the running counter and
    // the end call stores the difference, so 1000 then 1500 gives a row of 500. With a single
    // saved start value, steps must not nest.
    session.SetStepObserver([&](const std::string &step, bool begins) {
      if (begins) {
        start = images.Instructions();
      } else {
        rows.emplace_back(step, images.Instructions() - start);
      }
    });
    // The observer must be set before this call. The table is printed only afterwards, so a boot
    // that throws leaves no partial table.
    session.FullBoot();

    std::printf("Instructions executed per phase, default board (board_pei.te from flash)\n");
    std::printf("%-16s %12s\n", "phase", "instructions");
    uint64_t total = 0;
    for (const auto &[step, count] : rows) {
      std::printf("%-16s %12llu\n", step.c_str(), static_cast<unsigned long long>(count));
      total += count;
    }
    // Sum of the rows above; instructions executed between steps are not counted.
    std::printf("%-16s %12llu\n", "total", static_cast<unsigned long long>(total));
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "boot_instruction_counts: %s\n", e.what());
    return 1;
  }
}
