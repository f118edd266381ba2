// Test application run by the UEFI shell inside a real firmware (QEMU and its UEFI firmware):
// it prepares the variables and the two provider interfaces that board_dxe expects, loads and
// starts board_dxe.efi and board_smm.efi from its own volume, and reports one console line per
// check.
//
// Command-line option (from the shell): "smm=present" or "smm=absent" states whether the
// firmware is expected to carry the SMM base protocol; without it the presence is only
// reported, and board_smm's status is checked against what was found.
#include "board_dxe_checks.h"
#include "board_variables.h"
#include "hw_access.h"
#include "image_loading.h"
#include "pi_smm.h"
#include "protocol_substitution.h"
#include "recording_doubles.h"

static BOARD_INFO_PROTOCOL gBoardInfoDouble = {};
static SMBIOS_EDIT_PROTOCOL gSmbiosEditDouble = {};

// LPC bridge device id as the PCH library reads it: bus 0, device 31, function 0, offset 2
// in the memory-mapped configuration window the board code assumes.
static constexpr UINTN LpcDeviceIdAddress = 0xE00F8002;

enum SmmExpectation : UINT8 { SmmNotStated, SmmPresent, SmmAbsent };

static bool OptionsContain(const EFI_LOADED_IMAGE_PROTOCOL *Self, const CHAR16 *Word) {
  if (Self == nullptr || Self->LoadOptions == nullptr) {
    return false;
  }
  const CHAR16 *Options = static_cast<const CHAR16 *>(Self->LoadOptions);
  UINTN Chars = Self->LoadOptionsSize / sizeof(CHAR16);
  for (UINTN Start = 0; Start < Chars; ++Start) {
    UINTN Index = 0;
    while (Word[Index] != 0 && Start + Index < Chars && Options[Start + Index] == Word[Index]) {
      ++Index;
    }
    if (Word[Index] == 0) {
      return true;
    }
  }
  return false;
}

