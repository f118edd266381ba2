// DXE test driver with the dependency BEFORE board_dxe: the DXE dispatcher starts it right
// before board_dxe, once board_dxe's own dependency expression holds (variable services
// present, an interface under the BOARD_INFO_PROTOCOL GUID present).
//
// First boot of a fresh variable store:
//   - stores Setup, StdDefaults and PNP0501_1_NV in the firmware's real variable store;
//   - puts the BOARD_INFO_PROTOCOL double in the place of the firmware's own interface under
//     that GUID, on its handle, and installs the SMBIOS_EDIT_PROTOCOL double;
//   - publishes DISPATCH_TEST_PROTOCOL, which the driver started right after board_dxe calls:
//     the strings handed over, the variables rewritten in the store, the hook protocol and its
//     MAC entry are checked then, and the firmware's interface is put back;
//   - when the boot manager signals ready to boot, checks board_dxe's fix-ups (after board_dxe's
//     own notification has run), that another signal runs none, and then board_smm in SMRAM
//     through the SMM doubles driver; then restarts the machine.
// Second boot: checks that the variables board_dxe rewrote are still in the store, before
// board_dxe runs again, and powers the machine off.
// Built with DISPATCH_ONE_BOOT (dxe_board_doubles_one_boot, scenario "all three modules in one
// boot"): the first boot powers the machine off after the SMM checks instead of restarting.
// Built also with DISPATCH_GIVEN_STORE (dxe_board_doubles_given_store, scenario "agreement"):
// the variables are those of the store the machine starts with; none is stored or checked here.
// Built with DISPATCH_S5_REFUSED as well (dxe_board_doubles_s5_refused, scenario "S5
// registration refused", beside smm_dispatch_doubles_s5_refused): board_smm's S5 registration
// was refused, so only S3 and S4 are expected; the SMM doubles then ask the SMM core for the
// page of each of board_smm's handlers, which must be in use (the image stays resident), before
// the handlers are called.
#include "../app/board_dxe_checks.h"
#include "../app/board_variables.h"
#include "../app/image_loading.h"
#include "../app/protocol_substitution.h"
#include "../app/recording_doubles.h"
#include "debug_console.h"
#include "dispatch_guids.h"
#include "dispatch_test_protocol.h"
#include "dxe_test_services.h"
#include "pi_smm.h"
#include "smm_doubles_message.h"

namespace {

EFI_BOOT_SERVICES *gBS = nullptr;
EFI_RUNTIME_SERVICES *gRT = nullptr;
BOARD_INFO_PROTOCOL gBoardInfoDouble = {};
SMBIOS_EDIT_PROTOCOL gSmbiosEditDouble = {};
EFI_EVENT gAfterFixUps = nullptr;
EFI_EVENT gAfterSecondSignal = nullptr;
UINTN gSecondSignals = 0;
UINTN gCallsBeforeSecondSignal = 0;

constexpr CHAR16 BootCounterName[] = u"BoardDispatchBoot";

ProtocolSubstitution &BoardInfoSubstitution() {
  static ProtocolSubstitution Substitution(gBS, &gBoardInfoProtocolGuid, &gBoardInfoDouble);
  return Substitution;
}
ProtocolSubstitution &SmbiosEditSubstitution() {
  static ProtocolSubstitution Substitution(gBS, &gSmbiosEditProtocolGuid, &gSmbiosEditDouble);
  return Substitution;
}

void Finish(EFI_RESET_TYPE How, const char *Line) {
  TestReport(DebugConsoleSink()).Info(ReportLine().Text(Line));
  ResetSystemService(gRT)(How, EFI_SUCCESS, 0, nullptr);
}

// ---- SMM ---------------------------------------------------------------------------------------

bool InsideSmram(UINT64 Base, UINT64 Size) {
  EFI_SMM_ACCESS2_PROTOCOL *Access = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr,
                                    reinterpret_cast<VOID **>(&Access)))) {
    return false;
  }
  EFI_SMRAM_DESCRIPTOR Map[8];
  UINTN MapSize = sizeof(Map);
  if (EFI_ERROR(Access->GetCapabilities(Access, &MapSize, Map))) {
    return false;
  }
  for (UINTN Index = 0; Index < MapSize / sizeof(EFI_SMRAM_DESCRIPTOR); ++Index) {
    if (Base >= Map[Index].CpuStart &&
        Base + Size <= Map[Index].CpuStart + Map[Index].PhysicalSize) {
      return true;
    }
  }
  return false;
}

