// Fake SMM: EFI_SMM_BASE2_PROTOCOL, an SMM system table, and the sleep-state and power-button
// dispatchers.
//
// The base protocol goes into the FakeDxe protocol database (the SMM entry locates it with
// the boot services), answers InSmm as configured and hands out the SMM system table, whose
// SmmLocateProtocol finds the two dispatch protocols unless a test made them absent. The
// dispatchers record each registration (a copy of the context, the callback, the handle
// given out) and Raise*() calls the matching registered callbacks as the dispatcher would:
// with the handle, a pointer to the dispatcher's copy of the register context, and for
// sleep states a null CommBuffer and CommBufferSize, for the power button a CommBuffer
// holding another copy of the context and its size. Those calls go through
// `dispatch_invoker`.
//
// Calls are counted, logged and faulted through the FakeDxe's call tracker, under the names
// "InSmm", "GetSmstLocation", "SmmLocateProtocol", "SxDispatch2.Register",
// "SxDispatch2.UnRegister", "PowerButtonDispatch2.Register" and
// "PowerButtonDispatch2.UnRegister". Structures come from the FakeDxe's arena.
#pragma once

#include <functional>
#include <vector>

#include "fake_live.h"
#include "fake_dxe.h"
#include "pi_smm.h"

class FakeSmm : public LiveInstance<FakeSmm> {
public:
  static constexpr const char *kCalledAs = "SMM service";
  static constexpr const char *kFakeName = "FakeSmm";

  struct SxRegistration {
    EFI_SMM_SX_REGISTER_CONTEXT context;
    EFI_SMM_HANDLER_ENTRY_POINT2 callback;
    EFI_HANDLE handle;
    bool active;
    const VOID *context_copy; // the dispatcher's copy, passed to the callback
  };
  struct PowerButtonRegistration {
    EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT context;
    EFI_SMM_HANDLER_ENTRY_POINT2 callback;
    EFI_HANDLE handle;
    bool active;
    const VOID *context_copy; // the dispatcher's copy, passed to the callback
  };
  // One Raise*() call: the event and what each callback it ran returned, in order. Recorded
  // when every callback has returned.
  struct RaisedEvent {
    bool power_button = false;
    EFI_SMM_SX_REGISTER_CONTEXT sx{};                                // Sx events
    EFI_POWER_BUTTON_PHASE power_button_phase = EfiPowerButtonEntry; // the power button
    std::vector<EFI_STATUS> results;
  };
  using DispatchInvoker =
      std::function<EFI_STATUS(EFI_SMM_HANDLER_ENTRY_POINT2 callback, EFI_HANDLE handle,
                               const VOID *context, VOID *comm_buffer, UINTN *comm_buffer_size)>;

  explicit FakeSmm(FakeDxe &dxe);
  ~FakeSmm();
  FakeSmm(const FakeSmm &) = delete;
  FakeSmm &operator=(const FakeSmm &) = delete;

  // ---- Test side -------------------------------------------------------------------------------
  // Puts EFI_SMM_BASE2_PROTOCOL into the FakeDxe protocol database, or takes it out.
  void InstallBase2();
  void UninstallBase2();
  void set_in_smm(bool in_smm) { in_smm_ = in_smm; }
  void set_sx_dispatch_present(bool present) { sx_present_ = present; }
  void set_power_button_dispatch_present(bool present) { power_button_present_ = present; }

  EFI_SMM_BASE2_PROTOCOL *Base2() { return base2_; }
  EFI_SMM_SYSTEM_TABLE2 *Smst() { return smst_; }
  EFI_SMM_SX_DISPATCH2_PROTOCOL *SxDispatch() { return sx_dispatch_; }
  EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL *PowerButtonDispatch() { return power_button_; }

  const std::vector<SxRegistration> &SxRegistrations() const { return sx_registrations_; }
  const std::vector<PowerButtonRegistration> &PowerButtonRegistrations() const {
    return power_button_registrations_;
  }

  // Calls every active registration for the event, in registration order; returns their
  // results.
  std::vector<EFI_STATUS> RaiseSx(EFI_SLEEP_TYPE type, EFI_SLEEP_PHASE phase = SxEntry);
  std::vector<EFI_STATUS> RaisePowerButton(EFI_POWER_BUTTON_PHASE phase = EfiPowerButtonEntry);
  const std::vector<RaisedEvent> &RaisedEvents() const { return raised_; }
  DispatchInvoker dispatch_invoker;

  // ---- Service logic ---------------------------------------------------------------------------
  EFI_STATUS InSmm(BOOLEAN *in_smram);
  EFI_STATUS GetSmstLocation(EFI_SMM_SYSTEM_TABLE2 **smst);
  EFI_STATUS SmmLocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **interface);
  EFI_STATUS SxRegister(EFI_SMM_HANDLER_ENTRY_POINT2 callback,
                        const EFI_SMM_SX_REGISTER_CONTEXT *context, EFI_HANDLE *handle);
  EFI_STATUS SxUnRegister(EFI_HANDLE handle);
  EFI_STATUS PowerButtonRegister(EFI_SMM_HANDLER_ENTRY_POINT2 callback,
                                 const EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT *context,
                                 EFI_HANDLE *handle);
  EFI_STATUS PowerButtonUnRegister(EFI_HANDLE handle);

private:
  EFI_HANDLE NewDispatchHandle();
  // A handler in an image the firmware unloaded is reported and not called.
  bool CallsIntoUnloadedImage(EFI_SMM_HANDLER_ENTRY_POINT2 callback,
                              const std::string &handle) const;
  std::string HandleText(EFI_HANDLE handle) const;

  FakeDxe &dxe_;
  EFI_SMM_BASE2_PROTOCOL *base2_ = nullptr;
  EFI_SMM_SYSTEM_TABLE2 *smst_ = nullptr;
  EFI_SMM_SX_DISPATCH2_PROTOCOL *sx_dispatch_ = nullptr;
  EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL *power_button_ = nullptr;
  EFI_HANDLE base2_handle_ = nullptr;
  bool in_smm_ = true;
  bool sx_present_ = true;
  bool power_button_present_ = true;
  std::vector<void *> dispatch_handles_;
  std::vector<void *> context_copies_;
  std::vector<SxRegistration> sx_registrations_;
  std::vector<RaisedEvent> raised_;
  std::vector<PowerButtonRegistration> power_button_registrations_;
};
