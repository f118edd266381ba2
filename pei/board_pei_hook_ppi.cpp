// BOARD_PEI_HOOK_PPI: fixed answers to other PEI modules of the firmware. The table layout is
// an interface between firmware modules; callers find null in the entries this board leaves
// empty.
#include "board_pei.h"

extern "C" {

// Board settings that the caller of entry 3 reads: four bytes and a flag.
static constexpr UINT8 kBoardHookBytes[4] = {0x94, 0x08, 0x01, 0x01};
static constexpr UINT8 kBoardHookFlag = 1;

const BOARD_PEI_HOOK_PPI BoardPeiHookTable = {
    BoardPeiHookReturnFalse, // 0
    nullptr,                 // 1
    nullptr,                 // 2
    BoardPeiHookGetBytes,    // 3
    BoardPeiHookReturnFalse, // 4
    nullptr,                 // 5
    nullptr,                 // 6
    nullptr,                 // 7
    nullptr,                 // 8
    nullptr,                 // 9
};

// Callers may pass arguments; none is looked at.
BOOLEAN EFIAPI BoardPeiHookReturnFalse(VOID) {
  return FALSE;
}

EFI_STATUS EFIAPI BoardPeiHookGetBytes(VOID *Argument0, VOID *Argument1, UINT8 *Bytes,
                                       UINT8 *Flag) {
  (void)Argument0;
  (void)Argument1;
  Bytes[0] = kBoardHookBytes[0];
  Bytes[1] = kBoardHookBytes[1];
  Bytes[2] = kBoardHookBytes[2];
  Bytes[3] = kBoardHookBytes[3];
  *Flag = kBoardHookFlag;
  return EFI_SUCCESS;
}

} // extern "C"
