// DXE test driver with the dependency AFTER board_dxe: the DXE dispatcher starts it as soon as
// board_dxe's entry has returned. It hands over to the doubles driver, which holds the state.
#include "debug_console.h"
#include "dispatch_guids.h"
#include "dispatch_test_protocol.h"
#include "uefi_dxe.h"

extern "C" EFI_STATUS EFIAPI DxeAfterBoardDxeEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  DISPATCH_TEST_PROTOCOL *Test = nullptr;
  EFI_STATUS Status = SystemTable->BootServices->LocateProtocol(&gDispatchTestProtocolGuid, nullptr,
                                                                reinterpret_cast<VOID **>(&Test));
  TestReport Report(DebugConsoleSink());
  if (!Report.CheckStatus(Status, EFI_SUCCESS, "dxe-after: doubles driver ran before board_dxe")) {
    return EFI_SUCCESS;
  }
  Test->AfterBoardDxe();
  return EFI_SUCCESS;
}
