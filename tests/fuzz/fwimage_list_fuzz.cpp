// Fuzz target: `fwimage list` as a user runs it, printing included (tools/fwimage/,
// built here with its main renamed), on arbitrary bytes given as the image file.
//
// Checked besides the sanitizers: the command ends with exit 0 or 2 (a listing or a one-line
// refusal), never by an uncaught exception; every field the printing reads lies inside its
// section (AddressSanitizer sees the bytes of each section exactly).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>

int FwimageMain(int argc, char **argv);

namespace {

std::string gPath;
std::ostringstream gSink;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gPath = "/tmp/fwimage_list_fuzz." + std::to_string(getpid()) + ".fd";
  // The listing and the refusals go nowhere; building their text is what is fuzzed.
  std::cout.rdbuf(gSink.rdbuf());
  std::cerr.rdbuf(gSink.rdbuf());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  {
    std::ofstream out(gPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  char command[] = "fwimage", list[] = "list", budget[] = "--decoded-budget", amount[] = "16M";
  char *argv[] = {command, list, gPath.data(), budget, amount, nullptr};
  const int status = FwimageMain(5, argv);
  gSink.str({});
  if (status != 0 && status != 2) {
    std::fprintf(stderr, "invariant broken: list ended with status %d\n", status);
    std::abort();
  }
  return 0;
}
