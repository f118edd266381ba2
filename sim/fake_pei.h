// Fake PEI core: the PEI services table over a PPI database, with notifications, pool and a
// read-only variable PPI over a VariableStore.
//
// Implemented services: InstallPpi, LocatePpi, NotifyPpi, AllocatePool, and the variable
// PPI's GetVariable and NextVariableName; every other slot is a trap that fails the test.
// Module code receives PeiServices() (the `const EFI_PEI_SERVICES **` of the PI convention).
//
// The service logic works on decoded, width-independent values (descriptor lists as
// PeiDescriptor, addresses as UINT64, sizes as UINT64), so the emulator can feed it lists
// decoded from a 32-bit guest; the EFIAPI thunks decode host-width structures. Calls into
// module code (notifications) go through `notify_invoker`.
//
// Notifications follow the PI rules for callback notifications: installing a PPI calls every
// notification registered for its GUID (after the whole list has been installed), and
// registering a notification for a PPI that is already installed calls it at once. Dispatch
// notifications are treated like callback notifications.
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
#include "pi_pei.h"
#include "variable_store.h"

// One element of a PPI list or a notify list, independent of the width it was read at.
struct PeiDescriptor {
  UINT64 address = 0; // of the descriptor itself
  UINT64 flags = 0;
  std::optional<EFI_GUID> guid; // nullopt: the descriptor's Guid pointer was null
  UINT64 target = 0;            // Ppi of a PPI descriptor, Notify of a notify descriptor
};

class FakePei : public LiveInstance<FakePei> {
public:
  static constexpr const char *kCalledAs = "PEI service";
  static constexpr const char *kFakeName = "FakePei";

  struct InstalledPpi {
    EFI_GUID guid;
    UINT64 descriptor;
    UINT64 ppi;
    bool by_module; // false: installed by the fake itself or by the test
  };
  struct Notification {
    EFI_GUID guid;
    UINT64 descriptor;
    UINT64 notify;
    UINT64 flags;
  };
  struct NotifyInvocation {
    EFI_GUID guid;
    UINT64 notify;
    UINT64 descriptor;
    UINT64 ppi;
    EFI_STATUS status;
  };
  using NotifyInvoker =
      std::function<EFI_STATUS(UINT64 notify, UINT64 pei_services, UINT64 descriptor, UINT64 ppi)>;

  explicit FakePei(GuestArena &arena = CurrentGuestArena());
  explicit FakePei(VariableStore &variables, GuestArena &arena = CurrentGuestArena());
  ~FakePei();
  FakePei(const FakePei &) = delete;
  FakePei &operator=(const FakePei &) = delete;

  const EFI_PEI_SERVICES **PeiServices() { return services_pointer_; }
  EFI_PEI_SERVICES *ServicesTable() { return services_; }
  EFI_PEI_READ_ONLY_VARIABLE2_PPI *VariablePpi() { return variable_ppi_; }
  VariableStore &Variables() { return variables_; }
  FakeCallTracker &Calls() { return calls_; }
  PoolLedger &Pool() { return pool_; }
  GuestArena &Arena() { return arena_; }

  void InjectFault(std::string_view service, EFI_STATUS status, FaultSpec spec = {}) {
    calls_.InjectFault(service, status, spec);
  }

  // ---- Test side (not logged as module calls, no faults) -------------------------------------
  // Installs a PPI the way another module would, through a descriptor in the arena;
  // notifications registered for it run.
  void InstallPpiFromTest(const EFI_GUID &guid, void *ppi = nullptr);
  // Takes the read-only variable PPI (installed by the constructor) out of the database.
  void RemoveVariablePpi();
  const std::vector<InstalledPpi> &Ppis() const { return ppis_; }
  const std::vector<Notification> &Notifications() const { return notifications_; }
  const std::vector<NotifyInvocation> &NotifyInvocations() const { return invocations_; }
  bool IsInstalled(const EFI_GUID &guid) const;
  NotifyInvoker notify_invoker;

  // Host-width lists to decoded ones (up to and including the element with the
  // terminate-list flag). A null list decodes to an empty vector.
  static std::vector<PeiDescriptor> DecodeList(const EFI_PEI_PPI_DESCRIPTOR *list);
  static std::vector<PeiDescriptor> DecodeList(const EFI_PEI_NOTIFY_DESCRIPTOR *list);

  // ---- Service logic -------------------------------------------------------------------------
  // An empty list stands for a null list pointer.
  EFI_STATUS InstallPpi(const std::vector<PeiDescriptor> &list);
  EFI_STATUS LocatePpi(const EFI_GUID *guid, UINT64 instance, UINT64 *descriptor, UINT64 *ppi);
  EFI_STATUS NotifyPpi(const std::vector<PeiDescriptor> &list);
  EFI_STATUS AllocatePool(UINT64 size, VOID **buffer);
  EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                         UINT64 *data_size, VOID *data);
  EFI_STATUS NextVariableName(UINT64 *name_size, CHAR16 *name, EFI_GUID *guid);

private:
  void Build();
  void InstallUnlogged(const std::vector<PeiDescriptor> &list, bool by_module);
  void Invoke(const Notification &notification, const InstalledPpi &ppi);

  GuestArena &arena_;
  std::unique_ptr<VariableStore> own_variables_;
  VariableStore &variables_;
  FakeCallTracker calls_;
  PoolLedger pool_;
  EFI_PEI_SERVICES *services_ = nullptr;
  const EFI_PEI_SERVICES **services_pointer_ = nullptr;
  EFI_PEI_READ_ONLY_VARIABLE2_PPI *variable_ppi_ = nullptr;
  std::vector<void *> owned_blocks_; // descriptors and GUIDs made for InstallPpiFromTest
  std::vector<InstalledPpi> ppis_;
  std::vector<Notification> notifications_;
  std::vector<NotifyInvocation> invocations_;
};
