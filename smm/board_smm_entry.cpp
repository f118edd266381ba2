// SMM module entry: confirms that the driver runs in system-management mode, captures the SMM
// system table and registers the board's SMI callback.
#include "board_interfaces.h"
#include "board_smm.h"

extern "C" {

EFI_BOOT_SERVICES *mSmmBootServices = nullptr;
EFI_SMM_BASE2_PROTOCOL *mSmmBase2 = nullptr;
EFI_SMM_SYSTEM_TABLE2 *mSmst = nullptr;

EFI_STATUS EFIAPI BoardSmmEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  mSmmBootServices = SystemTable->BootServices;

  EFI_STATUS Status =
      mSmmBootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, (VOID **)&mSmmBase2);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Loaded outside SMRAM there is nothing to register with. A failed query leaves the answer
  // at "not in SMM".
  BOOLEAN InSmram = FALSE;
  mSmmBase2->InSmm(mSmmBase2, &InSmram);
  if (!InSmram) {
    return EFI_SUCCESS;
  }

  Status = mSmmBase2->GetSmstLocation(mSmmBase2, &mSmst);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return BoardSmmRegisterCallbacks();
}

} // extern "C"
