// Fuzz target: the flash image reader on arbitrary bytes (volumes, files, sections, nested and
// LZMA-compressed volumes), and the dependency-expression decoder on the same bytes.
//
// Checked besides the sanitizers: every file the reader returns re-reads on its own with the
// same size, and every decoded dependency expression compiles back to the same opcodes.
#include <cstdio>
#include <cstdlib>
#include <span>

#include "depex.h"
#include "ffs.h"
#include "flash_image.h"

namespace {

void Check(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  std::vector<FlashEntry> entries;
  std::string err;
  if (ReadFlashImage(input, entries, err)) {
    for (const FlashEntry &e : entries) {
      if (e.What == FlashEntry::Kind::File) {
        FileInfo again;
        Check(ParseFileHeader(e.Bytes, 0, e.File.StoredState != e.File.State, again, err) &&
                  again.Size == e.Bytes.size(),
              "a listed file re-reads with its size");
      }
    }
  }
  for (DepexKind kind : {DepexKind::Pei, DepexKind::Dxe, DepexKind::Smm}) {
    std::string text;
    if (DecodeDepex(input, kind, {}, text, err)) {
      std::vector<uint8_t> opcodes;
      Check(CompileDepex(text, kind, {}, opcodes, err), "a decoded expression compiles");
      Check(opcodes == std::vector<uint8_t>(input.begin(), input.end()),
            "a decoded expression compiles to the same opcodes");
    }
  }
  return 0;
}