struct CommBuffer {
  EFI_SMM_COMMUNICATE_HEADER Header;
  SmmDoublesMessage Message;
};

EFI_STATUS Communicate(EFI_SMM_COMMUNICATION_PROTOCOL *Comm, CommBuffer *Buffer,
                       SmmDoublesCommand Command, const EFI_LOADED_IMAGE_PROTOCOL *BoardSmm) {
  gBS->SetMem(Buffer, sizeof(*Buffer), 0);
  Buffer->Header.HeaderGuid = gSmmDispatchDoublesCommGuid;
  Buffer->Header.MessageLength = sizeof(SmmDoublesMessage);
  Buffer->Message.Command = Command;
  // No image (the SMM core unloaded it): no registration is taken for board_smm's.
  Buffer->Message.BoardSmmBase =
      BoardSmm != nullptr ? reinterpret_cast<UINT64>(BoardSmm->ImageBase) : 0;
  Buffer->Message.BoardSmmSize = BoardSmm != nullptr ? BoardSmm->ImageSize : 0;
  UINTN Size = sizeof(*Buffer);
  return Comm->Communicate(Comm, Buffer, &Size);
}

struct ExpectedRegistration {
  SmmDispatcher Dispatcher;
  UINT32 Type;
  const char *Check;
};
#ifdef DISPATCH_S5_REFUSED
// S5 refused: the power button is not attempted.
constexpr ExpectedRegistration BoardSmmRegistrations[] = {
    {SmmSxDispatcher, SxS3, "S3 entry registered"},
    {SmmSxDispatcher, SxS4, "S4 entry registered"},
};
constexpr const char *RegistrationCountCheck = "two registrations made by board_smm";
#else
constexpr ExpectedRegistration BoardSmmRegistrations[] = {
    {SmmSxDispatcher, SxS3, "S3 entry registered"},
    {SmmSxDispatcher, SxS4, "S4 entry registered"},
    {SmmSxDispatcher, SxS5, "S5 entry registered"},
    {SmmPowerButtonDispatcher, 0, "power-button entry registered"},
};
constexpr const char *RegistrationCountCheck = "four registrations made by board_smm";
#endif
constexpr UINTN BoardSmmRegistrationCount =
    sizeof(BoardSmmRegistrations) / sizeof(BoardSmmRegistrations[0]);

// board_smm's registrations, in the order made, picked out by the image that made them.
UINTN BoardSmmRecords(const SmmDoublesMessage &Message, const SmmRegistration **Records,
                      UINTN &Others) {
  UINTN Count = 0;
  Others = 0;
  UINTN Kept =
      Message.Registrations < SmmRegistrationsMax ? Message.Registrations : SmmRegistrationsMax;
  for (UINTN Index = 0; Index < Kept; ++Index) {
    const SmmRegistration &Registration = Message.Registration[Index];
    if (Registration.Caller - Message.BoardSmmBase < Message.BoardSmmSize) {
      if (Count < BoardSmmRegistrationCount) {
        Records[Count] = &Registration;
      }
      ++Count;
    } else {
      ++Others;
    }
  }
  return Count;
}

