// PEI module entry: registers the early GPIO policy for the installation of the trigger PPI,
// then publishes the board hook PPI.
#include "board_interfaces.h"
#include "board_pei.h"

extern "C" {

const EFI_PEI_NOTIFY_DESCRIPTOR BoardPeiTriggerNotifyDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &gBoardPeiTriggerPpiGuid, BoardPeiGpioPolicyNotify};

EFI_STATUS EFIAPI BoardPeiEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                     const EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  const EFI_PEI_SERVICES *Services = *PeiServices;

  // Without the notification the policy simply does not run; the hook PPI is still wanted.
  Services->NotifyPpi(PeiServices, &BoardPeiTriggerNotifyDescriptor);

  // The image executes in place from flash, so the descriptor the PEI core links into its
  // PPI database has to live in pool memory. It is never freed.
  EFI_PEI_PPI_DESCRIPTOR *BoardPeiHookPpiDescriptor = nullptr;
  EFI_STATUS Status = Services->AllocatePool(PeiServices, sizeof(EFI_PEI_PPI_DESCRIPTOR),
                                             (VOID **)&BoardPeiHookPpiDescriptor);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BoardPeiHookPpiDescriptor->Flags =
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  BoardPeiHookPpiDescriptor->Guid = &gBoardPeiHookPpiGuid;
  BoardPeiHookPpiDescriptor->Ppi = (VOID *)&BoardPeiHookTable;

  Status = Services->InstallPpi(PeiServices, BoardPeiHookPpiDescriptor);
  return EFI_ERROR(Status) ? Status : EFI_SUCCESS;
}

} // extern "C"
