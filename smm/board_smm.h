// The SMM board module: its entry point, the registration of its SMI callback for the S3, S4
// and S5 entries and the power button, and the module-wide values the entry captures.
//
// Every name here is extern "C", so the module's link map shows it under this name.
#pragma once

#include "pi_smm.h"

extern "C" {

// Captured by the entry and not changed afterwards. The boot-services pointer has a name of its
// own (board_dxe has an mBootServices), so that a program linking both drivers holds two values.
extern EFI_BOOT_SERVICES *mSmmBootServices;
extern EFI_SMM_BASE2_PROTOCOL *mSmmBase2;
extern EFI_SMM_SYSTEM_TABLE2 *mSmst;

#if !defined(BOARD_FIRMWARE)
// Host builds, where one program starts the driver many times: the captured pointers as a
// freshly loaded image holds them.
inline void BoardSmmResetState(void) {
  mSmmBootServices = nullptr;
  mSmmBase2 = nullptr;
  mSmst = nullptr;
}
#endif

EFI_STATUS EFIAPI BoardSmmEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Registers BoardSmiCallback with the sleep-state and power-button dispatchers; needs mSmst.
EFI_STATUS BoardSmmRegisterCallbacks(VOID);

// The board takes no action on these events; the callback returns at once.
EFI_STATUS EFIAPI BoardSmiCallback(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                   UINTN *CommBufferSize);

} // extern "C"