void CheckRegistrations(const SmmDoublesMessage &Message, TestReport &Report) {
  const SmmRegistration *Records[BoardSmmRegistrationCount] = {};
  UINTN Others = 0;
  UINTN Count = BoardSmmRecords(Message, Records, Others);
  Report.Info(ReportLine()
                  .Text("registrations: ")
                  .Dec(Message.Registrations)
                  .Text(", by board_smm ")
                  .Dec(Count)
                  .Text(", by other SMM modules ")
                  .Dec(Others));
  Report.CheckValue(Count, BoardSmmRegistrationCount, RegistrationCountCheck);
  UINT64 Function = Count != 0 ? Records[0]->Function : 0;
  for (UINTN Index = 0; Index < BoardSmmRegistrationCount && Index < Count; ++Index) {
    const SmmRegistration &Seen = *Records[Index];
    const ExpectedRegistration &Want = BoardSmmRegistrations[Index];
    UINT64 Double =
        Want.Dispatcher == SmmSxDispatcher ? Message.SxDouble : Message.PowerButtonDouble;
    Report.Check(Seen.Dispatcher == Want.Dispatcher && Seen.Type == Want.Type && Seen.Phase == 0 &&
                     Seen.This == Double && Seen.Function == Function,
                 Want.Check,
                 ReportLine()
                     .Text("dispatcher ")
                     .Dec(Seen.Dispatcher)
                     .Text(" type ")
                     .Dec(Seen.Type)
                     .Text(" phase ")
                     .Dec(Seen.Phase)
                     .Text(" fn ")
                     .Hex(Seen.Function));
  }
  Report.Check(Function - Message.BoardSmmBase < Message.BoardSmmSize,
               "one callback, inside board_smm's image");
}

void CheckCallbacks(const SmmDoublesMessage &Message, TestReport &Report) {
  const SmmRegistration *Records[BoardSmmRegistrationCount] = {};
  UINTN Others = 0;
  UINTN Count = BoardSmmRecords(Message, Records, Others);
  UINTN Called = 0;
  UINTN Failed = 0;
  for (UINTN Index = 0; Index < Count && Index < BoardSmmRegistrationCount; ++Index) {
    Called += (Records[Index]->Flags & SmmRegistrationCalled) != 0 ? 1 : 0;
    Failed += Records[Index]->HandlerStatus != EFI_SUCCESS;
  }
  Report.Check(Called == BoardSmmRegistrationCount && Failed == 0,
               "each callback called in SMM returns EFI_SUCCESS",
               ReportLine().Dec(Called).Text(" called, ").Dec(Failed).Text(" failed"));
}

#ifdef DISPATCH_S5_REFUSED
// The refused S5 registration, and the pages of the handlers registered with its function (S3
// and S4): true when every one is in use, so that calling them is safe.
bool CheckHandlersResident(EFI_SMM_COMMUNICATION_PROTOCOL *Comm, CommBuffer *Buffer,
                           const EFI_LOADED_IMAGE_PROTOCOL *BoardSmm, TestReport &Report) {
  EFI_STATUS Status = Communicate(Comm, Buffer, SmmDoublesProbeHandlerPages, BoardSmm);
  const SmmDoublesMessage &Message = Buffer->Message;
  Report.Check(Status == EFI_SUCCESS && Message.Handled == 1 && Message.Refused == 1,
               "S5 registration refused by the double",
               ReportLine().Text("status ").Hex(Status).Text(", refused ").Dec(Message.Refused));
  Report.Check(Message.BoardSmmSize != 0 &&
                   Message.RefusedCaller - Message.BoardSmmBase < Message.BoardSmmSize,
               "the refused registration was board_smm's");
  UINTN Handlers = 0;
  UINTN InUse = 0;
  UINTN Intact = 0;
  UINTN Kept =
      Message.Registrations < SmmRegistrationsMax ? Message.Registrations : SmmRegistrationsMax;
  for (UINTN Index = 0; Index < Kept; ++Index) {
    const SmmRegistration &Registration = Message.Registration[Index];
    if (Registration.Probed == 0) {
      continue;
    }
    ++Handlers;
    const bool Used = Registration.PageStatus == EFI_NOT_FOUND;
    InUse += Used ? 1 : 0;
    Intact += Used && Registration.CodeUnchanged != 0 ? 1 : 0;
    Report.Info(ReportLine()
                    .Text("S")
                    .Dec(Registration.Type)
                    .Text(" handler at ")
                    .Hex(Registration.Function)
                    .Text(!Used ? ": page FREE, allocated at its address"
                          : Registration.CodeUnchanged != 0 ? ": page in use, code as registered"
                                                            : ": page in use, code CHANGED"));
  }
  Report.CheckValue(Handlers, 2, "S3 and S4 handlers still registered after the refusal");
  Report.Check(Handlers != 0 && InUse == Handlers && Intact == Handlers && BoardSmm != nullptr,
               "each handler's page in use: board_smm stays resident",
               ReportLine().Dec(InUse).Text(" in use, ").Dec(Intact).Text(" as registered"));
  return Handlers != 0 && Intact == Handlers && BoardSmm != nullptr;
}
#endif

