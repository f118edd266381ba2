// Fake DXE firmware: a UEFI system table whose boot and runtime services are host functions.
//
// Implemented services: AllocatePool, FreePool, CreateEventEx, CloseEvent,
// InstallProtocolInterface, UninstallProtocolInterface, LocateProtocol (boot services);
// GetVariable, SetVariable (runtime services, over a VariableStore). Every other slot holds a
// trap that fails the test when called.
//
// Each service is a plain method (the service logic: counting, logging, fault injection,
// work) behind a thin EFIAPI thunk in the table; the thunks reach the one live FakeDxe
// through a global current-instance pointer. The emulator calls the same methods with
// arguments it decoded from a guest. Calls from the fake into module code (event
// notifications) go through `notify_invoker`, which the emulator replaces to run the
// function inside the guest.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "fake_live.h"
#include "fake_call_tracker.h"
#include "fake_pool_ledger.h"
#include "guest_arena.h"
#include "image_extent.h"
#include "uefi_dxe.h"
#include "variable_store.h"

class FakeDxe : public LiveInstance<FakeDxe> {
public:
  static constexpr const char *kCalledAs = "firmware service";
  static constexpr const char *kFakeName = "FakeDxe";

  struct ProtocolEntry {
    EFI_HANDLE handle;
    EFI_GUID guid;
    void *interface;
  };

  struct EventRecord {
    EFI_EVENT event = nullptr;
    UINT32 type = 0;
    EFI_TPL notify_tpl = 0;
    EFI_EVENT_NOTIFY notify = nullptr;
    const void *context = nullptr;
    std::optional<EFI_GUID> group;
    bool open = true;
    unsigned notifications = 0;
  };

  using NotifyInvoker = std::function<void(EFI_EVENT_NOTIFY, EFI_EVENT, VOID *)>;

  // With a variable store of its own, or sharing one (e.g. with a FakePei).
  explicit FakeDxe(GuestArena &arena = CurrentGuestArena());
  explicit FakeDxe(VariableStore &variables, GuestArena &arena = CurrentGuestArena());
  ~FakeDxe();
  FakeDxe(const FakeDxe &) = delete;
  FakeDxe &operator=(const FakeDxe &) = delete;

  // The live instance the thunks use (the most recently constructed one), or null.
  EFI_SYSTEM_TABLE *SystemTable() { return system_table_; }
  EFI_BOOT_SERVICES *BootServices() { return boot_services_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return runtime_services_; }
  // A handle to pass as the driver's image handle.
  EFI_HANDLE ImageHandle() { return image_handle_; }
  VariableStore &Variables() { return variables_; }
  FakeCallTracker &Calls() { return calls_; }
  PoolLedger &Pool() { return pool_; }
  GuestArena &Arena() { return arena_; }

  // ---- Fault injection (service names as in the tables: "LocateProtocol", ...) -------------
  void InjectFault(std::string_view service, EFI_STATUS status, FaultSpec spec = {}) {
    calls_.InjectFault(service, status, spec);
  }

  // ---- Protocol database, test side (not logged, no faults) ----------------------------------
  // Installs on `handle`, or on a new handle when it is null; returns the handle.
  EFI_HANDLE AddProtocol(const EFI_GUID &guid, void *interface, EFI_HANDLE handle = nullptr);
  bool RemoveProtocol(const EFI_GUID &guid, const void *interface);
  // First interface installed under `guid`, or null.
  void *FindProtocol(const EFI_GUID &guid) const;
  const std::vector<ProtocolEntry> &Protocols() const { return protocols_; }

  // ---- Events, test side ---------------------------------------------------------------------
  // Signals every open EVT_NOTIFY_SIGNAL event of the group: queued by notification level
  // (higher first, creation order within a level) and notified at that level, each only if it
  // is still open when its turn comes. Returns the number of notifications made.
  unsigned SignalEventGroup(const EFI_GUID &group);
  const std::vector<EventRecord> &Events() const { return events_; }
  const EventRecord *FindEvent(EFI_EVENT event) const;
  // TPL_APPLICATION, or the level of the notification that is running.
  EFI_TPL CurrentTpl() const { return current_tpl_; }
  NotifyInvoker notify_invoker;

  // ---- Unloaded images (sim/image_unload.h) --------------------------------------------------
  // The core has unloaded this image: a later notification whose function lies in it is
  // reported as a call into freed memory and not made (FakeSmm's dispatchers do the same).
  void NoteImageUnloaded(const ImageExtent &image) { unloaded_.push_back(image); }
  const std::vector<ImageExtent> &UnloadedImages() const { return unloaded_; }
  // The unloaded image that holds `address`, or null.
  const ImageExtent *UnloadedImageAt(uint64_t address) const;

  // ---- Pool, test side -----------------------------------------------------------------------
  // EXPECTs that every pool buffer has been freed and none was written outside its bounds.
  void ExpectNoLeaks() const;

  // ---- Service logic -------------------------------------------------------------------------
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE pool_type, UINTN size, VOID **buffer);
  EFI_STATUS FreePool(VOID *buffer);
  EFI_STATUS CreateEventEx(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                           const VOID *notify_context, const EFI_GUID *event_group,
                           EFI_EVENT *event);
  EFI_STATUS CloseEvent(EFI_EVENT event);
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                      EFI_INTERFACE_TYPE interface_type, VOID *interface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol,
                                        VOID *interface);
  EFI_STATUS LocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **interface);
  EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                         UINTN *data_size, VOID *data);
  EFI_STATUS SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                         UINTN data_size, const VOID *data);

private:
  void BuildTables();
  EFI_HANDLE NewHandle();
  bool IsHandle(EFI_HANDLE handle) const;
  std::string HandleText(EFI_HANDLE handle) const;
  std::string EventText(EFI_EVENT event) const;
  EventRecord *FindEventMutable(EFI_EVENT event);

  GuestArena &arena_;
  std::unique_ptr<VariableStore> own_variables_;
  VariableStore &variables_;
  FakeCallTracker calls_;
  PoolLedger pool_;
  EFI_SYSTEM_TABLE *system_table_ = nullptr;
  EFI_BOOT_SERVICES *boot_services_ = nullptr;
  EFI_RUNTIME_SERVICES *runtime_services_ = nullptr;
  CHAR16 *firmware_vendor_ = nullptr;
  EFI_HANDLE image_handle_ = nullptr;
  std::vector<EFI_HANDLE> handles_;
  std::vector<ProtocolEntry> protocols_;
  std::vector<EventRecord> events_;
  EFI_TPL current_tpl_ = TPL_APPLICATION;
  std::vector<ImageExtent> unloaded_;
};
