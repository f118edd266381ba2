// The one reader and writer of a GUID's text form for the host code: the registry form
// "8C8CE578-8A3D-4F1C-9935-896185C32DD3" to and from the 16 bytes a firmware structure stores
// (the first three fields little-endian, the last eight bytes as written). The image formats'
// Guid and the fakes' EFI_GUID both convert through these two functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host_text {

using GuidBytes = std::array<uint8_t, 16>;

// Parses the registry form, case-insensitive, braces optional; nullopt if malformed.
std::optional<GuidBytes> ParseGuidBytes(std::string_view text);
// The registry form of stored GUID bytes: upper case, no braces.
std::string GuidBytesText(const GuidBytes &bytes);

} // namespace host_text