void RunSmmChecks() {
  TestReport Report(DebugConsoleSink());
  Report.SetSubject("smm");
  EFI_LOADED_IMAGE_PROTOCOL *BoardSmm = LoadedImageOfFile(gBS, gBoardSmmFileGuid);
  EFI_SMM_COMMUNICATION_PROTOCOL *Comm = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  CommBuffer *Buffer = nullptr;
  if (!Report.Check(BoardSmm != nullptr, "board_smm loaded by the SMM core")) {
#ifdef DISPATCH_S5_REFUSED
    // Unloaded after a failed entry: what became of its handlers' pages all the same.
    if (!EFI_ERROR(gBS->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr,
                                       reinterpret_cast<VOID **>(&Comm))) &&
        !EFI_ERROR(gBS->AllocatePool(EfiRuntimeServicesData, sizeof(CommBuffer),
                                     reinterpret_cast<VOID **>(&Buffer)))) {
      CheckHandlersResident(Comm, Buffer, BoardSmm, Report);
    }
#endif
    return;
  }
  Report.Info(ReportLine()
                  .Text("board_smm at ")
                  .Hex(reinterpret_cast<UINTN>(BoardSmm->ImageBase))
                  .Text(", ")
                  .Dec(BoardSmm->ImageSize)
                  .Text(" bytes"));
  Report.Check(InsideSmram(reinterpret_cast<UINT64>(BoardSmm->ImageBase), BoardSmm->ImageSize),
               "board_smm's image lies in SMRAM");

  Status = gBS->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr,
                               reinterpret_cast<VOID **>(&Comm));
  if (!Report.CheckStatus(Status, EFI_SUCCESS, "SMM communication protocol found")) {
    return;
  }
  Status = gBS->AllocatePool(EfiRuntimeServicesData, sizeof(CommBuffer),
                             reinterpret_cast<VOID **>(&Buffer));
  if (!Report.CheckStatus(Status, EFI_SUCCESS, "buffer in runtime-services data")) {
    return;
  }
  Status = Communicate(Comm, Buffer, SmmDoublesRead, BoardSmm);
  Report.Check(
      Status == EFI_SUCCESS && Buffer->Message.Handled == 1,
      "registrations read through the communication handler",
      ReportLine().Text("status ").Hex(Status).Text(", handled ").Dec(Buffer->Message.Handled));
  CheckRegistrations(Buffer->Message, Report);
#ifdef DISPATCH_S5_REFUSED
  if (!CheckHandlersResident(Comm, Buffer, BoardSmm, Report)) {
    return; // a handler in freed SMRAM is not called
  }
#endif

  Status = Communicate(Comm, Buffer, SmmDoublesCallBoardSmm, BoardSmm);
  Report.Check(Status == EFI_SUCCESS && Buffer->Message.Handled == 1,
               "callbacks called through the communication handler");
  CheckCallbacks(Buffer->Message, Report);
  gBS->FreePool(Buffer);

  // The memory types SMM accepts a message from once it is locked, and one it refuses.
  struct BufferKind {
    EFI_MEMORY_TYPE Type;
    bool Accepted;
    const char *Check;
  };
  static constexpr BufferKind Kinds[] = {
      {EfiReservedMemoryType, true, "message in reserved memory handled"},
      {EfiACPIMemoryNVS, true, "message in ACPI NVS handled"},
      {EfiBootServicesData, false, "message in boot-services data refused"},
  };
  for (const BufferKind &Kind : Kinds) {
    Buffer = nullptr;
    Status = gBS->AllocatePool(Kind.Type, sizeof(CommBuffer), reinterpret_cast<VOID **>(&Buffer));
    if (EFI_ERROR(Status)) {
      Report.Check(false, Kind.Check, ReportLine().Text("AllocatePool ").Hex(Status));
      continue;
    }
    Status = Communicate(Comm, Buffer, SmmDoublesRead, BoardSmm);
    bool Handled =
        Status == EFI_SUCCESS && Buffer->Message.Handled == 1 && Buffer->Message.Registrations != 0;
    bool Refused = EFI_ERROR(Status) && Buffer->Message.Handled == 0;
    Report.Check(
        Kind.Accepted ? Handled : Refused, Kind.Check,
        ReportLine().Text("status ").Hex(Status).Text(", handled ").Dec(Buffer->Message.Handled));
    gBS->FreePool(Buffer);
  }
}

