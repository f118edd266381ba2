// Stand-in SMM driver: the stock firmware has no sleep-state or power-button dispatcher, so
// this driver installs EFI_SMM_SX_DISPATCH2_PROTOCOL and EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL
// in the SMM protocol database. Their installation is what board_smm's dependency expression
// waits for. They do not watch the hardware: they record every registration (dispatcher,
// context, handler, the image that made it) and, when the DXE stand-in asks through the SMM
// communication protocol, call the handlers of one image as the dispatcher would on the event.
// A registration whose context is not one the dispatcher knows is recorded and reported. The
// registrations are kept as the dispatch tests' SMM doubles keep them (smm_dispatch_recorder.h).
#include "console.h"
#include "smm_message.h"

namespace {

EFI_SMM_SYSTEM_TABLE2 *gSmst = nullptr;
SmmRegistrations gRegistrations = {};

const char *DispatcherName(SmmDispatcher Dispatcher) {
  return Dispatcher == SmmSxDispatcher ? "sleep-state" : "power-button";
}

// Keeps the registration; one whose context is not one the dispatcher knows is kept, refused
// and reported.
EFI_STATUS Record(SmmDispatcher Dispatcher, const VOID *This, EFI_SMM_HANDLER_ENTRY_POINT2 Function,
                  const VOID *Context, UINT32 Type, UINT32 Phase, bool Known, VOID *Caller,
                  EFI_HANDLE *DispatchHandle) {
  if (Function == nullptr || Context == nullptr || DispatchHandle == nullptr) {
    ConsoleLine('X')
        .Text(DispatcherName(Dispatcher))
        .Text(" registration without handler, context or handle, caller ")
        .Hex(reinterpret_cast<UINT64>(Caller));
    return EFI_INVALID_PARAMETER;
  }
  if (gRegistrations.Add(Dispatcher, This, Function, Context, Type, Phase,
                         Known ? 0 : SmmRegistrationBadContext, Caller,
                         DispatchHandle) == nullptr) {
    ConsoleLine('X').Text("more SMI registrations than the stand-in keeps");
    return EFI_OUT_OF_RESOURCES;
  }
  if (!Known) {
    ConsoleLine('X')
        .Text(DispatcherName(Dispatcher))
        .Text(" registration with an unknown context: type ")
        .Dec(Type)
        .Text(" phase ")
        .Dec(Phase)
        .Text(", caller ")
        .Hex(reinterpret_cast<UINT64>(Caller));
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SxRegister(const EFI_SMM_SX_DISPATCH2_PROTOCOL *This,
                             EFI_SMM_HANDLER_ENTRY_POINT2 Function,
                             const EFI_SMM_SX_REGISTER_CONTEXT *Context, EFI_HANDLE *Handle) {
  VOID *Caller = __builtin_return_address(0);
  UINT32 Type = Context != nullptr ? static_cast<UINT32>(Context->Type) : 0;
  UINT32 Phase = Context != nullptr ? static_cast<UINT32>(Context->Phase) : 0;
  bool Known = Type < EfiMaximumSleepType && Phase < EfiMaximumPhase;
  return Record(SmmSxDispatcher, This, Function, Context, Type, Phase, Known, Caller, Handle);
}

EFI_STATUS EFIAPI PowerButtonRegister(const EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL *This,
                                      EFI_SMM_HANDLER_ENTRY_POINT2 Function,
                                      const EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT *Context,
                                      EFI_HANDLE *Handle) {
  VOID *Caller = __builtin_return_address(0);
  UINT32 Phase = Context != nullptr ? static_cast<UINT32>(Context->Phase) : 0;
  return Record(SmmPowerButtonDispatcher, This, Function, Context, 0, Phase,
                Phase < EfiPowerButtonMax, Caller, Handle);
}

EFI_STATUS EFIAPI SxUnregister(const EFI_SMM_SX_DISPATCH2_PROTOCOL *, EFI_HANDLE Handle) {
  return gRegistrations.Unregister(Handle);
}
EFI_STATUS EFIAPI PowerButtonUnregister(const EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL *,
                                        EFI_HANDLE Handle) {
  return gRegistrations.Unregister(Handle);
}

EFI_SMM_SX_DISPATCH2_PROTOCOL gSxDispatch = {SxRegister, SxUnregister};
EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL gPowerButtonDispatch = {PowerButtonRegister,
                                                                PowerButtonUnregister};

EFI_STATUS EFIAPI CommunicationHandler(EFI_HANDLE, const VOID *, VOID *CommBuffer,
                                       UINTN *CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr ||
      *CommBufferSize < sizeof(StandinSmmMessage)) {
    return EFI_SUCCESS;
  }
  auto *Message = static_cast<StandinSmmMessage *>(CommBuffer);
  if (Message->Command == StandinSmmRaise) {
    gRegistrations.CallImage(Message->ImageBase, Message->ImageSize);
  }
  Message->Registrations = static_cast<UINT32>(gRegistrations.Made);
  for (UINTN Index = 0; Index < SmmRegistrationsMax; ++Index) {
    Message->Registration[Index] = gRegistrations.Record[Index];
  }
  Message->Handled = 1;
  return EFI_SUCCESS;
}

} // namespace

extern "C" EFI_STATUS EFIAPI StandinSmmDispatchersEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  SmmDispatchersInstalled Done =
      InstallSmmDispatchers(SystemTable, &gSmst, CommunicationHandler, gStandinSmmCommGuid,
                            &gSxDispatch, &gPowerButtonDispatch);
  if (EFI_ERROR(Done.Base) || EFI_ERROR(Done.Smst)) {
    ConsoleLine('X')
        .Text("SMM dispatchers: no SMM base protocol or system table: ")
        .Status(EFI_ERROR(Done.Base) ? Done.Base : Done.Smst);
    return EFI_ERROR(Done.Base) ? Done.Base : Done.Smst;
  }
  if (EFI_ERROR(Done.Handler) || EFI_ERROR(Done.Sx) || EFI_ERROR(Done.PowerButton)) {
    ConsoleLine('X')
        .Text("SMM dispatchers: handler ")
        .Status(Done.Handler)
        .Text(", sleep-state ")
        .Status(Done.Sx)
        .Text(", power-button ")
        .Status(Done.PowerButton);
    return EFI_SUCCESS;
  }
  ConsoleLine('R', "smi")
      .Text("  stand-in dispatchers installed in SMRAM at ")
      .Hex(reinterpret_cast<UINTN>(&gSxDispatch))
      .Text(" (sleep state), ")
      .Hex(reinterpret_cast<UINTN>(&gPowerButtonDispatch))
      .Text(" (power button)");
  return EFI_SUCCESS;
}
