// SMM definitions that the SMM doubles driver needs beyond board_smm's (pi_smm.h), written
// from the public PI specification: registering a handler for communication messages. Test
// code only.
#pragma once

#include "pi_smm.h"

typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_REGISTER)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                       const EFI_GUID *HandlerType,
                                                       EFI_HANDLE *DispatchHandle);

inline EFI_SMM_INTERRUPT_REGISTER SmiHandlerRegisterService(const EFI_SMM_SYSTEM_TABLE2 *Smst) {
  return reinterpret_cast<EFI_SMM_INTERRUPT_REGISTER>(Smst->SmiHandlerRegister);
}
