/*
 * Builds a PEI services table, the pointer cell that leads to it and a read-only variable PPI in a
 * guest arena, and keeps installed PPIs and registered notifications in two lists. The thunks
 * check the pointer the caller passed, decode descriptor lists and convert between native pointers
 * and 64-bit addresses before they call the live FakePei. InstallPpi runs known notifications
 * against new PPIs, and NotifyPpi runs new notifications against known PPIs, both through Invoke,
 * so a match is delivered whichever side comes first. Callbacks can re-enter either service, which
 * governs how the loops copy and count.
 */
#include "fake_pei.h"

#include <cstdlib>

#include "board_interfaces.h"
#include "fake_service_traps.h"
#include "efi_text.h"
#include "host_text.h"

namespace {

// A list without a terminating element would run through memory; stop long before that.
constexpr std::size_t kMaxListLength = 64;

// Addresses travel as UINT64 inside the fake, which gives data pointers and notification functions
// one common form.
template <class T> UINT64 Address(T *pointer) {
  return static_cast<UINT64>(reinterpret_cast<uintptr_t>(pointer));
}
template <class T> T FromAddress(UINT64 address) {
  return reinterpret_cast<T>(static_cast<uintptr_t>(address));
}

// Compares the address of the pointer cell, not the table it leads to, so a caller's own copy of
// the table pointer is reported too. The service still runs after the report.
void CheckServices(const EFI_PEI_SERVICES **pei_services) {
  if (pei_services != FakePei::Live().PeiServices()) {
    FakeFailure() << "PEI service called with a PeiServices pointer other than the core's";
  }
}

EFI_STATUS EFIAPI ThunkInstallPpi(const EFI_PEI_SERVICES **pei_services,
                                  const EFI_PEI_PPI_DESCRIPTOR *list) {
  CheckServices(pei_services);
  return FakePei::Live().InstallPpi(FakePei::DecodeList(list));
}

EFI_STATUS EFIAPI ThunkLocatePpi(const EFI_PEI_SERVICES **pei_services, const EFI_GUID *guid,
                                 UINTN instance, EFI_PEI_PPI_DESCRIPTOR **descriptor, VOID **ppi) {
  CheckServices(pei_services);
  // Locals take the 64-bit results. A null output pointer is passed on as null, so that LocatePpi
  // can apply its own rule: the descriptor is optional, the PPI is not.
  UINT64 found_descriptor = 0;
  UINT64 found_ppi = 0;
  EFI_STATUS status =
      FakePei::Live().LocatePpi(guid, instance, descriptor != nullptr ? &found_descriptor : nullptr,
                                ppi != nullptr ? &found_ppi : nullptr);
  // On an error status the caller's outputs keep their old values.
  if (!EFI_ERROR(status)) {
    if (descriptor != nullptr) {
      *descriptor = FromAddress<EFI_PEI_PPI_DESCRIPTOR *>(found_descriptor);
    }
    *ppi = FromAddress<VOID *>(found_ppi);
  }
  return status;
}

EFI_STATUS EFIAPI ThunkNotifyPpi(const EFI_PEI_SERVICES **pei_services,
                                 const EFI_PEI_NOTIFY_DESCRIPTOR *list) {
  CheckServices(pei_services);
  return FakePei::Live().NotifyPpi(FakePei::DecodeList(list));
}

EFI_STATUS EFIAPI ThunkAllocatePool(const EFI_PEI_SERVICES **pei_services, UINTN size,
                                    VOID **buffer) {
  CheckServices(pei_services);
  return FakePei::Live().AllocatePool(size, buffer);
}

void CheckVariablePpi(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This) {
  if (This != FakePei::Live().VariablePpi()) {
    FakeFailure() << "read-only variable PPI called with a This other than the PPI";
  }
}

EFI_STATUS EFIAPI ThunkGetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, const CHAR16 *name,
                                   const EFI_GUID *guid, UINT32 *attributes, UINTN *data_size,
                                   VOID *data) {
  CheckVariablePpi(This);
  // Bridges the caller's UINTN and the 64-bit size of the method. The value is copied back after
  // failures too, so a size reported with an error is not lost.
  UINT64 size = data_size != nullptr ? *data_size : 0;
  EFI_STATUS status = FakePei::Live().GetVariable(name, guid, attributes,
                                                  data_size != nullptr ? &size : nullptr, data);
  if (data_size != nullptr) {
    *data_size = static_cast<UINTN>(size);
  }
  return status;
}

EFI_STATUS EFIAPI ThunkNextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                                        UINTN *name_size, CHAR16 *name, EFI_GUID *guid) {
  CheckVariablePpi(This);
  UINT64 size = name_size != nullptr ? *name_size : 0;
  EFI_STATUS status =
      FakePei::Live().NextVariableName(name_size != nullptr ? &size : nullptr, name, guid);
  if (name_size != nullptr) {
    *name_size = static_cast<UINTN>(size);
  }
  return status;
}

