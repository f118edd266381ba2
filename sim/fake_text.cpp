/*
 * Converts GUIDs, status codes and UTF-16 strings to readable text, and parses GUID text back.
 * Malformed GUID text yields an empty optional, never a partly filled value.
 */
#include "fake_text.h"

#include "host_text.h"

// The first two bytes of Data4 form the fourth group and the other six the last: bytes 1 to 8 end
// the text as "0102-030405060708".
std::string GuidText(const EFI_GUID &guid) {
  using host_text::HexDigits;
  std::string text = HexDigits(guid.Data1, 8) + "-" + HexDigits(guid.Data2, 4) + "-" +
                     HexDigits(guid.Data3, 4) + "-" + HexDigits(guid.Data4[0], 2) +
                     HexDigits(guid.Data4[1], 2) + "-";
  for (int i = 2; i < 8; ++i) {
    text += HexDigits(guid.Data4[i], 2);
  }
  return text;
}

namespace {

// Each digit shifts the value left by four bits, so "1f" gives 1, then 1 * 16 + 15 = 31. Empty
// input gives 0, so callers fix the length beforehand; ParseGuid passes at most 8 digits, well
// within 64 bits.
std::optional<uint64_t> ParseHex(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits) {
    int nibble;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      nibble = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value << 4 | static_cast<uint64_t>(nibble);
  }
  return value;
}

} // namespace

std::optional<EFI_GUID> ParseGuid(std::string_view text) {
  // Braces are dropped only as a pair: 38 characters become the plain 36. A single brace fails the
  // length check below.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return std::nullopt;
  }
  auto d1 = ParseHex(text.substr(0, 8));
  auto d2 = ParseHex(text.substr(9, 4));
  auto d3 = ParseHex(text.substr(14, 4));
  if (!d1 || !d2 || !d3) {
    return std::nullopt;
  }
  EFI_GUID guid{static_cast<UINT32>(*d1), static_cast<UINT16>(*d2), static_cast<UINT16>(*d3), {}};
  // Joining the groups of 4 and 12 digits puts byte i at offset 2 * i; byte 2 is read from offset
  // 4, the start of the last group.
  std::string tail = std::string(text.substr(19, 4)) + std::string(text.substr(24, 12));
  for (int i = 0; i < 8; ++i) {
    auto byte = ParseHex(std::string_view(tail).substr(2 * i, 2));
    if (!byte) {
      return std::nullopt;
    }
    guid.Data4[i] = static_cast<UINT8>(*byte);
  }
  return guid;
}

std::string StatusText(EFI_STATUS status) {
  struct Named {
    EFI_STATUS status;
    const char *name;
  };
  static const Named names[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_NOT_READY, "EFI_NOT_READY"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
      {EFI_ABORTED, "EFI_ABORTED"},
      {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
  };
  for (const Named &n : names) {
    if (n.status == status) {
      return n.name;
    }
  }
  // A status missing from the table is shown as its hex value.
  return host_text::Hex(status);
}

std::string Utf16Text(std::u16string_view text) {
  std::string out;
  for (char16_t unit : text) {
    if (unit >= 0x20 && unit < 0x7F) {
      out += static_cast<char>(unit);
    } else {
      out += "\\u" + host_text::HexDigits(unit, 4);
    }
  }
  return out;
}

std::u16string ReadUtf16z(const CHAR16 *text, std::size_t max_units) {
  std::u16string out;
  if (text == nullptr) {
    return out;
  }
  // The bound is tested before the read, so at most max_units units are touched even without a
  // terminator.
  for (std::size_t i = 0; i < max_units && text[i] != 0; ++i) {
    out += text[i];
  }
  return out;
}

void PrintTo(const EFI_GUID &guid, std::ostream *os) {
  *os << "{" << GuidText(guid) << "}";
}
