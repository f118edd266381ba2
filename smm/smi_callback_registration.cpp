// Registration of the board's SMI callback for the entry into S3, S4 and S5 and for the power
// button. The board takes no action on these events; the registrations stay in force for the
// rest of the machine's run and are never undone.
#include "board_interfaces.h"
#include "board_smm.h"

extern "C" {

EFI_STATUS EFIAPI BoardSmiCallback(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                   UINTN *CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  (void)CommBuffer;
  (void)CommBufferSize;
  return EFI_SUCCESS;
}

// Every failure ends the registrations without an error. The S3 and S4 handlers registered
// before a failed S5 registration point into this image, and the firmware unloads an image
// whose entry fails: reporting that failure would leave the dispatcher calling freed SMRAM on
// the next sleep entry. The registrations already made stay, the power button is not
// attempted after a failed S5 registration, and its own failures are not reported either.
EFI_STATUS BoardSmmRegisterCallbacks(VOID) {
  EFI_HANDLE DispatchHandle = nullptr;

  EFI_SMM_SX_DISPATCH2_PROTOCOL *SxDispatch = nullptr;
  EFI_STATUS Status =
      mSmst->SmmLocateProtocol(&gEfiSmmSxDispatch2ProtocolGuid, nullptr, (VOID **)&SxDispatch);
  if (EFI_ERROR(Status)) {
    return EFI_SUCCESS;
  }

  EFI_SMM_SX_REGISTER_CONTEXT S3EntryContext = {SxS3, SxEntry};
  Status = SxDispatch->Register(SxDispatch, BoardSmiCallback, &S3EntryContext, &DispatchHandle);
  if (EFI_ERROR(Status)) {
    return EFI_SUCCESS;
  }
  EFI_SMM_SX_REGISTER_CONTEXT S4EntryContext = {SxS4, SxEntry};
  Status = SxDispatch->Register(SxDispatch, BoardSmiCallback, &S4EntryContext, &DispatchHandle);
  if (EFI_ERROR(Status)) {
    return EFI_SUCCESS;
  }
  EFI_SMM_SX_REGISTER_CONTEXT S5EntryContext = {SxS5, SxEntry};
  Status = SxDispatch->Register(SxDispatch, BoardSmiCallback, &S5EntryContext, &DispatchHandle);
  if (EFI_ERROR(Status)) {
    return EFI_SUCCESS;
  }

  EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL *PowerButtonDispatch = nullptr;
  Status = mSmst->SmmLocateProtocol(&gEfiSmmPowerButtonDispatch2ProtocolGuid, nullptr,
                                    (VOID **)&PowerButtonDispatch);
  if (EFI_ERROR(Status)) {
    return EFI_SUCCESS;
  }
  EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT PowerButtonEntryContext = {EfiPowerButtonEntry};
  PowerButtonDispatch->Register(PowerButtonDispatch, BoardSmiCallback, &PowerButtonEntryContext,
                                &DispatchHandle);
  return EFI_SUCCESS;
}

} // extern "C"
