// PEI test module of the scenario "PEI after memory" (dependency: the firmware's read-only
// variable PPI and BOARD_PEI_HOOK_PPI). It puts a recording forwarder in the place of the
// firmware's variable PPI (ReInstallPpi), installs BOARD_PEI_TRIGGER_PPI so that the PEI core
// runs board_pei's early GPIO policy, puts the firmware's PPI back and reports what the policy
// read from the real variable store.
//
// On the first boot of a fresh variable store there is no Setup yet: the module says so and
// the boot goes on to DXE, where a test driver stores it and restarts the machine. On the next
// boot the policy reads it; the module checks the bytes and powers the machine off.
#include "board_interfaces.h"
#include "chosen_setup.h"
#include "debug_console.h"
#include "dispatch_guids.h"
#include "pei_test_services.h"

namespace {

struct Recorder {
  EFI_PEI_READ_ONLY_VARIABLE2_PPI Ppi;
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI *Firmware;
  UINTN Reads;
  bool SetupNameAndGuid;
  UINTN SizeAtCall;
  UINTN SizeReturned;
  EFI_STATUS Status;
  UINTN FirstDifference; // first byte that differs from the chosen Setup
};

Recorder gRecorder = {};

bool IsSetup(const CHAR16 *Name) {
  static constexpr CHAR16 Setup[] = u"Setup";
  for (UINTN Index = 0; Index < sizeof(Setup) / sizeof(CHAR16); ++Index) {
    if (Name == nullptr || Name[Index] != Setup[Index]) {
      return false;
    }
  }
  return true;
}

EFI_STATUS EFIAPI ForwardGetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *, const CHAR16 *Name,
                                     const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                                     VOID *Data) {
  ++gRecorder.Reads;
  gRecorder.SetupNameAndGuid =
      IsSetup(Name) && Guid != nullptr && EfiGuidEqual(*Guid, gSetupVariableGuid);
  gRecorder.SizeAtCall = DataSize != nullptr ? *DataSize : 0;
  EFI_STATUS Status =
      gRecorder.Firmware->GetVariable(gRecorder.Firmware, Name, Guid, Attributes, DataSize, Data);
  gRecorder.Status = Status;
  gRecorder.SizeReturned = DataSize != nullptr ? *DataSize : 0;
  gRecorder.FirstDifference = 0;
  if (!EFI_ERROR(Status) && Data != nullptr) {
    gRecorder.FirstDifference =
        FirstDifferenceFromChosenSetup(static_cast<const UINT8 *>(Data), gRecorder.SizeReturned);
  }
  return Status;
}

EFI_STATUS EFIAPI ForwardNextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *, UINTN *Size,
                                          CHAR16 *Name, EFI_GUID *Guid) {
  return gRecorder.Firmware->NextVariableName(gRecorder.Firmware, Size, Name, Guid);
}

EFI_PEI_PPI_DESCRIPTOR gRecorderDescriptor = {};
EFI_PEI_PPI_DESCRIPTOR gTrigger = {};

} // namespace

extern "C" EFI_STATUS EFIAPI PeiVariableRecorderEntry(EFI_PEI_FILE_HANDLE,
                                                      const EFI_PEI_SERVICES **PeiServices) {
  TestReport Report(DebugConsoleSink());
  Report.SetSubject("pei-policy");
  Report.Info(ReportLine()
                  .Text("permanent memory ")
                  .Text(PermanentMemoryInstalled(PeiServices) ? "installed" : "not yet installed"));

  EFI_PEI_PPI_DESCRIPTOR *FirmwareDescriptor = nullptr;
  VOID *FirmwarePpi = nullptr;
  EFI_STATUS Status = (*PeiServices)
                          ->LocatePpi(PeiServices, &gEfiPeiReadOnlyVariable2PpiGuid, 0,
                                      &FirmwareDescriptor, &FirmwarePpi);
  if (!Report.CheckStatus(Status, EFI_SUCCESS, "firmware's variable PPI found")) {
    return EFI_SUCCESS;
  }
  gRecorder.Firmware = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(FirmwarePpi);
  gRecorder.Ppi = {ForwardGetVariable, ForwardNextVariableName};
  gRecorderDescriptor = {FirmwareDescriptor->Flags, &gEfiPeiReadOnlyVariable2PpiGuid,
                         &gRecorder.Ppi};
  gTrigger = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
              &gBoardPeiTriggerPpiGuid, &gRecorder};

  Report.CheckStatus(
      (*PeiServices)->ReInstallPpi(PeiServices, FirmwareDescriptor, &gRecorderDescriptor),
      EFI_SUCCESS, "recorder in the firmware PPI's place");
  Report.CheckStatus((*PeiServices)->InstallPpi(PeiServices, &gTrigger), EFI_SUCCESS,
                     "trigger PPI installed");
  Report.CheckStatus(
      (*PeiServices)->ReInstallPpi(PeiServices, &gRecorderDescriptor, FirmwareDescriptor),
      EFI_SUCCESS, "firmware's variable PPI back");

  Report.CheckValue(gRecorder.Reads, 1, "policy read one variable in the notification");
  Report.Check(gRecorder.SetupNameAndGuid && gRecorder.SizeAtCall == ChosenSetupSize,
               "read \"Setup\" under the Setup GUID with 3856 bytes",
               ReportLine().Text("size ").Dec(gRecorder.SizeAtCall));
  Report.Info(ReportLine()
                  .Text("firmware's GetVariable(Setup) = ")
                  .Hex(gRecorder.Status)
                  .Text(", size ")
                  .Dec(gRecorder.SizeReturned));
  if (gRecorder.Status == EFI_NOT_FOUND) {
    Report.Info(ReportLine().Text("no Setup in this variable store yet: stored in DXE"));
    return EFI_SUCCESS;
  }
  Report.CheckStatus(gRecorder.Status, EFI_SUCCESS, "Setup read from the variable store");
  Report.Check(gRecorder.SizeReturned == ChosenSetupSize &&
                   gRecorder.FirstDifference == ChosenSetupSize,
               "policy got the Setup stored by the earlier boot",
               ReportLine()
                   .Text("size ")
                   .Dec(gRecorder.SizeReturned)
                   .Text(", first difference ")
                   .Dec(gRecorder.FirstDifference));
  Report.SetSubject(nullptr);
  Report.Info(ReportLine().Text("[END] pei-memory: powering off"));
  AcpiPowerOff();
  return EFI_SUCCESS;
}
