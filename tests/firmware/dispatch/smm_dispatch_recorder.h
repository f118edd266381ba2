// Sleep-state and power-button dispatchers for a firmware that has none: they install
// EFI_SMM_SX_DISPATCH2_PROTOCOL and EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL in the SMM protocol
// database (what board_smm's dependency expression waits for), watch no hardware, keep every
// registration with a copy of its context, and call the handlers registered from one image as
// the dispatcher of their event would. Shared by the SMM doubles of the dispatch tests and the
// SMM dispatcher stand-in of scripts/run-in-firmware.sh; each decides in its own Register
// functions what it accepts and how it reports. Test code only.
#pragma once

#include "board_interfaces.h"
#include "pi_smm.h"
#include "smm_test_services.h"

enum SmmDispatcher : UINT32 { SmmSxDispatcher = 1, SmmPowerButtonDispatcher = 2 };

inline constexpr UINT32 SmmRegistrationUnregistered = 1;
inline constexpr UINT32 SmmRegistrationCalled = 2;
inline constexpr UINT32 SmmRegistrationBadContext = 4; // kept and reported, never called

// One registration as the SMM side hands it over through the communication protocol (both
// sides 64-bit).
struct SmmRegistration {
  UINT32 Dispatcher;
  UINT32 Type;          // sleep type (Sx), 0 for the power button
  UINT32 Phase;         // entry 0, exit 1
  UINT32 Flags;         // SmmRegistration*
  UINT64 Function;      // handler handed to Register
  UINT64 Caller;        // return address of the Register call: the registering image
  UINT64 This;          // protocol instance the caller used
  UINT64 Context;       // where the caller's context lay
  UINT64 HandlerStatus; // what the handler returned when called
  UINT32 Probed;        // (the doubles' page probe) the handler's page was asked for
  UINT32 CodeUnchanged; // (the doubles' page probe) page in use, code as at registration
  UINT64 PageStatus;    // (the doubles' page probe) what the SMM core answered for the page
};

inline constexpr UINTN SmmRegistrationsMax = 16;

struct SmmRegistrations {
  UINTN Made; // registrations made, kept or not
  SmmRegistration Record[SmmRegistrationsMax];
  EFI_SMM_SX_REGISTER_CONTEXT SxContext[SmmRegistrationsMax];
  EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT PowerButtonContext[SmmRegistrationsMax];

  UINTN Kept() const { return Made < SmmRegistrationsMax ? Made : SmmRegistrationsMax; }

  // Keeps a registration and hands out its handle; nullptr (counted all the same) when every
  // record is taken.
  SmmRegistration *Add(SmmDispatcher Dispatcher, const VOID *This,
                       EFI_SMM_HANDLER_ENTRY_POINT2 Function, const VOID *Context, UINT32 Type,
                       UINT32 Phase, UINT32 Flags, VOID *Caller, EFI_HANDLE *DispatchHandle) {
    UINTN Index = Made++;
    if (Index >= SmmRegistrationsMax) {
      return nullptr;
    }
    Record[Index] = {};
    Record[Index].Dispatcher = Dispatcher;
    Record[Index].Type = Type;
    Record[Index].Phase = Phase;
    Record[Index].Flags = Flags;
    Record[Index].Function = reinterpret_cast<UINT64>(Function);
    Record[Index].Caller = reinterpret_cast<UINT64>(Caller);
    Record[Index].This = reinterpret_cast<UINT64>(This);
    Record[Index].Context = reinterpret_cast<UINT64>(Context);
    SxContext[Index] = {static_cast<EFI_SLEEP_TYPE>(Type), static_cast<EFI_SLEEP_PHASE>(Phase)};
    PowerButtonContext[Index] = {static_cast<EFI_POWER_BUTTON_PHASE>(Phase)};
    *DispatchHandle = &Record[Index];
    return &Record[Index];
  }

  EFI_STATUS Unregister(EFI_HANDLE Handle) {
    for (SmmRegistration &Registration : Record) {
      if (&Registration == Handle) {
        Registration.Flags |= SmmRegistrationUnregistered;
        return EFI_SUCCESS;
      }
    }
    return EFI_INVALID_PARAMETER;
  }

  // Calls each live registration made from inside [Base, Base + Size) with the context it
  // registered, as the dispatcher of that event would.
  void CallImage(UINT64 Base, UINT64 Size) {
    for (UINTN Index = 0; Index < Kept(); ++Index) {
      SmmRegistration &Registration = Record[Index];
      if (Registration.Caller - Base >= Size ||
          (Registration.Flags & (SmmRegistrationUnregistered | SmmRegistrationBadContext)) != 0) {
        continue;
      }
      const VOID *Context = Registration.Dispatcher == SmmSxDispatcher
                                ? static_cast<const VOID *>(&SxContext[Index])
                                : static_cast<const VOID *>(&PowerButtonContext[Index]);
      auto Function = reinterpret_cast<EFI_SMM_HANDLER_ENTRY_POINT2>(Registration.Function);
      Registration.HandlerStatus = Function(&Registration, Context, nullptr, nullptr);
      Registration.Flags |= SmmRegistrationCalled;
    }
  }
};

// What installing the dispatchers came to, step by step.
struct SmmDispatchersInstalled {
  EFI_STATUS Base;        // the SMM base protocol located
  BOOLEAN InSmram;        // the driver runs in SMM
  EFI_STATUS Smst;        // the SMM system table found
  EFI_STATUS Handler;     // the communication handler registered
  EFI_STATUS Sx;          // EFI_SMM_SX_DISPATCH2_PROTOCOL installed
  EFI_STATUS PowerButton; // EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL installed
};

// From an SMM driver's entry: finds the SMM system table, registers Handler for the
// communication messages under HandlerGuid and installs the two dispatch protocols. Stops at
// the first step that fails (the later ones stay EFI_NOT_STARTED).
inline SmmDispatchersInstalled
InstallSmmDispatchers(EFI_SYSTEM_TABLE *SystemTable, EFI_SMM_SYSTEM_TABLE2 **Smst,
                      EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID &HandlerGuid,
                      EFI_SMM_SX_DISPATCH2_PROTOCOL *Sx,
                      EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL *Button) {
  SmmDispatchersInstalled Done = {EFI_NOT_STARTED, FALSE,           EFI_NOT_STARTED,
                                  EFI_NOT_STARTED, EFI_NOT_STARTED, EFI_NOT_STARTED};
  EFI_SMM_BASE2_PROTOCOL *SmmBase = nullptr;
  Done.Base = SystemTable->BootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr,
                                                        reinterpret_cast<VOID **>(&SmmBase));
  if (EFI_ERROR(Done.Base)) {
    return Done;
  }
  SmmBase->InSmm(SmmBase, &Done.InSmram);
  Done.Smst = SmmBase->GetSmstLocation(SmmBase, Smst);
  if (EFI_ERROR(Done.Smst)) {
    return Done;
  }
  EFI_HANDLE Handle = nullptr;
  Done.Handler = SmiHandlerRegisterService(*Smst)(Handler, &HandlerGuid, &Handle);
  Handle = nullptr;
  Done.Sx = (*Smst)->SmmInstallProtocolInterface(&Handle, &gEfiSmmSxDispatch2ProtocolGuid,
                                                 EFI_NATIVE_INTERFACE, Sx);
  Handle = nullptr;
  Done.PowerButton = (*Smst)->SmmInstallProtocolInterface(
      &Handle, &gEfiSmmPowerButtonDispatch2ProtocolGuid, EFI_NATIVE_INTERFACE, Button);
  return Done;
}
