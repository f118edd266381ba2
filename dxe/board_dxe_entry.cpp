// Driver entry: service context, hook protocol installation, ready-to-boot registration and
// board identification.
#include "board_dxe.h"

EFI_BOOT_SERVICES *mBootServices = nullptr;
EFI_RUNTIME_SERVICES *mRuntimeServices = nullptr;

void CaptureServiceContext(const EFI_SYSTEM_TABLE *SystemTable) {
  if (mBootServices != nullptr) {
    return;
  }
  mBootServices = SystemTable->BootServices;
  mRuntimeServices = SystemTable->RuntimeServices;
}

// The firmware's own support library is not started here: this driver reads nothing that it
// would record (image handle, HOB list, SMM state), so there is nothing to initialise.
EFI_STATUS EFIAPI BoardDxeEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  CaptureServiceContext(SystemTable);

  // A null handle makes the firmware create a new one for the protocol.
  EFI_HANDLE HookHandle = nullptr;
  mBootServices->InstallProtocolInterface(&HookHandle, &gBoardHookProtocolGuid,
                                          EFI_NATIVE_INTERFACE,
                                          const_cast<BOARD_HOOK_PROTOCOL *>(&mBoardHookProtocol));

  EFI_EVENT ReadyToBootEvent = nullptr;
  EFI_STATUS Status =
      mBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, BoardReadyToBoot, nullptr,
                                   &gEfiEventReadyToBootGuid, &ReadyToBootEvent);

  // Identification runs whatever the two calls above returned.
  IdentifyBoard();

  // A driver whose entry fails is unloaded; the installed table and its functions live in
  // this image and would be left dangling, so they are withdrawn first. When the withdrawal is
  // refused (a consumer holds the interface open, for one), the table stays installed: the
  // entry then reports success so that the image, and the table with it, stays resident.
  if (EFI_ERROR(Status) && HookHandle != nullptr &&
      EFI_ERROR(mBootServices->UninstallProtocolInterface(
          HookHandle, &gBoardHookProtocolGuid,
          const_cast<BOARD_HOOK_PROTOCOL *>(&mBoardHookProtocol)))) {
    Status = EFI_SUCCESS;
  }
  return Status;
}
