// SMM definitions that the SMM doubles driver needs beyond board_smm's (pi_smm.h), written
// from the public PI specification: registering a handler for communication messages. Test
// code only.
#pragma once

#include "pi_smm.h"

typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_REGISTER)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                       const EFI_GUID *HandlerType,
                                                       EFI_HANDLE *DispatchHandle);

// EFI_ALLOCATE_TYPE: the pages at the address given, or EFI_NOT_FOUND when they are not free.
inline constexpr UINT32 AllocateAddress = 2;

inline EFI_SMM_INTERRUPT_REGISTER SmiHandlerRegisterService(const EFI_SMM_SYSTEM_TABLE2 *Smst) {
  return reinterpret_cast<EFI_SMM_INTERRUPT_REGISTER>(Smst->SmiHandlerRegister);
}
