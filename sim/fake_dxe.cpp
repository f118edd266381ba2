/*
 * Builds UEFI system, boot and runtime services tables in a guest arena, backed by host-side lists
 * of handles, protocols and events, a pool ledger and a variable store. A call through a table
 * reaches a FakeDxe method, which opens a record with calls_.Enter, leaves early when Skip says
 * so, checks its arguments, does the work and passes its status through Finish. Test-side methods
 * such as AddProtocol and SignalEventGroup act on the same lists without entering a service call.
 * Handle and event blocks stay allocated until the destructor, so their log names and the event
 * indexes outlast an uninstall or a close.
 */
#include "fake_dxe.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake_service_traps.h"
#include "efi_text.h"
#include "host_text.h"

namespace {

// Handles and events are small arena blocks: distinct addresses, valid in the guest.
struct FakeObject {
  UINT64 signature;
  // One-based position in handles_ or events_ at creation. Neither list shrinks, so the number
  // stays unique within its kind and can name the object in the log.
  UINT64 serial;
};
constexpr UINT64 kHandleSignature = 0x454C444E41484B46ULL; // "FKHANDLE"
constexpr UINT64 kEventSignature = 0x544E455645454B46ULL;  // "FKEEVENT"

// ---- EFIAPI thunks ---------------------------------------------------------------------------

std::string GuidArg(const EFI_GUID *guid) {
  // Services build their log text before they check arguments, so a null GUID has to be printable.
  return guid != nullptr ? GuidText(*guid) : "null";
}

// Accepts the types below EfiMaxMemoryType, except three that cannot back a pool, and everything
// from 0x70000000 up. The gap between is refused: 0x6FFFFFFF fails both comparisons, 0x70000000
// passes the second.
bool ValidPoolType(EFI_MEMORY_TYPE type) {
  // Held as unsigned so that a value such as 0x80000000 compares as a large number and not as a
  // negative one.
  UINT32 t = type;
  if (t == EfiConventionalMemory || t == EfiPersistentMemory || t == EfiUnacceptedMemoryType) {
    return false;
  }
  return t < EfiMaxMemoryType || t >= 0x70000000u;
}

// Counts every member after the header as one pointer-sized slot. With the 24-byte header and
// 8-byte pointers, a table of 120 bytes would give (120 - 24) / 8 = 12 slots.
constexpr std::size_t kBootServiceSlots =
    (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);
constexpr std::size_t kRuntimeServiceSlots =
    (sizeof(EFI_RUNTIME_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);

} // namespace

// The class declares own_variables_ before variables_, so the store exists when the reference
// binds to it. Members initialize in declaration order, so swapping the two declarations would
// break this.
FakeDxe::FakeDxe(GuestArena &arena)
    : arena_(arena), own_variables_(std::make_unique<VariableStore>()), variables_(*own_variables_),
      pool_(arena, "DXE pool") {
  BuildTables();
}

// own_variables_ stays null here. The caller's store is only referenced and has to outlive this
// object.
FakeDxe::FakeDxe(VariableStore &variables, GuestArena &arena)
    : arena_(arena), variables_(variables), pool_(arena, "DXE pool") {
  BuildTables();
}

// Gives back the arena blocks held by raw pointer. Closed events and handles without protocols are
// still in their lists, so their blocks are freed here too, once each.
FakeDxe::~FakeDxe() {
  for (const EventRecord &e : events_) {
    arena_.Free(e.event);
  }
  for (EFI_HANDLE h : handles_) {
    arena_.Free(h);
  }
  arena_.Free(firmware_vendor_);
  arena_.Destroy(runtime_services_);
  arena_.Destroy(boot_services_);
  arena_.Destroy(system_table_);
}

void FakeDxe::BuildTables() {
  // Each service passes one of these names to calls_.Enter, spelled the same way. A new service
  // needs its name here as well as its thunk in a table.
  calls_.AddServices({"AllocatePool", "FreePool", "CreateEventEx", "CloseEvent",
                      "InstallProtocolInterface", "UninstallProtocolInterface", "LocateProtocol",
                      "GetVariable", "SetVariable"});
  notify_invoker = [](EFI_EVENT_NOTIFY notify, EFI_EVENT event, VOID *context) {
    notify(event, context);
  };

  boot_services_ = arena_.Create<EFI_BOOT_SERVICES>();
  boot_services_->Hdr = {EFI_BOOT_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION,
                         sizeof(EFI_BOOT_SERVICES), 0, 0};
  // The traps go in first and the thunks then overwrite their own slots; in the reverse order the
  // fill would wipe out the thunks.
  FillWithServiceTraps<ServiceTable::kBootServices, kBootServiceSlots>(
      FirstServiceSlot(boot_services_));
  // Reserved counts as a slot in the fill above, so it holds a trap at this point. It is a data
  // field and goes back to null.
  boot_services_->Reserved = nullptr;
  boot_services_->AllocatePool = ServiceThunk<&FakeDxe::AllocatePool>;
  boot_services_->FreePool = ServiceThunk<&FakeDxe::FreePool>;
  boot_services_->CreateEventEx = ServiceThunk<&FakeDxe::CreateEventEx>;
  boot_services_->CloseEvent = ServiceThunk<&FakeDxe::CloseEvent>;
  boot_services_->InstallProtocolInterface = ServiceThunk<&FakeDxe::InstallProtocolInterface>;
  boot_services_->UninstallProtocolInterface = ServiceThunk<&FakeDxe::UninstallProtocolInterface>;
  boot_services_->LocateProtocol = ServiceThunk<&FakeDxe::LocateProtocol>;

  runtime_services_ = arena_.Create<EFI_RUNTIME_SERVICES>();
  runtime_services_->Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION,
                            sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  FillWithServiceTraps<ServiceTable::kRuntimeServices, kRuntimeServiceSlots>(
      FirstServiceSlot(runtime_services_));
  runtime_services_->GetVariable = ServiceThunk<&FakeDxe::GetVariable>;
  runtime_services_->SetVariable = ServiceThunk<&FakeDxe::SetVariable>;

  static constexpr char16_t kVendor[] = u"Board fake firmware";
  // The size covers the terminating zero: 19 characters plus one, at 2 bytes each, make 40 bytes.
  // The copy lives in the arena so that the guest can read it.
  firmware_vendor_ = static_cast<CHAR16 *>(arena_.Alloc(sizeof kVendor, 16));
  std::memcpy(firmware_vendor_, kVendor, sizeof kVendor);

  system_table_ = arena_.Create<EFI_SYSTEM_TABLE>();
  system_table_->Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION,
                        sizeof(EFI_SYSTEM_TABLE), 0, 0};
  system_table_->FirmwareVendor = firmware_vendor_;
  system_table_->FirmwareRevision = 1;
  system_table_->RuntimeServices = runtime_services_;
  system_table_->BootServices = boot_services_;
  system_table_->NumberOfTableEntries = 0;
  system_table_->ConfigurationTable = nullptr;