// Loads an image from the application's volume and checks that the firmware took it for a
// boot-service driver. Returns the loaded image's record, or nullptr.
static EFI_LOADED_IMAGE_PROTOCOL *LoadDriver(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Self,
                                             const CHAR16 *Path, EFI_HANDLE *Image,
                                             TestReport &Report) {
  EFI_STATUS Status = LoadImageBesideSelf(BootServices, Self, Path, Image);
  if (!Report.CheckStatus(Status, EFI_SUCCESS, "LoadImage")) {
    return nullptr;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = LoadedImageOf(BootServices, *Image);
  if (Loaded != nullptr) {
    Report.Info(ReportLine()
                    .Text("loaded at ")
                    .Hex(reinterpret_cast<UINTN>(Loaded->ImageBase))
                    .Text(", ")
                    .Dec(Loaded->ImageSize)
                    .Text(" bytes"));
  }
  Report.Check(Loaded != nullptr && Loaded->ImageCodeType == EfiBootServicesCode,
               "loaded as a boot-service driver",
               ReportLine().Text("code type ").Dec(Loaded != nullptr ? Loaded->ImageCodeType : 0));
  return Loaded;
}

static void RunBoardDxe(EFI_BOOT_SERVICES *BootServices, EFI_RUNTIME_SERVICES *RuntimeServices,
                        EFI_HANDLE Self, TestReport &Report) {
  BoardVariables Variables(BootServices, RuntimeServices, Report);
  Variables.Store();

  InitBoardInfoDouble(&gBoardInfoDouble);
  InitSmbiosEditDouble(&gSmbiosEditDouble, BootServices);
  ProtocolSubstitution BoardInfo(BootServices, &gBoardInfoProtocolGuid, &gBoardInfoDouble);
  ProtocolSubstitution SmbiosEdit(BootServices, &gSmbiosEditProtocolGuid, &gSmbiosEditDouble);
  Report.SetSubject("BOARD_INFO double");
  InstallDouble(BoardInfo, &gBoardInfoProtocolGuid, &gBoardInfoDouble, BootServices, Report);
  Report.SetSubject("SMBIOS_EDIT double");
  InstallDouble(SmbiosEdit, &gSmbiosEditProtocolGuid, &gSmbiosEditDouble, BootServices, Report);
  Report.SetSubject(nullptr);

  VOID *Hook = nullptr;
  Report.CheckStatus(BootServices->LocateProtocol(&gBoardHookProtocolGuid, nullptr, &Hook),
                     EFI_NOT_FOUND, "no BOARD_HOOK_PROTOCOL before board_dxe");

  Report.SetSubject("board_dxe.efi");
  EFI_HANDLE Image = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *Driver =
      LoadDriver(BootServices, Self, u"\\board_dxe.efi", &Image, Report);
  if (Driver == nullptr) {
    Report.SetSubject(nullptr);
    BoardInfo.Restore();
    SmbiosEdit.Restore();
    return;
  }
  EFI_STATUS Status = StartImageService(BootServices)(Image, nullptr, nullptr);
  Report.CheckStatus(Status, EFI_SUCCESS, "entry returns EFI_SUCCESS");
  Report.SetSubject(nullptr);

  Report.Info(ReportLine().Text("device id at 0xE00F8002: ").Hex(MmioRead16(LpcDeviceIdAddress)));
  CheckBoardHookProtocol(BootServices, Driver, Report);
  CheckBoardStrings(Report);
  Variables.CheckPatchedForStandardBoard();
  Report.CheckValue(gBoardInfoLog.OtherSlotCalls, 0, "no other BOARD_INFO slot called");
  // Firmware code that runs at ready to boot may look up its own interface again.
  Report.CheckStatus(BoardInfo.Restore(), EFI_SUCCESS, "firmware's BOARD_INFO GUID interface back");

  CheckReadyToBoot(BootServices, Report);
  Report.CheckStatus(SmbiosEdit.Restore(), EFI_SUCCESS,
                     "firmware's SMBIOS_EDIT GUID interface back");
}

static void RunBoardSmm(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Self,
                        SmmExpectation Expectation, TestReport &Report) {
  EFI_SMM_BASE2_PROTOCOL *SmmBase = nullptr;
  EFI_STATUS Status = BootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr,
                                                   reinterpret_cast<VOID **>(&SmmBase));
  bool Present = !EFI_ERROR(Status);
  ReportLine Found;
  Found.Text("SMM base protocol ");
  if (Present) {
    Found.Text("present");
  } else {
    Found.Text("absent, LocateProtocol status ").Hex(Status);
  }
  Report.Info(Found);
  if (Expectation != SmmNotStated) {
    Report.Check(Present == (Expectation == SmmPresent), Expectation == SmmPresent
                                                             ? "SMM base protocol present"
                                                             : "SMM base protocol absent");
  }
  if (Present) {
    BOOLEAN InSmram = TRUE;
    Status = SmmBase->InSmm(SmmBase, &InSmram);
    Report.Check(!EFI_ERROR(Status) && InSmram == FALSE, "SMM base protocol reports not in SMM",
                 ReportLine().Text("status ").Hex(Status).Text(", in SMRAM ").Dec(InSmram));
  }

  Report.SetSubject("board_smm.efi");
  EFI_HANDLE Image = nullptr;
  if (LoadDriver(BootServices, Self, u"\\board_smm.efi", &Image, Report) != nullptr) {
    Status = StartImageService(BootServices)(Image, nullptr, nullptr);
    // Outside SMRAM the driver has nothing to register: success with the protocol, the
    // locate error without it.
    if (Present) {
      Report.CheckStatus(Status, EFI_SUCCESS, "entry returns EFI_SUCCESS");
    } else {
      Report.CheckStatus(Status, EFI_NOT_FOUND, "entry returns EFI_NOT_FOUND");
    }
  }
  Report.SetSubject(nullptr);
}

// Report lines go to the console that the shell shows on the serial port.
static void WriteToConsole(void *Context, const CHAR16 *Line) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console =
      static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(Context);
  Console->OutputString(Console, Line);
  Console->OutputString(Console, u"\r\n");
}

extern "C" EFI_STATUS EFIAPI BoardUefiTestMain(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  TestReport Report(ReportSink{WriteToConsole, SystemTable->ConOut});
  Report.Info(ReportLine()
                  .Text("board_uefi_test on ")
                  .Wide(SystemTable->FirmwareVendor, 24)
                  .Text(" rev ")
                  .Hex(SystemTable->FirmwareRevision));

  EFI_LOADED_IMAGE_PROTOCOL *Self = LoadedImageOf(BootServices, ImageHandle);
  SmmExpectation Expectation = OptionsContain(Self, u"smm=present")  ? SmmPresent
                               : OptionsContain(Self, u"smm=absent") ? SmmAbsent
                                                                     : SmmNotStated;

  RunBoardDxe(BootServices, SystemTable->RuntimeServices, ImageHandle, Report);
  RunBoardSmm(BootServices, ImageHandle, Expectation, Report);
  Report.Summary();
  return Report.Failures() == 0 ? EFI_SUCCESS : EFI_ABORTED;
}