// ---- Ready to boot
// -------------------------------------------------------------------------------

VOID EFIAPI CountSecondSignal(EFI_EVENT, VOID *) {
  ++gSecondSignals;
}

VOID EFIAPI AfterSecondSignal(EFI_EVENT Event, VOID *) {
  gBS->CloseEvent(Event);
  TestReport Report(DebugConsoleSink());
  Report.SetSubject("ready-to-boot");
  Report.CheckValue(gSecondSignals, 1, "another ready-to-boot signal delivered");
  Report.CheckValue(gSmbiosEditLog.Calls, gCallsBeforeSecondSignal,
                    "another signal runs no fix-ups");
  Report.CheckValue(gSmbiosEditLog.OtherSlotCalls, 0, "no other SMBIOS_EDIT slot called");
  Report.CheckStatus(SmbiosEditSubstitution().Restore(), EFI_SUCCESS, "SMBIOS_EDIT double done");
  Report.SetSubject(nullptr);
  RunSmmChecks();
#if defined(DISPATCH_S5_REFUSED)
  // The scenario of the refused S5 registration ends here: one boot.
  Finish(EfiResetShutdown, "[END] dxe-smm-s5: powering off");
#elif defined(DISPATCH_ONE_BOOT)
  // The scenario of all three modules in one boot ends here: the read-back boot is the other
  // DXE scenario's.
  Finish(EfiResetShutdown, "[END] all-modules: powering off");
#else
  Finish(EfiResetCold, "[NEXT] dxe: restarting for the boot that reads the variables back");
#endif
}

// Queued behind every notification of the boot manager's ready-to-boot signal, board_dxe's
// included: all of them run at TPL_CALLBACK in the order they were queued.
VOID EFIAPI AfterFixUps(EFI_EVENT Event, VOID *) {
  gBS->CloseEvent(Event);
  TestReport Report(DebugConsoleSink());
  Report.SetSubject("ready-to-boot");
  CheckFixUps(Report);
  // A second signal of the group: its notifications (and the check after them) are queued now
  // and run once this one returns.
  EFI_EVENT Counter = nullptr;
  gCallsBeforeSecondSignal = gSmbiosEditLog.Calls;
  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSecondSignal, nullptr,
                     &gEfiEventReadyToBootGuid, &Counter);
  gBS->SignalEvent(Counter);
  gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AfterSecondSignal, nullptr,
                   &gAfterSecondSignal);
  gBS->SignalEvent(gAfterSecondSignal);
}

VOID EFIAPI AtReadyToBoot(EFI_EVENT Event, VOID *) {
  gBS->CloseEvent(Event);
  gBS->SignalEvent(gAfterFixUps);
}

// ---- Right after board_dxe
// -----------------------------------------------------------------------

