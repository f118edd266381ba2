// Number and column formatting for the host programs, the virtual board, the fakes and the
// tests: one spelling of a hexadecimal value or a padded column for every message and report
// line the host side prints. Header-only, on std::to_chars, so the 32-bit host build uses it
// as it is. The firmware images never include it: they are freestanding.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace host_text {

// The hexadecimal digits of `value`, upper case unless `lower`, zero-padded to at least
// `digits` digits: HexDigits(0x1F, 4) is "001F".
inline std::string HexDigits(uint64_t value, int digits = 0, bool lower = false) {
  char text[16];
  const auto end = std::to_chars(text, text + sizeof text, value, 16).ptr;
  std::string out(text, end);
  if (!lower) {
    for (char &c : out) {
      if (c >= 'a' && c <= 'f') {
        c = static_cast<char>(c - 'a' + 'A');
      }
    }
  }
  if (digits > 0 && out.size() < static_cast<size_t>(digits)) {
    out.insert(0, static_cast<size_t>(digits) - out.size(), '0');
  }
  return out;
}

// A value as messages and reports print it: "0x" and upper-case digits, at least `digits` of
// them (Hex(0x1F40) is "0x1F40", Hex(5, 2) is "0x05").
inline std::string Hex(uint64_t value, int digits = 0) {
  return "0x" + HexDigits(value, digits);
}

// `text` right-aligned in a column of `width` characters (longer text is kept whole).
inline std::string PadLeft(std::string_view text, size_t width) {
  std::string out(text.size() < width ? width - text.size() : 0, ' ');
  out += text;
  return out;
}

// `text` left-aligned in a column of `width` characters (longer text is kept whole).
inline std::string PadRight(std::string_view text, size_t width) {
  std::string out(text);
  if (out.size() < width) {
    out.append(width - out.size(), ' ');
  }
  return out;
}

} // namespace host_text
