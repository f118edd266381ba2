// Stand-in SMM driver: the stock firmware has no sleep-state or power-button dispatcher, so
// this driver installs EFI_SMM_SX_DISPATCH2_PROTOCOL and EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL
// in the SMM protocol database. Their installation is what board_smm's dependency expression
// waits for. They do not watch the hardware: they record every registration (dispatcher,
// context, handler, the image that made it) and, when the DXE stand-in asks through the SMM
// communication protocol, call the handlers of one image as the dispatcher would on the event.
// A registration whose context is not one the dispatcher knows is recorded and reported.
#include "board_interfaces.h"
#include "console.h"
#include "pi_smm.h"
#include "smm_message.h"
#include "smm_test_services.h"

namespace {

EFI_SMM_SYSTEM_TABLE2 *gSmst = nullptr;
UINTN gRegistrations = 0;
StandinRegistration gRecord[StandinRegistrationsMax] = {};
EFI_SMM_SX_REGISTER_CONTEXT gSxContext[StandinRegistrationsMax] = {};
EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT gPowerButtonContext[StandinRegistrationsMax] = {};

EFI_STATUS Record(StandinDispatcher Dispatcher, EFI_SMM_HANDLER_ENTRY_POINT2 Function,
                  const VOID *Context, UINT32 Type, UINT32 Phase, bool Known, VOID *Caller,
                  EFI_HANDLE *DispatchHandle) {
  UINTN Index = gRegistrations++;
  if (Index >= StandinRegistrationsMax) {
    ConsoleLine('X').Text("more SMI registrations than the stand-in keeps");
    return EFI_OUT_OF_RESOURCES;
  }
  gRecord[Index] = {Dispatcher,
                    Type,
                    Phase,
                    Known ? 0 : StandinBadContext,
                    reinterpret_cast<UINT64>(Function),
                    reinterpret_cast<UINT64>(Caller),
                    reinterpret_cast<UINT64>(Context),
                    0};
  gSxContext[Index] = {static_cast<EFI_SLEEP_TYPE>(Type), static_cast<EFI_SLEEP_PHASE>(Phase)};
  gPowerButtonContext[Index] = {static_cast<EFI_POWER_BUTTON_PHASE>(Phase)};
  *DispatchHandle = &gRecord[Index];
  if (!Known) {
    ConsoleLine('X')
        .Text(Dispatcher == StandinSx ? "sleep-state" : "power-button")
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

EFI_STATUS EFIAPI SxRegister(const EFI_SMM_SX_DISPATCH2_PROTOCOL *,
                             EFI_SMM_HANDLER_ENTRY_POINT2 Function,
                             const EFI_SMM_SX_REGISTER_CONTEXT *Context, EFI_HANDLE *Handle) {
  VOID *Caller = __builtin_return_address(0);
  if (Function == nullptr || Context == nullptr || Handle == nullptr) {
    ConsoleLine('X')
        .Text("sleep-state registration without handler, context or handle, caller ")
        .Hex(reinterpret_cast<UINT64>(Caller));
    return EFI_INVALID_PARAMETER;
  }
  bool Known = Context->Type < EfiMaximumSleepType && Context->Phase < EfiMaximumPhase;
  return Record(StandinSx, Function, Context, Context->Type, Context->Phase, Known, Caller, Handle);
}

EFI_STATUS EFIAPI PowerButtonRegister(const EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL *,
                                      EFI_SMM_HANDLER_ENTRY_POINT2 Function,
                                      const EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT *Context,
                                      EFI_HANDLE *Handle) {
  VOID *Caller = __builtin_return_address(0);
  if (Function == nullptr || Context == nullptr || Handle == nullptr) {
    ConsoleLine('X')
        .Text("power-button registration without handler, context or handle, "
              "caller ")
        .Hex(reinterpret_cast<UINT64>(Caller));
    return EFI_INVALID_PARAMETER;
  }
  bool Known = Context->Phase < EfiPowerButtonMax;
  return Record(StandinPowerButton, Function, Context, 0, Context->Phase, Known, Caller, Handle);
}

EFI_STATUS Unregister(EFI_HANDLE Handle) {
  for (StandinRegistration &Registration : gRecord) {
    if (&Registration == Handle) {
      Registration.Flags |= StandinUnregistered;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI SxUnregister(const EFI_SMM_SX_DISPATCH2_PROTOCOL *, EFI_HANDLE Handle) {
  return Unregister(Handle);
}
EFI_STATUS EFIAPI PowerButtonUnregister(const EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL *,
                                        EFI_HANDLE Handle) {
  return Unregister(Handle);
}

EFI_SMM_SX_DISPATCH2_PROTOCOL gSxDispatch = {SxRegister, SxUnregister};
EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL gPowerButtonDispatch = {PowerButtonRegister,
                                                                PowerButtonUnregister};

// Calls each live registration made from inside [Base, Base + Size) with the context it
// registered, as the dispatcher of that event would.
void Raise(UINT64 Base, UINT64 Size) {
  UINTN Kept = gRegistrations < StandinRegistrationsMax ? gRegistrations : StandinRegistrationsMax;
  for (UINTN Index = 0; Index < Kept; ++Index) {
    StandinRegistration &Registration = gRecord[Index];
    if (Registration.Caller - Base >= Size ||
        (Registration.Flags & (StandinUnregistered | StandinBadContext)) != 0) {
      continue;
    }
    const VOID *Context = Registration.Dispatcher == StandinSx
                              ? static_cast<const VOID *>(&gSxContext[Index])
                              : static_cast<const VOID *>(&gPowerButtonContext[Index]);
    auto Function = reinterpret_cast<EFI_SMM_HANDLER_ENTRY_POINT2>(Registration.Function);
    Registration.HandlerStatus = Function(&Registration, Context, nullptr, nullptr);
    Registration.Flags |= StandinCalled;
  }
}

EFI_STATUS EFIAPI CommunicationHandler(EFI_HANDLE, const VOID *, VOID *CommBuffer,
                                       UINTN *CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr ||
      *CommBufferSize < sizeof(StandinSmmMessage)) {
    return EFI_SUCCESS;
  }
  auto *Message = static_cast<StandinSmmMessage *>(CommBuffer);
  if (Message->Command == StandinSmmRaise) {
    Raise(Message->ImageBase, Message->ImageSize);
  }
  Message->Registrations = static_cast<UINT32>(gRegistrations);
  for (UINTN Index = 0; Index < StandinRegistrationsMax; ++Index) {
    Message->Registration[Index] = gRecord[Index];
  }
  Message->Handled = 1;
  return EFI_SUCCESS;
}

} // namespace

extern "C" EFI_STATUS EFIAPI StandinSmmDispatchersEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_SMM_BASE2_PROTOCOL *SmmBase = nullptr;
  EFI_STATUS Status = SystemTable->BootServices->LocateProtocol(
      &gEfiSmmBase2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&SmmBase));
  if (EFI_ERROR(Status)) {
    ConsoleLine('X').Text("SMM dispatchers: no SMM base protocol: ").Status(Status);
    return Status;
  }
  Status = SmmBase->GetSmstLocation(SmmBase, &gSmst);
  if (EFI_ERROR(Status)) {
    ConsoleLine('X').Text("SMM dispatchers: no SMM system table: ").Status(Status);
    return Status;
  }
  EFI_HANDLE Handle = nullptr;
  Status = SmiHandlerRegisterService(gSmst)(CommunicationHandler, &gStandinSmmCommGuid, &Handle);
  EFI_STATUS SxStatus = EFI_SUCCESS;
  EFI_STATUS PowerButtonStatus = EFI_SUCCESS;
  Handle = nullptr;
  SxStatus = gSmst->SmmInstallProtocolInterface(&Handle, &gEfiSmmSxDispatch2ProtocolGuid,
                                                EFI_NATIVE_INTERFACE, &gSxDispatch);
  Handle = nullptr;
  PowerButtonStatus =
      gSmst->SmmInstallProtocolInterface(&Handle, &gEfiSmmPowerButtonDispatch2ProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &gPowerButtonDispatch);
  if (EFI_ERROR(Status) || EFI_ERROR(SxStatus) || EFI_ERROR(PowerButtonStatus)) {
    ConsoleLine('X')
        .Text("SMM dispatchers: handler ")
        .Status(Status)
        .Text(", sleep-state ")
        .Status(SxStatus)
        .Text(", power-button ")
        .Status(PowerButtonStatus);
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
