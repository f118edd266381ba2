#include "guid.h"

#include "host_text.h"

Guid Guid::FromBytes(std::span<const uint8_t> b) {
  Guid g;
  for (size_t i = 0; i < 16; ++i) {
    g.Bytes[i] = b[i];
  }
  return g;
}

namespace {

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

} // namespace

std::optional<Guid> Guid::Parse(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return std::nullopt;
  }
  // Digits in text order, then placed: the first three groups are little-endian numbers.
  // Every position that is not one of the four dashes must be a hexadecimal digit.
  uint8_t textOrder[16] = {};
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ++i;
      continue;
    }
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    textOrder[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  if (n != 16) {
    return std::nullopt;
  }
  static constexpr int kPlace[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  Guid g;
  for (size_t i = 0; i < 16; ++i) {
    g.Bytes[kPlace[i]] = textOrder[i];
  }
  return g;
}

std::string Guid::ToString() const {
  // The first three fields are stored little-endian, the last two as written.
  static constexpr size_t kTextOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string s;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      s += '-';
    }
    s += host_text::HexDigits(Bytes[kTextOrder[i]], 2);
  }
  return s;
}

bool Guid::IsAllOnes() const {
  for (uint8_t v : Bytes) {
    if (v != 0xFF) {
      return false;
    }
  }
  return true;
}

namespace guids {
const Guid kFfs2FileSystem = *Guid::Parse("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
const Guid kFfs3FileSystem = *Guid::Parse("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A");
const Guid kLzmaSection = *Guid::Parse("EE4E5898-3914-4259-9D6E-DC7BD79403CF");
const Guid kCrc32Section = *Guid::Parse("FC1BCDB0-7D31-49AA-936A-A4600D9DD083");
const Guid kPeiAprioriFile = *Guid::Parse("1B45CC0A-156A-428A-AF62-49864DA0E6E6");
const Guid kDxeAprioriFile = *Guid::Parse("FC510EE7-FFDC-11D4-BD41-0080C73C8881");
} // namespace guids
