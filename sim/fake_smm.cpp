/*
 * Plays the SMM side of the firmware and lets a test fire sleep and power-button events at the
 * handlers module code registered. Module code goes from the base protocol to the system table,
 * from there to a dispatcher, and registers a callback; a raise call later picks the active
 * registrations for the event and runs them through dispatch_invoker. The service methods share
 * one pattern: enter the call tracker, return early if it says to skip, check arguments, then act.
 * Registrations are deactivated rather than erased, and handles and context copies live until the
 * destructor.
 */
#include "fake_smm.h"

#include <cstdlib>
#include <cstring>

#include "board_interfaces.h"
#include "fake_service_traps.h"
#include "efi_text.h"

namespace {

// What a dispatch EFI_HANDLE points to. The address is the identity that UnRegister compares; the
// serial only gives the log a stable, readable name.
struct DispatchHandleObject {
  UINT64 signature;
  UINT64 serial;
};
constexpr UINT64 kDispatchHandleSignature = 0x48505344454B4B46ULL; // "FKKEDSPH"

// Every member after the header is one pointer-sized slot at either width.
constexpr std::size_t kSmstSlots =
    (sizeof(EFI_SMM_SYSTEM_TABLE2) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);

} // namespace

FakeSmm::FakeSmm(FakeDxe &dxe) : dxe_(dxe) {
  dxe_.Calls().AddServices({"InSmm", "GetSmstLocation", "SmmLocateProtocol", "SxDispatch2.Register",
                            "SxDispatch2.UnRegister", "PowerButtonDispatch2.Register",
                            "PowerButtonDispatch2.UnRegister"});
  // The default calls the handler directly. The member is public, so it can be replaced where a
  // handler has to be entered in another way.
  dispatch_invoker = [](EFI_SMM_HANDLER_ENTRY_POINT2 callback, EFI_HANDLE handle,
                        const VOID *context, VOID *comm_buffer, UINTN *comm_buffer_size) {
    return callback(handle, context, comm_buffer, comm_buffer_size);
  };
  GuestArena &arena = dxe_.Arena();

  base2_ = arena.Create<EFI_SMM_BASE2_PROTOCOL>();
  base2_->InSmm = ThisThunk<&FakeSmm::Base2, &FakeSmm::InSmm, "InSmm">;
  base2_->GetSmstLocation =
      ThisThunk<&FakeSmm::Base2, &FakeSmm::GetSmstLocation, "GetSmstLocation">;

  smst_ = arena.Create<EFI_SMM_SYSTEM_TABLE2>();
  smst_->Hdr = {SMM_SMST_SIGNATURE, EFI_SMM_SYSTEM_TABLE2_REVISION, sizeof(EFI_SMM_SYSTEM_TABLE2),
                0, 0};
  // The fill spans the data members as well as the services, so the plain values and the one
  // working service are set after it. Moving it down would replace them with traps.
  FillWithServiceTraps<ServiceTable::kSmmSystemTable, kSmstSlots>(FirstServiceSlot(smst_));
  smst_->SmmFirmwareVendor = nullptr;
  smst_->SmmFirmwareRevision = 1;
  smst_->CurrentlyExecutingCpu = 0;
  smst_->NumberOfCpus = 1;
  smst_->CpuSaveStateSize = nullptr;
  smst_->CpuSaveState = nullptr;
  smst_->NumberOfTableEntries = 0;
  smst_->SmmConfigurationTable = nullptr;
  smst_->SmmLocateProtocol = ServiceThunk<&FakeSmm::SmmLocateProtocol>;

  sx_dispatch_ = arena.Create<EFI_SMM_SX_DISPATCH2_PROTOCOL>();
  sx_dispatch_->Register =
      ThisThunk<&FakeSmm::SxDispatch, &FakeSmm::SxRegister, "SxDispatch2.Register">;
  sx_dispatch_->UnRegister =
      ThisThunk<&FakeSmm::SxDispatch, &FakeSmm::SxUnRegister, "SxDispatch2.UnRegister">;
  power_button_ = arena.Create<EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL>();
  power_button_->Register = ThisThunk<&FakeSmm::PowerButtonDispatch, &FakeSmm::PowerButtonRegister,
                                      "PowerButtonDispatch2.Register">;
  power_button_->UnRegister =
      ThisThunk<&FakeSmm::PowerButtonDispatch, &FakeSmm::PowerButtonUnRegister,
                "PowerButtonDispatch2.UnRegister">;
}

