// Report, not a test: instructions the shipped images execute per boot phase, counted by the
// emulator, on the default board (the figure asked for), and for comparison with the PEI image
// in RAM (its identification caches then stick) and on the panel board.
// Usage: boot_instruction_counts [image folder]
#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "board_config.h"
#include "boot_session.h"
#include "image_backend.h"

namespace {

struct Column {
  const char *title;
  boot::BoardConfig board;
  bool peiFromFlash;
};

// Instructions per step of one full boot.
std::map<std::string, uint64_t> CountFullBoot(const std::string &imageDir, const Column &column,
                                              std::vector<std::string> &order) {
  boot::ImageBackend images({.ImageDir = imageDir, .PeiFromFlash = column.peiFromFlash});
  boot::BootSession session(images, column.board);
  std::map<std::string, uint64_t> counts;
  uint64_t start = 0;
  session.SetStepObserver([&](const std::string &step, bool begins) {
    if (begins) {
      start = images.Instructions();
      return;
    }
    counts[step] = images.Instructions() - start;
    if (std::find(order.begin(), order.end(), step) == order.end()) {
      order.push_back(step);
    }
  });
  session.FullBoot();
  if (!session.StopReason().empty()) {
    throw std::runtime_error(std::string(column.title) + ": " + session.StopReason());
  }
  return counts;
}

} // namespace

int main(int argc, char **argv) {
  try {
    std::string dir = argc > 1 ? argv[1] : BOARD_IMAGE_DIR;
    const Column columns[] = {{"default board", boot::DefaultBoard(), true},
                              {"PEI in RAM", boot::DefaultBoard(), false},
                              {"panel board", boot::PanelBoard(), true}};
    std::vector<std::string> order;
    std::vector<std::map<std::string, uint64_t>> counts;
    for (const Column &c : columns) {
      counts.push_back(CountFullBoot(dir, c, order));
    }

    std::printf("Instructions executed per boot phase (board_pei.te runs in place from flash\n"
                "unless the column says otherwise)\n\n");
    std::printf("%-16s", "phase");
    for (const Column &c : columns) {
      std::printf(" %14s", c.title);
    }
    std::printf("\n");
    std::vector<uint64_t> totals(counts.size(), 0);
    for (const std::string &step : order) {
      std::printf("%-16s", step.c_str());
      for (std::size_t i = 0; i < counts.size(); ++i) {
        uint64_t n = counts[i].count(step) != 0 ? counts[i].at(step) : 0;
        totals[i] += n;
        std::printf(" %14llu", static_cast<unsigned long long>(n));
      }
      std::printf("\n");
    }
    std::printf("%-16s", "total");
    for (uint64_t t : totals) {
      std::printf(" %14llu", static_cast<unsigned long long>(t));
    }
    std::printf("\n");
    return 0;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "boot_instruction_counts: %s\n", e.what());
    return 1;
  }
}
