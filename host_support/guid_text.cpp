#include "guid_text.h"

#include "host_text.h"

namespace host_text {

namespace {

// Byte i of the text (in reading order) is stored at kStoredAt[i]: the first three fields are
// little-endian numbers.
constexpr std::size_t kStoredAt[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool IsDash(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

} // namespace

std::optional<GuidBytes> ParseGuidBytes(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36) {
    return std::nullopt;
  }
  // Every position that is not one of the four dashes must be a hexadecimal digit.
  GuidBytes bytes{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (IsDash(i)) {
      if (text[i] != '-') {
        return std::nullopt;
      }
      ++i;
      continue;
    }
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    bytes[kStoredAt[n++]] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return bytes;
}

std::string GuidBytesText(const GuidBytes &bytes) {
  std::string text;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text += '-';
    }
    text += HexDigits(bytes[kStoredAt[i]], 2);
  }
  return text;
}

} // namespace host_text
