/*
 * Converts EFI values to readable text, and GUIDs back again. The GUID functions share one 16-byte
 * form, host_text::GuidBytes: GuidBytesOf and EfiGuidOf translate between it and EFI_GUID, and
 * printing and parsing both go through them, so the byte order of the fields is settled in that
 * pair alone.
 */
#include "efi_text.h"

#include "guid_text.h"
#include "host_text.h"

// Data1 to Data3 go low byte first, Data4 in order; Data1 0x12345678 becomes 78 56 34 12. Shifting
// makes this independent of the host's byte order.
host_text::GuidBytes GuidBytesOf(const EFI_GUID &guid) {
  host_text::GuidBytes b{};
  for (int i = 0; i < 4; ++i) {
    b[i] = static_cast<uint8_t>(guid.Data1 >> (8 * i));
  }
  for (int i = 0; i < 2; ++i) {
    b[4 + i] = static_cast<uint8_t>(guid.Data2 >> (8 * i));
    b[6 + i] = static_cast<uint8_t>(guid.Data3 >> (8 * i));
  }
  for (int i = 0; i < 8; ++i) {
    b[8 + i] = guid.Data4[i];
  }
  return b;
}

EFI_GUID EfiGuidOf(const host_text::GuidBytes &b) {
  // b[3] is widened to unsigned first, because a byte of 0x80 or more shifted by 24 as an int
  // would reach the sign bit.
  EFI_GUID guid{static_cast<UINT32>(b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24),
                static_cast<UINT16>(b[4] | b[5] << 8),
                static_cast<UINT16>(b[6] | b[7] << 8),
                {}};
  for (int i = 0; i < 8; ++i) {
    guid.Data4[i] = b[8 + i];
  }
  return guid;
}

std::string GuidText(const EFI_GUID &guid) {
  return host_text::GuidBytesText(GuidBytesOf(guid));
}

std::optional<EFI_GUID> ParseGuid(std::string_view text) {
  const std::optional<host_text::GuidBytes> bytes = host_text::ParseGuidBytes(text);
  if (!bytes) {
    return std::nullopt;
  }
  return EfiGuidOf(*bytes);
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
  // Codes missing from the table still print, as a number.
  return host_text::Hex(status);
}

std::string Utf16Text(std::u16string_view text) {
  std::string out;
  // Works per UTF-16 unit, so a surrogate pair yields two escapes.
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
  // The limit is tested before the unit is read, so an unterminated buffer is never read past
  // max_units.
  for (std::size_t i = 0; i < max_units && text[i] != 0; ++i) {
    out += text[i];
  }
  return out;
}

void PrintTo(const EFI_GUID &guid, std::ostream *os) {
  *os << "{" << GuidText(guid) << "}";
}
