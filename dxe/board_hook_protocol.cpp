// The board hook protocol: ten entries through which other firmware modules ask board
// questions. Only the MAC entry does real work (lan_mac_address.cpp); the others answer with
// fixed values or are empty.
#include "board_dxe.h"

// Whatever the caller passes is ignored: with the firmware calling convention the caller owns
// its arguments, so a function that reads none may be called with any.
BOOLEAN EFIAPI BoardHookReturnFalse(VOID) {
  return FALSE;
}

EFI_STATUS EFIAPI BoardHookReturnZero(VOID) {
  return EFI_SUCCESS;
}

const BOARD_HOOK_PROTOCOL mBoardHookProtocol = {
    BoardHookReturnFalse,      // 0
    BoardHookReturnZero,       // 1
    BoardHookReturnFalse,      // 2
    nullptr,                   // 3
    GetOnboardLanMacAddresses, // 4
    BoardHookReturnFalse,      // 5
    BoardHookReturnZero,       // 6
    nullptr,                   // 7
    nullptr,                   // 8
    nullptr,                   // 9
};
