// Text forms of UEFI values (GUIDs, statuses, UTF-16 strings), for call logs, reports and test
// messages.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "guid_text.h"
#include "uefi_base.h"

// An EFI_GUID as the 16 bytes firmware structures store, and back.
host_text::GuidBytes GuidBytesOf(const EFI_GUID &guid);
EFI_GUID EfiGuidOf(const host_text::GuidBytes &bytes);
// "6B588D7C-C72E-4A78-8858-77E1DA8FC7F7".
std::string GuidText(const EFI_GUID &guid);
// Parses the registry form above (braces optional); nullopt if malformed.
std::optional<EFI_GUID> ParseGuid(std::string_view text);
// Status name ("EFI_NOT_FOUND") or hexadecimal value.
std::string StatusText(EFI_STATUS status);
// ASCII rendering of UTF-16 text; other code units as \uXXXX.
std::string Utf16Text(std::u16string_view text);
// The NUL-terminated UTF-16 string at `text`, at most `max_units` code units.
std::u16string ReadUtf16z(const CHAR16 *text, std::size_t max_units = 4096);

// GoogleTest printer for EFI_GUID.
void PrintTo(const EFI_GUID &guid, std::ostream *os);
