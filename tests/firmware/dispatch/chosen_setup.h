// The Setup variable that the PEI scenarios give board_pei's early GPIO policy: byte 978 = 0
// (pad 0x01010000 to be low; on a board whose PCH the library does not know, the pad reads low,
// so no reset is asked for) and byte 3573 = 2 (pad 0x01020015 high); every other byte follows a
// pattern, so that a byte read from the wrong place shows.
#pragma once

#include "uefi_base.h"

inline constexpr UINTN ChosenSetupSize = 3856;
inline constexpr UINTN SetupPadRequestByte = 978;
inline constexpr UINTN SetupSecondPadByte = 3573;

inline UINT8 ChosenSetupByte(UINTN Index) {
  if (Index == SetupPadRequestByte) {
    return 0;
  }
  if (Index == SetupSecondPadByte) {
    return 2;
  }
  return static_cast<UINT8>(Index * 31 + 7);
}

// Index of the first byte of Data that differs from the chosen Setup, or Size when none does.
inline UINTN FirstDifferenceFromChosenSetup(const UINT8 *Data, UINTN Size) {
  for (UINTN Index = 0; Index < Size; ++Index) {
    if (Data[Index] != ChosenSetupByte(Index)) {
      return Index;
    }
  }
  return Size;
}