  // The first handle made, so it logs as handle#1. It starts without a protocol, which is why
  // IsHandle needs an exception for it.
  image_handle_ = NewHandle();
}

// ---- Handles and protocols -------------------------------------------------------------------

EFI_HANDLE FakeDxe::NewHandle() {
  auto *object = arena_.Create<FakeObject>();
  *object = {kHandleSignature, handles_.size() + 1};
  handles_.push_back(object);
  return object;
}

bool FakeDxe::IsHandle(EFI_HANDLE handle) const {
  if (handle == nullptr || std::find(handles_.begin(), handles_.end(), handle) == handles_.end()) {
    return false;
  }
  // A handle whose last protocol was removed no longer exists (the image handle always does).
  return handle == image_handle_ ||
         std::any_of(protocols_.begin(), protocols_.end(),
                     [handle](const ProtocolEntry &p) { return p.handle == handle; });
}

std::string FakeDxe::HandleText(EFI_HANDLE handle) const {
  if (handle == nullptr) {
    return "null";
  }
  // Searches handles_ and does not ask IsHandle, so a handle that lost its last protocol still
  // logs under its number. The search has to come before the cast, because an arbitrary pointer
  // from a caller cannot be read as a FakeObject.
  if (std::find(handles_.begin(), handles_.end(), handle) != handles_.end()) {
    return "handle#" + std::to_string(static_cast<const FakeObject *>(handle)->serial);
  }
  return "unknown handle";
}

// Stores what it is given without looking for duplicates or unknown handles.
// InstallProtocolInterface makes those checks before it calls this.
EFI_HANDLE FakeDxe::AddProtocol(const EFI_GUID &guid, void *interface, EFI_HANDLE handle) {
  if (handle == nullptr) {
    handle = NewHandle();
  }
  protocols_.push_back({handle, guid, interface});
  return handle;
}

