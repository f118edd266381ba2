// Private protocol of the DXE doubles driver: the driver that the DXE dispatcher starts right
// after board_dxe (dependency AFTER board_dxe) calls it, so that the checks run with the
// doubles' state, in the doubles driver's image.
#pragma once

#include "uefi_base.h"

struct DISPATCH_TEST_PROTOCOL {
  VOID(EFIAPI *AfterBoardDxe)(VOID);
};
