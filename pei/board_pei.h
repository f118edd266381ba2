// The PEI board module: its entry point, the notification it registers for the trigger PPI,
// the board hook PPI it installs, and the early GPIO policy run by that notification.
//
// Every name here is extern "C", so the module's link map shows it under this name. The
// module runs in place from flash: everything it keeps is constant data of the image, and the
// one descriptor the firmware needs in writable memory comes from the PEI pool.
#pragma once

#include "pi_pei.h"

extern "C" {

// ---- entry and board hook PPI ---------------------------------------------------------------

EFI_STATUS EFIAPI BoardPeiEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                     const EFI_PEI_SERVICES **PeiServices);

// Asks the PEI core to run the early GPIO policy once the trigger PPI has been installed.
extern const EFI_PEI_NOTIFY_DESCRIPTOR BoardPeiTriggerNotifyDescriptor;

// The BOARD_PEI_HOOK_PPI interface: entries 0 and 4 BoardPeiHookReturnFalse, entry 3
// BoardPeiHookGetBytes, every other entry null.
extern const BOARD_PEI_HOOK_PPI BoardPeiHookTable;

BOOLEAN EFIAPI BoardPeiHookReturnFalse(VOID);
EFI_STATUS EFIAPI BoardPeiHookGetBytes(VOID *Argument0, VOID *Argument1, UINT8 *Bytes, UINT8 *Flag);

// ---- early GPIO policy ----------------------------------------------------------------------

EFI_STATUS EFIAPI BoardPeiGpioPolicyNotify(const EFI_PEI_SERVICES **PeiServices,
                                           const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                           VOID *Ppi);

} // extern "C"