FakeSmm::~FakeSmm() {
  // The base protocol leaves the database before its memory is released below.
  UninstallBase2();
  GuestArena &arena = dxe_.Arena();
  // These blocks are kept as void pointers and so go back through Free, without a destructor call;
  // DispatchHandleObject holds only two integers and needs none.
  for (void *block : dispatch_handles_) {
    arena.Free(block);
  }
  for (void *block : context_copies_) {
    arena.Free(block);
  }
  arena.Destroy(power_button_);
  arena.Destroy(sx_dispatch_);
  arena.Destroy(smst_);
  arena.Destroy(base2_);
}

void FakeSmm::InstallBase2() {
  if (base2_handle_ == nullptr) {
    base2_handle_ = dxe_.AddProtocol(gEfiSmmBase2ProtocolGuid, base2_);
  }
}

void FakeSmm::UninstallBase2() {
  if (base2_handle_ != nullptr) {
    dxe_.RemoveProtocol(gEfiSmmBase2ProtocolGuid, base2_);
    base2_handle_ = nullptr;
  }
}

// Both dispatchers draw from this one list, so a sleep registration followed by a power-button one
// gives dispatch#1 and dispatch#2. Nothing is removed from the list before destruction, which
// keeps serials unique and handle addresses from being reused.
EFI_HANDLE FakeSmm::NewDispatchHandle() {
  auto *object = dxe_.Arena().Create<DispatchHandleObject>();
  *object = {kDispatchHandleSignature, dispatch_handles_.size() + 1};
  dispatch_handles_.push_back(object);
  return object;
}

// Looks the handle up by address and reads the serial only after a match, so an arbitrary value
// from a caller is never dereferenced. Unregistered handles still resolve to their name.
std::string FakeSmm::HandleText(EFI_HANDLE handle) const {
  for (void *h : dispatch_handles_) {
    if (h == handle) {
      return "dispatch#" + std::to_string(static_cast<DispatchHandleObject *>(h)->serial);
    }
  }
  return handle == nullptr ? "null" : "unknown handle";
}

EFI_STATUS FakeSmm::InSmm(BOOLEAN *in_smram) {
  auto call = dxe_.Calls().Enter("InSmm", "");
  if (call.Skip()) {
    return call.Finish(0);
  }
  if (in_smram == nullptr) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  *in_smram = in_smm_ ? TRUE : FALSE;
  return call.Finish(EFI_SUCCESS);
}

EFI_STATUS FakeSmm::GetSmstLocation(EFI_SMM_SYSTEM_TABLE2 **smst) {
  auto call = dxe_.Calls().Enter("GetSmstLocation", "");
  if (call.Skip()) {
    return call.Finish(0);
  }
  if (smst == nullptr) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  // Outside SMM the caller's pointer is left untouched and only the status tells of the refusal.
  if (!in_smm_) {
    return call.Finish(EFI_UNSUPPORTED);
  }
  *smst = smst_;
  return call.Finish(EFI_SUCCESS);
}