VOID EFIAPI AfterBoardDxe(VOID) {
  TestReport Report(DebugConsoleSink());
  Report.SetSubject("board_dxe");
  EFI_LOADED_IMAGE_PROTOCOL *Driver = LoadedImageOfFile(gBS, gBoardDxeFileGuid);
  if (!Report.Check(Driver != nullptr && Driver->ImageCodeType == EfiBootServicesCode,
                    "started by the DXE dispatcher, still loaded after its entry")) {
    return;
  }
  Report.Info(ReportLine()
                  .Text("loaded at ")
                  .Hex(reinterpret_cast<UINTN>(Driver->ImageBase))
                  .Text(", ")
                  .Dec(Driver->ImageSize)
                  .Text(" bytes"));
  Report.SetSubject(nullptr);
  CheckBoardHookProtocol(gBS, Driver, Report);
  CheckBoardStrings(Report);
#ifdef DISPATCH_GIVEN_STORE
  // The variables come from the store the machine was started with; what board_dxe made of
  // them is compared with the simulator's prediction outside the machine.
  Report.Info(ReportLine().Text("variables from the given store: compared after the boot"));
#else
  BoardVariables Variables(gBS, gRT, Report);
  Variables.CheckPatchedForStandardBoard();
#endif
  Report.CheckValue(gBoardInfoLog.OtherSlotCalls, 0, "no other BOARD_INFO slot called");
  Report.CheckStatus(BoardInfoSubstitution().Restore(), EFI_SUCCESS,
                     "firmware's BOARD_INFO GUID interface back");
  Report.CheckValue(gSmbiosEditLog.Calls, 0, "no SMBIOS edits before ready to boot");

  EFI_EVENT ReadyToBoot = nullptr;
  EFI_STATUS Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AtReadyToBoot, nullptr,
                                         &gEfiEventReadyToBootGuid, &ReadyToBoot);
  gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AfterFixUps, nullptr, &gAfterFixUps);
  Report.CheckStatus(Status, EFI_SUCCESS, "waiting for the boot manager's ready to boot");
}

DISPATCH_TEST_PROTOCOL gDispatchTest = {AfterBoardDxe};

void FirstBoot(TestReport &Report) {
#ifndef DISPATCH_GIVEN_STORE
  BoardVariables Variables(gBS, gRT, Report);
  Variables.Store();
#endif
  InitBoardInfoDouble(&gBoardInfoDouble);
  InitSmbiosEditDouble(&gSmbiosEditDouble, gBS);
  Report.SetSubject("BOARD_INFO double");
  InstallDouble(BoardInfoSubstitution(), &gBoardInfoProtocolGuid, &gBoardInfoDouble, gBS, Report);
  Report.SetSubject("SMBIOS_EDIT double");
  InstallDouble(SmbiosEditSubstitution(), &gSmbiosEditProtocolGuid, &gSmbiosEditDouble, gBS,
                Report);
  Report.SetSubject("dxe-before");
  VOID *Hook = nullptr;
  Report.CheckStatus(gBS->LocateProtocol(&gBoardHookProtocolGuid, nullptr, &Hook), EFI_NOT_FOUND,
                     "no BOARD_HOOK_PROTOCOL before board_dxe");
  UINT32 Boot = 1;
  Report.CheckStatus(gRT->SetVariable(BootCounterName, &gDispatchTestVariableGuid,
                                      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                          EFI_VARIABLE_RUNTIME_ACCESS,
                                      sizeof(Boot), &Boot),
                     EFI_SUCCESS, "boot counter stored");
  EFI_HANDLE Handle = nullptr;
  Report.CheckStatus(gBS->InstallProtocolInterface(&Handle, &gDispatchTestProtocolGuid,
                                                   EFI_NATIVE_INTERFACE, &gDispatchTest),
                     EFI_SUCCESS, "checks after board_dxe published");
}

} // namespace

extern "C" EFI_STATUS EFIAPI DxeBoardDoublesEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  TestReport Report(DebugConsoleSink());
  Report.SetSubject("dxe-before");
  UINT32 Boot = 0;
  UINTN Size = sizeof(Boot);
  EFI_STATUS Status =
      gRT->GetVariable(BootCounterName, &gDispatchTestVariableGuid, nullptr, &Size, &Boot);
  if (EFI_ERROR(Status)) {
    Report.Info(ReportLine().Text("boot 1 of this variable store"));
    FirstBoot(Report);
    return EFI_SUCCESS;
  }
  Report.Info(ReportLine().Text("boot 2: what board_dxe wrote on boot 1, before it runs again"));
  Report.SetSubject(nullptr);
  BoardVariables(gBS, gRT, Report).CheckPatchedForStandardBoard();
  Finish(EfiResetShutdown, "[END] dxe: powering off");
  return EFI_SUCCESS;
}
