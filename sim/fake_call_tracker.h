// Call counting, call log and fault injection shared by the fake firmware services.
//
// Every service of a fake enters through Enter(): the call is counted per service, logged in
// order with its key arguments, and checked against the injected faults. A fault makes the
// n-th call of a service (or every call from the n-th on) return a chosen status, either
// instead of doing its work (then no output parameter is written, nothing changes) or after
// doing it (e.g. a warning from a service that did install its PPI).
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "uefi_base.h"

struct FaultSpec {
  unsigned nth = 1;         // which call of the service, counted from 1
  bool and_later = false;   // also every later call
  bool run_service = false; // do the work; its own error wins, otherwise the status is returned
};

// Arguments of the calls that readers of the log take apart (the boot record, board-sim's
// report), as the module passed them.
struct PoolCallArgs {
  uint64_t size = 0;
};
struct SetVariableArgs {
  std::u16string name;
  EFI_GUID guid{};
  UINT32 attributes = 0;
  uint64_t size = 0;
};
struct DeviceLocatorArgs {
  uint64_t device_id = 0;
};
using FakeCallArgs = std::variant<std::monostate, PoolCallArgs, SetVariableArgs, DeviceLocatorArgs>;

struct FakeCall {
  std::string service;
  std::string detail;       // key arguments, as text
  EFI_STATUS status = 0;    // what the call returned
  bool injected = false;    // the status came from an injected fault
  bool into_module = false; // a call from the firmware into module code (notification, ...)
  FakeCallArgs args;        // typed arguments, for the services that record them
};

class FakeCallTracker {
public:
  class Call {
  public:
    // True when an injected status replaces the service: return Finish(0) at once.
    bool Skip() const { return injected_ && !run_; }
    // Records and returns the call's result: the injected status if there is one (unless the
    // work itself failed and ran), otherwise `work_status`.
    EFI_STATUS Finish(EFI_STATUS work_status);

  private:
    friend class FakeCallTracker;
    Call(FakeCallTracker *tracker, std::size_t index, bool injected, bool run, EFI_STATUS status)
        : tracker_(tracker), index_(index), injected_(injected), run_(run), status_(status) {}
    FakeCallTracker *tracker_;
    std::size_t index_;
    bool injected_;
    bool run_;
    EFI_STATUS status_;
  };

  // Names that InjectFault accepts; a fault for any other name fails the test (a typo would
  // otherwise inject nothing).
  void AddServices(std::initializer_list<std::string_view> services);
  bool Knows(std::string_view service) const;

  void InjectFault(std::string_view service, EFI_STATUS status, FaultSpec spec = {});
  void ClearFaults() { faults_.clear(); }

  Call Enter(std::string_view service, std::string detail, FakeCallArgs args = {});
  // Logs a call from the firmware into module code; not counted, no faults.
  void NoteCallIntoModule(std::string what, std::string detail);

  unsigned Count(std::string_view service) const;
  const std::vector<FakeCall> &Log() const { return log_; }
  // Service names of the log, in order.
  std::vector<std::string> Services() const;
  std::vector<FakeCall> CallsTo(std::string_view service) const;
  // Clears the log; counts and faults stay.
  void ClearLog() { log_.clear(); }
  std::string LogText() const;

private:
  struct Fault {
    std::string service;
    EFI_STATUS status;
    FaultSpec spec;
  };
  std::vector<std::string> known_;
  std::vector<Fault> faults_;
  std::map<std::string, unsigned, std::less<>> counts_;
  std::vector<FakeCall> log_;
};
