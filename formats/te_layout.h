// Where the fields of a TE (Terse Executable) header lie (offsets in bytes), as the PI
// specification lays it out: a 40-byte header, then the PE section table unchanged. The TE
// reader and the PE-to-TE converter take their offsets from here.
#pragma once

#include <cstdint>

namespace te_layout {

inline constexpr uint32_t kHeaderSize = 40;
inline constexpr uint32_t kSignature = 0; // "VZ"
inline constexpr uint16_t kSignatureValue = 0x5A56;
inline constexpr uint32_t kMachine = 2;
inline constexpr uint32_t kNumberOfSections = 4;
inline constexpr uint32_t kSubsystem = 5;
inline constexpr uint32_t kStrippedSize = 6;
inline constexpr uint32_t kAddressOfEntryPoint = 8;
inline constexpr uint32_t kBaseOfCode = 12;
inline constexpr uint32_t kImageBase = 16;
inline constexpr uint32_t kBaseRelocDirectory = 24;
inline constexpr uint32_t kDebugDirectory = 32;

} // namespace te_layout
