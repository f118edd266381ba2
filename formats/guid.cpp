/*
 * Converts GUIDs between their 16 stored bytes and text through host_text, and sets up the
 * firmware file system constants by parsing their text during static initialization.
 */
#include "guid.h"

#include "guid_text.h"

// Reads exactly b[0] to b[15] without checking the length, so callers must pass at least 16 bytes.
Guid Guid::FromBytes(std::span<const uint8_t> b) {
  Guid g;
  for (size_t i = 0; i < 16; ++i) {
    g.Bytes[i] = b[i];
  }
  return g;
}

std::optional<Guid> Guid::Parse(std::string_view text) {
  const std::optional<host_text::GuidBytes> bytes = host_text::ParseGuidBytes(text);
  if (!bytes) {
    return std::nullopt;
  }
  return Guid{*bytes};
}

std::string Guid::ToString() const {
  return host_text::GuidBytesText(Bytes);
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
// The parse results are dereferenced unchecked, so each literal must be valid GUID text.
const Guid kFfs2FileSystem = *Guid::Parse("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
const Guid kFfs3FileSystem = *Guid::Parse("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A");
const Guid kLzmaSection = *Guid::Parse("EE4E5898-3914-4259-9D6E-DC7BD79403CF");
const Guid kCrc32Section = *Guid::Parse("FC1BCDB0-7D31-49AA-936A-A4600D9DD083");
const Guid kPeiAprioriFile = *Guid::Parse("1B45CC0A-156A-428A-AF62-49864DA0E6E6");
const Guid kDxeAprioriFile = *Guid::Parse("FC510EE7-FFDC-11D4-BD41-0080C73C8881");
} // namespace guids