// Matches on GUID and interface pointer, whatever the handle, and removes the first match only.
// UninstallProtocolInterface also compares the handle.
bool FakeDxe::RemoveProtocol(const EFI_GUID &guid, const void *interface) {
  for (auto it = protocols_.begin(); it != protocols_.end(); ++it) {
    if (EfiGuidEqual(it->guid, guid) && it->interface == interface) {
      protocols_.erase(it);
      return true;
    }
  }
  return false;
}

// Searches in order of installation, so with two interfaces under one GUID the later one is found
// only after the earlier one is removed.
void *FakeDxe::FindProtocol(const EFI_GUID &guid) const {
  for (const ProtocolEntry &p : protocols_) {
    if (EfiGuidEqual(p.guid, guid)) {
      return p.interface;
    }
  }
  return nullptr;
}

EFI_STATUS FakeDxe::InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                             EFI_INTERFACE_TYPE interface_type, VOID *interface) {
  // Enter runs before the argument checks so that rejected calls are recorded too. The text
  // therefore has to cope with a null handle pointer as well as with a pointer to a null handle.
  auto call =
      calls_.Enter("InstallProtocolInterface",
                   (handle == nullptr ? std::string("handle ptr null") : HandleText(*handle)) +
                       " " + GuidArg(protocol) + " type=" + std::to_string(interface_type));
  if (call.Skip()) {
    return call.Finish(0);
  }
  if (handle == nullptr || protocol == nullptr || interface_type != EFI_NATIVE_INTERFACE) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  if (*handle != nullptr) {
    if (!IsHandle(*handle)) {
      return call.Finish(EFI_INVALID_PARAMETER);
    }
    // A handle carries a given GUID at most once through this service. The same GUID on a
    // different handle is accepted.
    for (const ProtocolEntry &p : protocols_) {
      if (p.handle == *handle && EfiGuidEqual(p.guid, *protocol)) {
        return call.Finish(EFI_INVALID_PARAMETER);
      }
    }
  }
  *handle = AddProtocol(*protocol, interface, *handle);
  return call.Finish(EFI_SUCCESS);
}

EFI_STATUS FakeDxe::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol,
                                               VOID *interface) {
  auto call =
      calls_.Enter("UninstallProtocolInterface", HandleText(handle) + " " + GuidArg(protocol));
  if (call.Skip()) {
    return call.Finish(0);
  }
  if (handle == nullptr || protocol == nullptr) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  for (auto it = protocols_.begin(); it != protocols_.end(); ++it) {
    // Handle, GUID and interface pointer must all match. Only the protocol entry goes; the handle
    // stays in handles_, and IsHandle works out from protocols_ whether it still counts.
    if (it->handle == handle && EfiGuidEqual(it->guid, *protocol) && it->interface == interface) {
      protocols_.erase(it);
      return call.Finish(EFI_SUCCESS);
    }
  }
  return call.Finish(EFI_NOT_FOUND);
}

