// GUIDs as stored in firmware structures (first three fields little-endian) and as written in
// text (8-4-4-4-12 hexadecimal digits).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct Guid {
  std::array<uint8_t, 16> Bytes{};

  static Guid FromBytes(std::span<const uint8_t> b);
  // Parses "8C8CE578-8A3D-4F1C-9935-896185C32DD3" (case-insensitive, braces allowed).
  static std::optional<Guid> Parse(std::string_view text);
  std::string ToString() const; // upper-case, no braces
  bool IsAllOnes() const;

  friend bool operator==(const Guid &, const Guid &) = default;
  friend auto operator<=>(const Guid &, const Guid &) = default;
};

// GUIDs of the firmware file system and its standard files and sections.
namespace guids {
extern const Guid kFfs2FileSystem; // 8C8CE578-8A3D-4F1C-9935-896185C32DD3
extern const Guid kFfs3FileSystem; // 5473C07A-3DCB-4DCA-BD6F-1E9689E7349A
extern const Guid kLzmaSection;    // EE4E5898-3914-4259-9D6E-DC7BD79403CF
extern const Guid kCrc32Section;   // FC1BCDB0-7D31-49AA-936A-A4600D9DD083
extern const Guid kPeiAprioriFile; // 1B45CC0A-156A-428A-AF62-49864DA0E6E6
extern const Guid kDxeAprioriFile; // FC510EE7-FFDC-11D4-BD41-0080C73C8881
} // namespace guids