// Serves both descriptor kinds, which differ in their last member; target selects Ppi or Notify.
// Each entry also keeps the address of the original descriptor, which LocatePpi and the
// notifications hand back to modules.
template <class Descriptor, class Target>
std::vector<PeiDescriptor> Decode(const Descriptor *list, Target Descriptor::*target) {
  std::vector<PeiDescriptor> decoded;
  // The null test matters for the first step only: a null list gives an empty vector, which
  // InstallPpi and NotifyPpi refuse.
  for (const Descriptor *d = list; d != nullptr; ++d) {
    // A terminator on the 64th element is still accepted, since the loop ends there. Without one,
    // the 65th step reports the failure and the vector keeps 64 entries, the last of them without
    // the terminate flag.
    if (decoded.size() == kMaxListLength) {
      FakeFailure() << "descriptor list without a terminating element";
      break;
    }
    PeiDescriptor out;
    out.address = Address(d);
    out.flags = d->Flags;
    if (d->Guid != nullptr) {
      out.guid = *d->Guid;
    }
    out.target = static_cast<UINT64>(reinterpret_cast<uintptr_t>(d->*target));
    decoded.push_back(out);
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      break;
    }
  }
  return decoded;
}

std::string ListText(const std::vector<PeiDescriptor> &list) {
  // An empty vector is what Decode makes of a null list, hence the text.
  if (list.empty()) {
    return "null";
  }
  std::string text;
  for (const PeiDescriptor &d : list) {
    text += std::string(text.empty() ? "" : ", ") + "flags=" + host_text::Hex(d.flags) + " " +
            (d.guid ? GuidText(*d.guid) : std::string("null guid"));
  }
  return text;
}

constexpr std::size_t kPeiServiceSlots =
    (sizeof(EFI_PEI_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);

} // namespace

FakePei::FakePei(GuestArena &arena)
    : arena_(arena), own_variables_(std::make_unique<VariableStore>()), variables_(*own_variables_),
      pool_(arena, "PEI pool") {
  Build();
}

// The store belongs to the caller and must outlive this object; own_variables_ stays null.
FakePei::FakePei(VariableStore &variables, GuestArena &arena)
    : arena_(arena), variables_(variables), pool_(arena, "PEI pool") {
  Build();
}

// owned_blocks_ holds only what InstallPpiFromTest created. Descriptors that modules installed
// belong to the modules and are not freed here.
FakePei::~FakePei() {
  for (void *block : owned_blocks_) {
    arena_.Free(block);
  }
  arena_.Destroy(variable_ppi_);
  arena_.Free(services_pointer_);
  arena_.Destroy(services_);
}

void FakePei::Build() {
  calls_.AddServices(
      {"InstallPpi", "LocatePpi", "NotifyPpi", "AllocatePool", "GetVariable", "NextVariableName"});
  // The default treats the four addresses as host pointers and makes a direct call. A replacement
  // has to return the notification's status, because Invoke records it.
  notify_invoker = [](UINT64 notify, UINT64 pei_services, UINT64 descriptor, UINT64 ppi) {
    return FromAddress<EFI_PEIM_NOTIFY_ENTRY_POINT>(notify)(
        FromAddress<const EFI_PEI_SERVICES **>(pei_services),
        FromAddress<const EFI_PEI_NOTIFY_DESCRIPTOR *>(descriptor), FromAddress<VOID *>(ppi));
  };

  services_ = arena_.Create<EFI_PEI_SERVICES>();
  services_->Hdr = {PEI_SERVICES_SIGNATURE, PEI_SERVICES_REVISION, sizeof(EFI_PEI_SERVICES), 0, 0};
  // The fill writes every slot, so the assignments have to follow it. CpuIo and PciCfg are
  // interface pointers, not functions, and are set to null.
  FillWithServiceTraps<ServiceTable::kPeiServices, kPeiServiceSlots>(FirstServiceSlot(services_));
  services_->CpuIo = nullptr;
  services_->PciCfg = nullptr;
  services_->InstallPpi = ThunkInstallPpi;
  services_->LocatePpi = ThunkLocatePpi;
  services_->NotifyPpi = ThunkNotifyPpi;
  services_->AllocatePool = ThunkAllocatePool;

  // Services receive a pointer to the table pointer, so that pointer needs an arena cell of its
  // own. CheckServices compares against the address of this cell.
  services_pointer_ = static_cast<const EFI_PEI_SERVICES **>(
      arena_.Alloc(sizeof(EFI_PEI_SERVICES *), sizeof(EFI_PEI_SERVICES *)));
  *services_pointer_ = services_;

  variable_ppi_ = arena_.Create<EFI_PEI_READ_ONLY_VARIABLE2_PPI>();
  variable_ppi_->GetVariable = ThunkGetVariable;
  variable_ppi_->NextVariableName = ThunkNextVariableName;

  // Has to follow the creation of variable_ppi_, whose address is stored in the list and later
  // used by RemoveVariablePpi to find the entry.
  InstallPpiFromTest(gEfiPeiReadOnlyVariable2PpiGuid, variable_ppi_);
}

