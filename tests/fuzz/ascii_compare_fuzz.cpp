// Fuzz target: AsciiCompareNoCase on arbitrary byte strings.
//
// Input: [length of the first string] [first string bytes] [second string bytes]. Zero bytes
// inside the input end a string early, as they would in memory. Each string is copied into a
// heap block of exactly its length plus the terminator, so a read past a terminator stops the
// run. The result is checked against the comparison rule: 'a'..'z' fold to 'A'..'Z', nothing
// else folds, and the result is the signed 8-bit difference of the first folded characters
// that differ (or of the first string's terminator and the other character).
#include "board_dxe.h"
#include "fuzz_support.h"

namespace {

uint8_t Fold(uint8_t c) {
  return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 0x20) : c;
}

INTN Expected(const uint8_t *a, const uint8_t *b) {
  for (std::size_t i = 0;; ++i) {
    const uint8_t fa = Fold(a[i]);
    const uint8_t fb = Fold(b[i]);
    if (a[i] == 0 || fa != fb) {
      return static_cast<INTN>(static_cast<int8_t>(fa)) - static_cast<int8_t>(fb);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  fuzz::InstallAbortOnFailure();
  fuzz::Input in(data, size);
  const std::size_t first_length = in.Empty() ? 0 : in.U8() % (in.Remaining() + 1);
  const std::vector<uint8_t> first = in.Bytes(first_length);
  const std::vector<uint8_t> second = in.Rest();

  fuzz::ExactBuffer a(first.size() + 1, 0);
  fuzz::ExactBuffer b(second.size() + 1, 0);
  std::copy(first.begin(), first.end(), a.data());
  std::copy(second.begin(), second.end(), b.data());

  const INTN forward = AsciiCompareNoCase(reinterpret_cast<const CHAR8 *>(a.data()),
                                          reinterpret_cast<const CHAR8 *>(b.data()));
  const INTN backward = AsciiCompareNoCase(reinterpret_cast<const CHAR8 *>(b.data()),
                                           reinterpret_cast<const CHAR8 *>(a.data()));
  fuzz::Check(forward == Expected(a.data(), b.data()), "result follows the folding rule");
  fuzz::Check(backward == -forward, "swapping the strings negates the result");
  fuzz::Check(AsciiCompareNoCase(reinterpret_cast<const CHAR8 *>(a.data()),
                                 reinterpret_cast<const CHAR8 *>(a.data())) == 0,
              "a string equals itself");
  return 0;
}