EFI_STATUS FakeDxe::LocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **interface) {
  auto call = calls_.Enter("LocateProtocol", GuidArg(protocol));
  if (call.Skip()) {
    return call.Finish(0);
  }
  if (protocol == nullptr || interface == nullptr) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  if (registration != nullptr) {
    FakeFailure() << "LocateProtocol with a registration key: the fakes provide no "
                     "RegisterProtocolNotify";
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  *interface = FindProtocol(*protocol);
  return call.Finish(*interface != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND);
}

// ---- Events ----------------------------------------------------------------------------------

FakeDxe::EventRecord *FakeDxe::FindEventMutable(EFI_EVENT event) {
  // Closed events are found as well. The result points into a vector, so do not keep it across a
  // CreateEventEx call, whose push_back can move the records.
  for (EventRecord &e : events_) {
    if (e.event == event) {
      return &e;
    }
  }
  return nullptr;
}

const FakeDxe::EventRecord *FakeDxe::FindEvent(EFI_EVENT event) const {
  return const_cast<FakeDxe *>(this)->FindEventMutable(event);
}

std::string FakeDxe::EventText(EFI_EVENT event) const {
  if (event == nullptr) {
    return "null";
  }
  if (FindEvent(event) != nullptr) {
    return "event#" + std::to_string(static_cast<const FakeObject *>(event)->serial);
  }
  return "unknown event";
}

EFI_STATUS FakeDxe::CreateEventEx(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                                  const VOID *notify_context, const EFI_GUID *event_group,
                                  EFI_EVENT *event) {
  const std::string detail = "type=" + host_text::Hex(type) +
                             " tpl=" + std::to_string(static_cast<unsigned>(notify_tpl)) + " ";
  auto call = calls_.Enter("CreateEventEx", detail + GuidArg(event_group));
  if (call.Skip()) {
    return call.Finish(0);
  }
  if (event == nullptr) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  // EVT_NOTIFY_SIGNAL is 0x200 and EVT_NOTIFY_WAIT is 0x100. Type 0x300 sets both and is refused;
  // type 0 sets neither, so its function and level are stored unchecked and SignalEventGroup
  // passes it over.
  bool signal = (type & EVT_NOTIFY_SIGNAL) == EVT_NOTIFY_SIGNAL;
  bool wait = (type & EVT_NOTIFY_WAIT) == EVT_NOTIFY_WAIT;
  if (signal || wait) {
    if ((signal && wait) || notify_function == nullptr) {
      return call.Finish(EFI_INVALID_PARAMETER);
    }
    // Levels 4, 8 and 16 pass; TPL_HIGH_LEVEL, which is 31, is refused.
    if (notify_tpl != TPL_APPLICATION && notify_tpl != TPL_CALLBACK && notify_tpl != TPL_NOTIFY) {
      return call.Finish(EFI_INVALID_PARAMETER);
    }
  }
  // These two types already imply their group, so an explicit group next to them is refused. The
  // comparison is with the whole type value and not with single bits.
  if (event_group != nullptr &&
      (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  auto *object = arena_.Create<FakeObject>();
  *object = {kEventSignature, events_.size() + 1};
  EventRecord record;
  record.event = object;
  record.type = type;
  record.notify_tpl = notify_tpl;
  record.notify = notify_function;
  // Only the pointer is kept, so the context must stay valid for as long as the event can be
  // notified. The group GUID below is copied, and the caller's may go away.
  record.context = notify_context;
  if (event_group != nullptr) {
    record.group = *event_group;
  }
  events_.push_back(record);
  *event = object;
  return call.Finish(EFI_SUCCESS);
}

EFI_STATUS FakeDxe::CloseEvent(EFI_EVENT event) {
  auto call = calls_.Enter("CloseEvent", EventText(event));
  if (call.Skip()) {
    return call.Finish(0);
  }
  EventRecord *record = FindEventMutable(event);
  if (record == nullptr || !record->open) {
    FakeFailure() << "CloseEvent of " << (record == nullptr ? "an unknown" : "a closed")
                  << " event";
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  // The record stays in the list. Erasing it would shift the indexes that a running
  // SignalEventGroup holds, and a second close could no longer be told from a close of an unknown
  // event.
  record->open = false;
  return call.Finish(EFI_SUCCESS);
}

unsigned FakeDxe::SignalEventGroup(const EFI_GUID &group) {
  // The queue is fixed before the first notification, so an event that a notification creates in
  // the same group waits for the next signal.
  std::vector<std::size_t> queue;
  for (std::size_t i = 0; i < events_.size(); ++i) {
    const EventRecord &e = events_[i];
    if (e.open && e.group && EfiGuidEqual(*e.group, group) &&
        (e.type & EVT_NOTIFY_SIGNAL) == EVT_NOTIFY_SIGNAL) {
      queue.push_back(i);
    }
  }
  // Stability keeps creation order within a level: events 0, 1 and 2 at levels 8, 16 and 8 are
  // notified in the order 1, 0, 2.
  std::stable_sort(queue.begin(), queue.end(), [this](std::size_t a, std::size_t b) {
    return events_[a].notify_tpl > events_[b].notify_tpl;
  });
  unsigned notified = 0;
  for (std::size_t index : queue) {
    // Indexes stay valid: events are only ever appended. The record is re-read each time
    // because a notification may close other events of the group.
    if (!events_[index].open) {
      continue;
    }
    // A copy, because a notification that creates events can reallocate events_ and would leave a
    // reference dangling.
    EventRecord record = events_[index];
    const uint64_t function = reinterpret_cast<uintptr_t>(reinterpret_cast<void *>(record.notify));
    if (const ImageExtent *image = UnloadedImageAt(function)) {
      FakeFailure() << EventText(record.event) << ": its notification function at "
                    << image->Where(function) << " of " << image->name
                    << " lies in an image the firmware unloaded; not called";
      continue;
    }
    // Counted before the call, so a notification that looks up its own event sees the current run
    // included. The count goes to the stored record, since the local copy is thrown away.
    ++events_[index].notifications;
    calls_.NoteCallIntoModule("EventNotify", EventText(record.event) + " group " + GuidText(group) +
                                                 " tpl=" + std::to_string(record.notify_tpl));
    // Saved and restored, not reset, because a notification may signal another group. A level 16
    // notification nested in a level 8 one returns to 8, and the outermost returns to the starting
    // level.
    EFI_TPL previous = current_tpl_;
    current_tpl_ = record.notify_tpl;
    notify_invoker(record.notify, record.event, const_cast<VOID *>(record.context));
    current_tpl_ = previous;
    ++notified;
  }
  return notified;
}

// The pointer leads into unloaded_ and is good only until NoteImageUnloaded adds the next image.
const ImageExtent *FakeDxe::UnloadedImageAt(uint64_t address) const {
  for (const ImageExtent &image : unloaded_) {
    if (image.Contains(address)) {
      return &image;
    }
  }
  return nullptr;
}

// ---- Pool ------------------------------------------------------------------------------------

EFI_STATUS FakeDxe::AllocatePool(EFI_MEMORY_TYPE pool_type, UINTN size, VOID **buffer) {
  auto call = calls_.Enter("AllocatePool",
                           "type=" + std::to_string(pool_type) + " size=" + std::to_string(size));
  if (call.Skip()) {
    return call.Finish(0);
  }
  if (buffer == nullptr || !ValidPoolType(pool_type)) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  *buffer = pool_.TryAllocate(size, pool_type, "AllocatePool");
  return call.Finish(*buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
}

EFI_STATUS FakeDxe::FreePool(VOID *buffer) {
  // The block is looked up first because its description has to be taken for the log before
  // Release gives it up.
  const PoolBlock *block = pool_.Find(buffer);
  auto call = calls_.Enter("FreePool", block != nullptr ? DescribePoolBlock(*block)
                                                        : std::string("not a pool buffer"));
  if (call.Skip()) {
    return call.Finish(0);
  }
  if (!pool_.Release(buffer)) {
    FakeFailure() << "FreePool of a buffer that is not allocated from the pool";
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  return call.Finish(EFI_SUCCESS);
}

void FakeDxe::ExpectNoLeaks() const {
  pool_.CheckGuards();
  pool_.ExpectNothingOutstanding();
}

// ---- Variables -------------------------------------------------------------------------------

EFI_STATUS FakeDxe::GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                UINTN *data_size, VOID *data) {
  auto call =
      calls_.Enter("GetVariable", Utf16Text(ReadUtf16z(name)) + " " + GuidArg(guid) + " size=" +
                                      (data_size != nullptr ? std::to_string(*data_size) : "null"));
  if (call.Skip()) {
    return call.Finish(0);
  }
  // The store works with a 64-bit size while the caller's is a UINTN, so a local stands in
  // between. A null size pointer is passed on as null, leaving that case to the store.
  uint64_t size = data_size != nullptr ? *data_size : 0;
  EFI_STATUS status =
      variables_.GetVariable(name, guid, attributes, data_size != nullptr ? &size : nullptr, data);
  // Copied back whatever the status, so that a size the store sets along with an error also
  // reaches the caller.
  if (data_size != nullptr) {
    *data_size = static_cast<UINTN>(size);
  }
  return call.Finish(status);
}

EFI_STATUS FakeDxe::SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                UINTN data_size, const VOID *data) {
  const std::string detail = " attributes=" + host_text::Hex(attributes) +
                             " size=" + std::to_string(static_cast<unsigned long long>(data_size));
  // Read once and used twice, in the log text and in the recorded arguments. A null GUID is
  // recorded as a zeroed one, while the text says null; the store still receives the caller's own
  // pointers.
  std::u16string name_text = ReadUtf16z(name);
  auto call = calls_.Enter(
      "SetVariable", Utf16Text(name_text) + " " + GuidArg(guid) + detail,
      SetVariableArgs{name_text, guid != nullptr ? *guid : EFI_GUID{}, attributes, data_size});
  if (call.Skip()) {
    return call.Finish(0);
  }
  return call.Finish(variables_.SetVariable(name, guid, attributes, data_size, data));
}
