// EFI_STATUS between a 32-bit module and the 64-bit host: an error has the top bit of its
// module's width set, so the conversion moves that bit and keeps the code.
#pragma once

#include <cstdint>

namespace emu {

inline constexpr uint64_t kStatusError64 = 0x8000000000000000ull;
inline constexpr uint32_t kStatusError32 = 0x80000000u;

inline constexpr uint32_t NarrowStatus(uint64_t status) {
  return (status & kStatusError64) != 0
             ? (kStatusError32 | static_cast<uint32_t>(status & 0x7FFFFFFFu))
             : static_cast<uint32_t>(status);
}

inline constexpr uint64_t WidenStatus(uint32_t status) {
  return (status & kStatusError32) != 0 ? (kStatusError64 | (status & 0x7FFFFFFFu)) : status;
}

} // namespace emu
