// Checks of board_dxe after its entry has run in the firmware: the installed hook protocol,
// the strings handed to the board-information double, and the ready-to-boot fix-ups.
#pragma once

#include "test_report.h"
#include "uefi_app.h"

// BOARD_HOOK_PROTOCOL: found, part of the driver image, each position answering as it must.
// Driver is the loaded-image record of board_dxe.
void CheckBoardHookProtocol(EFI_BOOT_SERVICES *BootServices,
                            const EFI_LOADED_IMAGE_PROTOCOL *Driver, TestReport &Report);

// Strings of the standard variant at revision 0: "ZORVAK-Q" to field 5, then "1.00" to field 10.
void CheckBoardStrings(TestReport &Report);

// Signals the ready-to-boot group twice; the fix-ups must run on the first signal only.
void CheckReadyToBoot(EFI_BOOT_SERVICES *BootServices, TestReport &Report);

// What one ready-to-boot pass of the standard board at revision 0 leaves in the SMBIOS double's
// log (the firmware's boot manager or CheckReadyToBoot signalled the group).
void CheckFixUps(TestReport &Report);
