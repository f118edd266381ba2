// pe_drop_dos_program <input PE32+ image> <output image>
// Writes a linked x64 driver without the DOS program behind its DOS header (see
// pe_dos_program.h); input and output may be the same file.
#include "pe_dos_program.h"

#include <cstdio>
#include <fstream>
#include <iterator>

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pe_drop_dos_program <input.efi> <output.efi>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "pe_drop_dos_program: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::vector<uint8_t> pe((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  in.close();
  std::vector<uint8_t> out;
  std::string err;
  if (!DropDosProgram(pe, out, err)) {
    std::fprintf(stderr, "pe_drop_dos_program: %s: %s\n", argv[1], err.c_str());
    return 1;
  }
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char *>(out.data()), static_cast<std::streamsize>(out.size()));
  if (!file) {
    std::fprintf(stderr, "pe_drop_dos_program: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