// Makes a one-element terminated list and sends it down the path that module lists take, so
// matching notifications run although no InstallPpi call is logged. The GUID is copied and may be
// a temporary; the interface is not copied and must stay valid.
void FakePei::InstallPpiFromTest(const EFI_GUID &guid, void *ppi) {
  auto *descriptor = arena_.Create<EFI_PEI_PPI_DESCRIPTOR>();
  auto *guid_copy = arena_.Create<EFI_GUID>();
  *guid_copy = guid;
  owned_blocks_.push_back(guid_copy);
  owned_blocks_.push_back(descriptor);
  descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  descriptor->Guid = guid_copy;
  descriptor->Ppi = ppi;
  InstallUnlogged(DecodeList(descriptor), false);
}

void FakePei::RemoveVariablePpi() {
  for (auto it = ppis_.begin(); it != ppis_.end(); ++it) {
    // Compares the interface address and not the GUID, so a different PPI installed under the same
    // GUID stays. The descriptor blocks are kept until the destructor.
    if (it->ppi == Address(variable_ppi_)) {
      ppis_.erase(it);
      return;
    }
  }
}

bool FakePei::IsInstalled(const EFI_GUID &guid) const {
  for (const InstalledPpi &p : ppis_) {
    if (EfiGuidEqual(p.guid, guid)) {
      return true;
    }
  }
  return false;
}

std::vector<PeiDescriptor> FakePei::DecodeList(const EFI_PEI_PPI_DESCRIPTOR *list) {
  return Decode(list, &EFI_PEI_PPI_DESCRIPTOR::Ppi);
}

std::vector<PeiDescriptor> FakePei::DecodeList(const EFI_PEI_NOTIFY_DESCRIPTOR *list) {
  return Decode(list, &EFI_PEI_NOTIFY_DESCRIPTOR::Notify);
}

// Callers must pass copies: the callback can grow both lists, and the arguments are read again
// after it returns. The record is added last, so invocations nested inside a callback come before
// the outer one.
void FakePei::Invoke(const Notification &notification, const InstalledPpi &ppi) {
  calls_.NoteCallIntoModule("PpiNotify", GuidText(ppi.guid));
  EFI_STATUS status = notify_invoker(notification.notify, Address(services_pointer_),
                                     notification.descriptor, ppi.ppi);
  invocations_.push_back({ppi.guid, notification.notify, notification.descriptor, ppi.ppi, status});
}

// Each descriptor must have a GUID, since it is dereferenced without a test. The whole list is
// stored before the first notification, so a callback for the first PPI can already locate the
// last.
void FakePei::InstallUnlogged(const std::vector<PeiDescriptor> &list, bool by_module) {
  std::size_t first_new = ppis_.size();
  for (const PeiDescriptor &d : list) {
    ppis_.push_back({*d.guid, d.address, d.target, by_module});
  }
  // PPIs that a callback installs lie beyond this bound; the nested call runs the notifications
  // for them itself.
  std::size_t end_new = ppis_.size();
  for (std::size_t p = first_new; p < end_new; ++p) {
    // Copies: a notification may install more PPIs or register more notifications.
    InstalledPpi ppi = ppis_[p];
    // Fixed before the callbacks for this PPI: a notification registered by one of them has
    // already been matched with the installed PPIs inside NotifyPpi.
    std::size_t registered = notifications_.size();
    for (std::size_t n = 0; n < registered; ++n) {
      if (EfiGuidEqual(notifications_[n].guid, ppi.guid)) {
        Notification notification = notifications_[n];
        Invoke(notification, ppi);
      }
    }
  }
}

