// pe2te <input PE32 image> <output TE image>
// Converts a PEI module linked as PE32 into the TE image that is placed in the firmware volume.
#include "pe_to_te.h"

#include <cstdio>
#include <fstream>
#include <iterator>

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pe2te <input.efi> <output.te>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "pe2te: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<uint8_t> pe((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  std::vector<uint8_t> te;
  std::string err;
  if (!ConvertPeToTe(pe, te, err)) {
    std::fprintf(stderr, "pe2te: %s: %s\n", argv[1], err.c_str());
    std::remove(argv[2]);
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(te.data()), static_cast<std::streamsize>(te.size()));
  if (!out) {
    std::fprintf(stderr, "pe2te: cannot write %s\n", argv[2]);
    std::remove(argv[2]);
    return 1;
  }
  return 0;
}
