// SMM test driver: the firmware under test has no sleep-state or power-button dispatcher, so
// this driver installs doubles of EFI_SMM_SX_DISPATCH2_PROTOCOL and
// EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL in the SMM protocol database. Their installation is
// what board_smm's dependency expression waits for; the SMM core then loads board_smm into
// SMRAM and runs its entry. The doubles record every registration with the image that made it
// (the return address of the Register call: the firmware's own SMM modules register too once a
// sleep-state dispatcher exists). A communication handler hands the records to the DXE side
// and, on request, calls board_smm's callbacks as the dispatchers would on those events. The
// registrations are kept as the SMM dispatcher stand-in keeps them (smm_dispatch_recorder.h).
//
// Built with DISPATCH_S5_REFUSED (smm_dispatch_doubles_s5_refused): the sleep-state double
// refuses the S5 registration made with the function of the S4 registration before it (what
// board_smm registers), with EFI_OUT_OF_RESOURCES. On request the communication handler then
// asks the SMM core for the page of each handler registered with that function: a page the
// core counts as in use shows that the image holding the handler is still resident.
#include "debug_console.h"
#include "dispatch_guids.h"
#include "smm_doubles_message.h"

namespace {

EFI_SMM_SYSTEM_TABLE2 *gSmst = nullptr;
SmmRegistrations gRegistrations = {};
// The first bytes of each registered function, as they were at its registration.
constexpr UINTN CodeBytes = 16;
UINT8 gCode[SmmRegistrationsMax][CodeBytes] = {};
UINT32 gRefused = 0;
UINT64 gRefusedFunction = 0;
UINT64 gRefusedCaller = 0;
constexpr EFI_STATUS RefusedStatus = EFI_OUT_OF_RESOURCES;

EFI_STATUS Record(SmmDispatcher Dispatcher, const VOID *This, EFI_SMM_HANDLER_ENTRY_POINT2 Function,
                  const VOID *Context, UINT32 Type, UINT32 Phase, VOID *Caller,
                  EFI_HANDLE *DispatchHandle) {
  if (Function == nullptr || DispatchHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  SmmRegistration *Kept = gRegistrations.Add(Dispatcher, This, Function, Context, Type, Phase, 0,
                                             Caller, DispatchHandle);
  if (Kept == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  const UINT8 *Code = reinterpret_cast<const UINT8 *>(Function);
  for (UINTN Byte = 0; Byte < CodeBytes; ++Byte) {
    gCode[Kept - gRegistrations.Record][Byte] = Code[Byte];
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SxRegister(const EFI_SMM_SX_DISPATCH2_PROTOCOL *This,
                             EFI_SMM_HANDLER_ENTRY_POINT2 Function,
                             const EFI_SMM_SX_REGISTER_CONTEXT *Context, EFI_HANDLE *Handle) {
  if (Context == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
#ifdef DISPATCH_S5_REFUSED
  const UINTN Last = gRegistrations.Kept();
  const SmmRegistration *Before = Last > 0 ? &gRegistrations.Record[Last - 1] : nullptr;
  if (gRefused == 0 && Context->Type == SxS5 && Before != nullptr &&
      Before->Dispatcher == SmmSxDispatcher && Before->Type == SxS4 &&
      Before->Function == reinterpret_cast<UINT64>(Function)) {
    gRefused = 1;
    gRefusedFunction = reinterpret_cast<UINT64>(Function);
    gRefusedCaller = reinterpret_cast<UINT64>(__builtin_return_address(0));
    return RefusedStatus;
  }
#endif
  return Record(SmmSxDispatcher, This, Function, Context, Context->Type, Context->Phase,
                __builtin_return_address(0), Handle);
}

EFI_STATUS EFIAPI PowerButtonRegister(const EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL *This,
                                      EFI_SMM_HANDLER_ENTRY_POINT2 Function,
                                      const EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT *Context,
                                      EFI_HANDLE *Handle) {
  if (Context == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Record(SmmPowerButtonDispatcher, This, Function, Context, 0, Context->Phase,
                __builtin_return_address(0), Handle);
}

EFI_STATUS EFIAPI SxUnregister(const EFI_SMM_SX_DISPATCH2_PROTOCOL *, EFI_HANDLE Handle) {
  return gRegistrations.Unregister(Handle);
}
EFI_STATUS EFIAPI PowerButtonUnregister(const EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL *,
                                        EFI_HANDLE Handle) {
  return gRegistrations.Unregister(Handle);
}

EFI_SMM_SX_DISPATCH2_PROTOCOL gSxDouble = {SxRegister, SxUnregister};
EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL gPowerButtonDouble = {PowerButtonRegister,
                                                              PowerButtonUnregister};

// Each handler registered with the refused registration's function: is its page free in the
// SMM core's view? An allocation at that address fails with EFI_NOT_FOUND when the page is in
// use; one that succeeds found it free, and the page goes back at once.
void ProbeHandlerPages() {
  for (UINTN Index = 0; Index < gRegistrations.Kept(); ++Index) {
    SmmRegistration &Registration = gRegistrations.Record[Index];
    if (gRefused == 0 || Registration.Function != gRefusedFunction) {
      continue;
    }
    EFI_PHYSICAL_ADDRESS Page = Registration.Function & ~static_cast<UINT64>(0xFFF);
    EFI_STATUS Status = gSmst->SmmAllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &Page);
    if (!EFI_ERROR(Status)) {
      gSmst->SmmFreePages(Page, 1);
    }
    Registration.Probed = 1;
    Registration.PageStatus = Status;
    // A freed page is not read (the core may have taken it out of the page tables).
    if (Status == EFI_NOT_FOUND) {
      const UINT8 *Code = reinterpret_cast<const UINT8 *>(Registration.Function);
      UINT32 Same = 1;
      for (UINTN Byte = 0; Byte < CodeBytes; ++Byte) {
        Same &= Code[Byte] == gCode[Index][Byte] ? 1u : 0u;
      }
      Registration.CodeUnchanged = Same;
    }
  }
}

EFI_STATUS EFIAPI CommunicationHandler(EFI_HANDLE, const VOID *, VOID *CommBuffer,
                                       UINTN *CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr ||
      *CommBufferSize < sizeof(SmmDoublesMessage)) {
    return EFI_SUCCESS;
  }
  SmmDoublesMessage *Message = static_cast<SmmDoublesMessage *>(CommBuffer);
  if (Message->Command == SmmDoublesCallBoardSmm) {
    gRegistrations.CallImage(Message->BoardSmmBase, Message->BoardSmmSize);
  }
  if (Message->Command == SmmDoublesProbeHandlerPages) {
    ProbeHandlerPages();
  }
  Message->Refused = gRefused;
  Message->RefusedFunction = gRefusedFunction;
  Message->RefusedCaller = gRefusedCaller;
  Message->RefusedStatus = gRefused != 0 ? RefusedStatus : EFI_SUCCESS;
  Message->SxDouble = reinterpret_cast<UINT64>(&gSxDouble);
  Message->PowerButtonDouble = reinterpret_cast<UINT64>(&gPowerButtonDouble);
  Message->Registrations = static_cast<UINT32>(gRegistrations.Made);
  for (UINTN Index = 0; Index < SmmRegistrationsMax; ++Index) {
    Message->Registration[Index] = gRegistrations.Record[Index];
  }
  Message->Handled = 1;
  return EFI_SUCCESS;
}

} // namespace

extern "C" EFI_STATUS EFIAPI SmmDispatchDoublesEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  TestReport Report(DebugConsoleSink());
  Report.SetSubject("smm-doubles");
  SmmDispatchersInstalled Done =
      InstallSmmDispatchers(SystemTable, &gSmst, CommunicationHandler, gSmmDispatchDoublesCommGuid,
                            &gSxDouble, &gPowerButtonDouble);
  if (!Report.CheckStatus(Done.Base, EFI_SUCCESS, "SMM base protocol found")) {
    return Done.Base;
  }
  Report.Check(Done.InSmram == TRUE, "running in SMM");
  if (!Report.CheckStatus(Done.Smst, EFI_SUCCESS, "SMM system table found")) {
    return Done.Smst;
  }
  Report.CheckStatus(Done.Handler, EFI_SUCCESS, "communication handler registered");
  Report.CheckStatus(Done.Sx, EFI_SUCCESS, "sleep-state dispatch double installed");
  Report.CheckStatus(Done.PowerButton, EFI_SUCCESS, "power-button dispatch double installed");
  Report.Info(ReportLine()
                  .Text("doubles at ")
                  .Hex(reinterpret_cast<UINTN>(&gSxDouble))
                  .Text(", ")
                  .Hex(reinterpret_cast<UINTN>(&gPowerButtonDouble)));
  return EFI_SUCCESS;
}