EFI_STATUS FakePei::InstallPpi(const std::vector<PeiDescriptor> &list) {
  auto call = calls_.Enter("InstallPpi", ListText(list));
  if (call.Skip()) {
    return call.Finish(0);
  }
  if (list.empty()) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  // The whole list is checked before anything is stored, so a bad second descriptor also keeps the
  // first from being installed.
  for (const PeiDescriptor &d : list) {
    if ((d.flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || !d.guid) {
      return call.Finish(EFI_INVALID_PARAMETER);
    }
  }
  // Catches a list that Decode cut off at its length limit.
  if ((list.back().flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) == 0) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  // The result is recorded before the notifications run, so the log reads in call order.
  EFI_STATUS status = call.Finish(EFI_SUCCESS);
  InstallUnlogged(list, true);
  return status;
}

EFI_STATUS FakePei::LocatePpi(const EFI_GUID *guid, UINT64 instance, UINT64 *descriptor,
                              UINT64 *ppi) {
  auto call = calls_.Enter("LocatePpi", (guid != nullptr ? GuidText(*guid) : "null") +
                                            " instance=" + std::to_string(instance));
  if (call.Skip()) {
    return call.Finish(0);
  }
  if (guid == nullptr || ppi == nullptr) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  UINT64 seen = 0;
  for (const InstalledPpi &p : ppis_) {
    // The counter moves only on a GUID match, because && stops before it otherwise. With A, B, A
    // installed, instance 1 of A skips B and returns the third entry.
    if (EfiGuidEqual(p.guid, *guid) && seen++ == instance) {
      if (descriptor != nullptr) {
        *descriptor = p.descriptor;
      }
      *ppi = p.ppi;
      return call.Finish(EFI_SUCCESS);
    }
  }
  return call.Finish(EFI_NOT_FOUND);
}

EFI_STATUS FakePei::NotifyPpi(const std::vector<PeiDescriptor> &list) {
  auto call = calls_.Enter("NotifyPpi", ListText(list));
  if (call.Skip()) {
    return call.Finish(0);
  }
  if (list.empty()) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  for (const PeiDescriptor &d : list) {
    // One notify type bit is enough. A zero target is refused because Invoke would otherwise call
    // address 0.
    if ((d.flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || !d.guid || d.target == 0) {
      return call.Finish(EFI_INVALID_PARAMETER);
    }
  }
  if ((list.back().flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) == 0) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  // Finish comes before the callbacks here as well, so calls they make are logged after this
  // result.
  EFI_STATUS status = call.Finish(EFI_SUCCESS);
  std::size_t first_new = notifications_.size();
  for (const PeiDescriptor &d : list) {
    notifications_.push_back({*d.guid, d.address, d.target, d.flags});
  }
  std::size_t end_new = notifications_.size();
  for (std::size_t n = first_new; n < end_new; ++n) {
    Notification notification = notifications_[n];
    // PPIs installed by a callback are left out on purpose: this notification is already
    // registered, so InstallUnlogged has run it for them.
    std::size_t installed = ppis_.size();
    for (std::size_t p = 0; p < installed; ++p) {
      if (EfiGuidEqual(ppis_[p].guid, notification.guid)) {
        InstalledPpi ppi = ppis_[p];
        Invoke(notification, ppi);
      }
    }
  }
  return status;
}

EFI_STATUS FakePei::AllocatePool(UINT64 size, VOID **buffer) {
  auto call = calls_.Enter("AllocatePool", "size=" + std::to_string(size), PoolCallArgs{size});
  if (call.Skip()) {
    return call.Finish(0);
  }
  if (buffer == nullptr) {
    return call.Finish(EFI_INVALID_PARAMETER);
  }
  // Tested at full width before the cast below. Where size_t has 32 bits, a size of 0x100000010
  // would otherwise shrink to 0x10 and succeed.
  if (size > PoolLedger::kBudget) {
    return call.Finish(EFI_OUT_OF_RESOURCES);
  }
  *buffer = pool_.TryAllocate(static_cast<std::size_t>(size), EfiBootServicesData, "AllocatePool");
  return call.Finish(*buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
}

EFI_STATUS FakePei::GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                UINT64 *data_size, VOID *data) {
  auto call =
      calls_.Enter("GetVariable", Utf16Text(ReadUtf16z(name)) + " " +
                                      (guid != nullptr ? GuidText(*guid) : "null") + " size=" +
                                      (data_size != nullptr ? std::to_string(*data_size) : "null"));
  if (call.Skip()) {
    return call.Finish(0);
  }
  // The size is already 64 bits wide here, so the pointer goes straight to the store; the thunk
  // does the conversion.
  return call.Finish(variables_.GetVariable(name, guid, attributes, data_size, data));
}

EFI_STATUS FakePei::NextVariableName(UINT64 *name_size, CHAR16 *name, EFI_GUID *guid) {
  auto call = calls_.Enter("NextVariableName", "");
  if (call.Skip()) {
    return call.Finish(0);
  }
  // The name buffer is both input and output in this service: the caller hands in the last name to
  // get the next, so the pointers are passed on untouched.
  return call.Finish(variables_.NextVariableName(name_size, name, guid));
}