EFI_STATUS FakeSmm::SmmLocateProtocol(const EFI_GUID *protocol, VOID *registration,
                                      VOID **interface) {
  auto call =
      dxe_.Calls().Enter("SmmLocateProtocol", protocol != nullptr ? GuidText(*protocol) : "null");
  if (call.Skip()) {
    return call.Finish(0);
  }
  if (protocol == nullptr || interface == nullptr) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  // A registration key also reports a failure through FakeFailure, unlike the null arguments
  // above, which only return a status.
  if (registration != nullptr) {
    FakeFailure() << "SmmLocateProtocol with a registration key: the fakes provide no "
                     "SmmRegisterProtocolNotify";
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  *interface = nullptr;
  // A dispatcher marked absent matches neither branch, so the caller gets a null interface and
  // EFI_NOT_FOUND, the same as for an unknown GUID.
  if (sx_present_ && EfiGuidEqual(*protocol, gEfiSmmSxDispatch2ProtocolGuid)) {
    *interface = sx_dispatch_;
  } else if (power_button_present_ &&
             EfiGuidEqual(*protocol, gEfiSmmPowerButtonDispatch2ProtocolGuid)) {
    *interface = power_button_;
  }
  return call.Finish(*interface != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND);
}

EFI_STATUS FakeSmm::SxRegister(EFI_SMM_HANDLER_ENTRY_POINT2 callback,
                               const EFI_SMM_SX_REGISTER_CONTEXT *context, EFI_HANDLE *handle) {
  // The log text is built before the arguments are checked, so a null context has to be handled
  // here too.
  auto call = dxe_.Calls().Enter("SxDispatch2.Register",
                                 context != nullptr ? "type=" + std::to_string(context->Type) +
                                                          " phase=" + std::to_string(context->Phase)
                                                    : std::string("context null"));
  if (call.Skip()) {
    return call.Finish(0);
  }
  if (callback == nullptr || context == nullptr || handle == nullptr ||
      context->Type >= EfiMaximumSleepType || context->Phase >= EfiMaximumPhase) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  // The context is kept twice: the value in the registration is what RaiseSx matches on, while
  // this arena copy is what the callback receives. Its address stays the same when
  // sx_registrations_ grows.
  auto *copy = dxe_.Arena().Create<EFI_SMM_SX_REGISTER_CONTEXT>();
  *copy = *context;
  context_copies_.push_back(copy);
  *handle = NewDispatchHandle();
  sx_registrations_.push_back({*context, callback, *handle, true, copy});
  return call.Finish(EFI_SUCCESS);
}

EFI_STATUS FakeSmm::SxUnRegister(EFI_HANDLE handle) {
  auto call = dxe_.Calls().Enter("SxDispatch2.UnRegister", HandleText(handle));
  if (call.Skip()) {
    return call.Finish(0);
  }
  // Only an active sleep registration matches, so unregistering twice, or passing a power-button
  // handle, ends in EFI_INVALID_PARAMETER. The entry stays visible in SxRegistrations() with
  // active set to false.
  for (SxRegistration &r : sx_registrations_) {
    if (r.handle == handle && r.active) {
      r.active = false;
      return call.Finish(EFI_SUCCESS);
    }
  }
  return call.Finish(EFI_INVALID_PARAMETER);
}

EFI_STATUS FakeSmm::PowerButtonRegister(EFI_SMM_HANDLER_ENTRY_POINT2 callback,
                                        const EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT *context,
                                        EFI_HANDLE *handle) {
  auto call = dxe_.Calls().Enter("PowerButtonDispatch2.Register",
                                 context != nullptr ? "phase=" + std::to_string(context->Phase)
                                                    : std::string("context null"));
  if (call.Skip()) {
    return call.Finish(0);
  }
  if (callback == nullptr || context == nullptr || handle == nullptr ||
      context->Phase >= EfiPowerButtonMax) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  // As in SxRegister, the callback gets this arena copy and matching uses the value stored in the
  // registration.
  auto *copy = dxe_.Arena().Create<EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT>();
  *copy = *context;
  context_copies_.push_back(copy);
  *handle = NewDispatchHandle();
  power_button_registrations_.push_back({*context, callback, *handle, true, copy});
  return call.Finish(EFI_SUCCESS);
}

EFI_STATUS FakeSmm::PowerButtonUnRegister(EFI_HANDLE handle) {
  auto call = dxe_.Calls().Enter("PowerButtonDispatch2.UnRegister", HandleText(handle));
  if (call.Skip()) {
    return call.Finish(0);
  }
  // Searches the power-button list alone; a handle from the sleep dispatcher is refused although
  // both kinds come from NewDispatchHandle.
  for (PowerButtonRegistration &r : power_button_registrations_) {
    if (r.handle == handle && r.active) {
      r.active = false;
      return call.Finish(EFI_SUCCESS);
    }
  }
  return call.Finish(EFI_INVALID_PARAMETER);
}

// Returns true when the callback must be skipped, after reporting the failure with the handler's
// place in the image. Both raise methods ask this just before each call.
bool FakeSmm::CallsIntoUnloadedImage(EFI_SMM_HANDLER_ENTRY_POINT2 callback,
                                     const std::string &handle) const {
  const uint64_t address = reinterpret_cast<uintptr_t>(reinterpret_cast<void *>(callback));
  const ImageExtent *image = dxe_.UnloadedImageAt(address);
  if (image == nullptr) {
    return false;
  }
  FakeFailure() << "SMI handler " << handle << " at " << image->Where(address) << " of "
                << image->name << " lies in an image the firmware unloaded; not called";
  return true;
}

std::vector<EFI_STATUS> FakeSmm::RaiseSx(EFI_SLEEP_TYPE type, EFI_SLEEP_PHASE phase) {
  std::vector<EFI_STATUS> results;
  // Matches are copied out first, because a callback may register or unregister and so change or
  // reallocate sx_registrations_ during the loop. As a result, a handler unregistered by an
  // earlier one in the same event still runs, and one registered meanwhile waits for the next
  // event.
  std::vector<SxRegistration> matching;
  for (const SxRegistration &r : sx_registrations_) {
    if (r.active && r.context.Type == type && r.context.Phase == phase) {
      matching.push_back(r);
    }
  }
  for (const SxRegistration &r : matching) {
    if (CallsIntoUnloadedImage(r.callback, HandleText(r.handle))) {
      // A skipped handler adds no result, so with three matches and one skipped the vector holds
      // two entries and positions no longer line up with the registrations.
      continue;
    }
    dxe_.Calls().NoteCallIntoModule("SxDispatch",
                                    "type=" + std::to_string(type) + " " + HandleText(r.handle));
    results.push_back(dispatch_invoker(r.callback, r.handle, r.context_copy, nullptr, nullptr));
  }
  // Added after the callbacks return, so an event raised from inside a callback is listed before
  // the one that surrounds it. The power-button phase is only a filler here, as the first field is
  // false.
  raised_.push_back({false, {type, phase}, EfiPowerButtonEntry, results});
  return results;
}

std::vector<EFI_STATUS> FakeSmm::RaisePowerButton(EFI_POWER_BUTTON_PHASE phase) {
  std::vector<EFI_STATUS> results;
  // A snapshot for the same reason as in RaiseSx: callbacks may alter the registration list.
  std::vector<PowerButtonRegistration> matching;
  for (const PowerButtonRegistration &r : power_button_registrations_) {
    if (r.active && r.context.Phase == phase) {
      matching.push_back(r);
    }
  }
  GuestArena &arena = dxe_.Arena();
  for (const PowerButtonRegistration &r : matching) {
    if (CallsIntoUnloadedImage(r.callback, HandleText(r.handle))) {
      continue;
    }
    // Each callback gets a fresh buffer and size, so changes made by one handler do not reach the
    // next. Both live in the arena because module code reads them, and both are gone once the
    // handler has returned.
    auto *comm = arena.Create<EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT>();
    *comm = r.context;
    auto *comm_size = arena.Create<UINTN>();
    *comm_size = sizeof(*comm);
    dxe_.Calls().NoteCallIntoModule("PowerButtonDispatch", HandleText(r.handle));
    results.push_back(dispatch_invoker(r.callback, r.handle, r.context_copy, comm, comm_size));
    arena.Destroy(comm_size);
    arena.Destroy(comm);
  }
  raised_.push_back({true, {}, phase, results});
  return results;
}
