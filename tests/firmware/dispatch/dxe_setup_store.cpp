// DXE test driver of the scenario "PEI after memory" (32-bit firmware). On the first boot of a
// fresh variable store board_pei's policy finds no Setup; this driver stores the chosen Setup
// in the firmware's real variable store and restarts the machine, so that the next boot's PEI
// phase reads it. When Setup is already there, it does nothing.
#include "chosen_setup.h"
#include "debug_console.h"
#include "dxe_test_services.h"

#include "board_interfaces.h"

static UINT8 gSetup[ChosenSetupSize];

extern "C" EFI_STATUS EFIAPI DxeSetupStoreEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_RUNTIME_SERVICES *Runtime = SystemTable->RuntimeServices;
  TestReport Report(DebugConsoleSink());
  Report.SetSubject("dxe-setup-store");
  UINTN Size = sizeof(gSetup);
  EFI_STATUS Status = Runtime->GetVariable(u"Setup", &gSetupVariableGuid, nullptr, &Size, gSetup);
  if (!EFI_ERROR(Status) && FirstDifferenceFromChosenSetup(gSetup, Size) == ChosenSetupSize &&
      Size == ChosenSetupSize) {
    Report.Info(ReportLine().Text("Setup already stored"));
    return EFI_SUCCESS;
  }
  for (UINTN Index = 0; Index < ChosenSetupSize; ++Index) {
    gSetup[Index] = ChosenSetupByte(Index);
  }
  Status = Runtime->SetVariable(u"Setup", &gSetupVariableGuid,
                                EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS,
                                ChosenSetupSize, gSetup);
  Report.CheckStatus(Status, EFI_SUCCESS, "chosen Setup stored in the variable store");
  Report.Info(ReportLine().Text("[NEXT] restarting for the boot that reads it"));
  ResetSystemService(Runtime)(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
