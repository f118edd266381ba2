// Systematic fault injection over boot scenarios.
//
// A scenario runs once without faults; the firmware calls of its phase under test are taken
// from the fakes' call log. Then the scenario runs again from scratch once per (call, error
// status) pair: that one call of that service returns that status and nothing else fails.
// Each run checks the scenario's invariants. The number of cases is printed per scenario.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fake_call_tracker.h"
#include "image_unload.h"

namespace faults {

// The error statuses a service may return, and whether an injected failure still does the
// service's work (a pool release that reports an error has still released the buffer; without
// that the ledger would see a leak that the module did not cause).
struct ServiceErrors {
  std::string_view service;
  std::vector<EFI_STATUS> errors;
  bool work_done = false;
};
using ErrorTable = std::vector<ServiceErrors>;

// One call of the phase under test: its service and its number among all calls of that
// service in the run (the tracker's count, set-up phases included).
struct PhaseCall {
  std::string service;
  unsigned nth = 0;
  unsigned occurrence = 0; // within the phase, from 1
};

struct FaultCase {
  std::string service;
  unsigned nth = 0;
  unsigned occurrence = 0;
  EFI_STATUS status = 0;
  bool work_done = false;

  bool Hits(std::string_view s, unsigned occ = 0) const {
    return service == s && (occ == 0 || occurrence == occ);
  }
  void Arm(FakeCallTracker &tracker) const {
    tracker.InjectFault(service, status, FaultSpec{nth, false, work_done});
  }
  std::string Describe() const;
};

using Fault = std::optional<FaultCase>;

// Marks the start of the phase under test: clears the log and remembers the counts so far.
class Phase {
public:
  explicit Phase(const ErrorTable &table) : table_(table) {}
  void Start(FakeCallTracker &tracker);
  // The calls made since Start() to services of the table, in order.
  std::vector<PhaseCall> Calls(const FakeCallTracker &tracker) const;

private:
  const ErrorTable &table_;
  std::map<std::string, unsigned, std::less<>> base_;
};

// Every (call, error status) pair of the phase.
std::vector<FaultCase> Enumerate(const std::vector<PhaseCall> &calls, const ErrorTable &table);

// The unload model over the runs of one scenario: how many entries failed (and so had their
// image unloaded) and how many pointers into an unloaded image were found.
struct UnloadTally {
  std::size_t unloaded = 0;
  std::size_t leftovers = 0;
  std::size_t kept = 0; // PEIM entries that failed: the PEI core keeps the PEIM
};
UnloadTally &CurrentUnloadTally();
// A run's DXE or SMM entry returned `entry_status`: on an error the firmware unloads `image`,
// and every pointer into it that the fakes still hold is reported (a test failure) and counted.
// The fault-free run counts too.
void UnloadAfterEntry(const ImageExtent &image, const sim::FirmwareFakes &fakes,
                      EFI_STATUS entry_status);
// A run's PEIM entry returned `entry_status`: the PEI core does not unload a PEIM whose entry
// fails (it stays where it runs, and what it registered stays in force); counted.
void KeepAfterPeimEntry(EFI_STATUS entry_status);

// Runs `run` without a fault to learn the calls, then once per case; prints the counts.
// `run` returns the phase's calls.
template <class Run>
std::size_t RunAllCases(const char *scenario, const ErrorTable &table, Run run) {
  CurrentUnloadTally() = {};
  const std::vector<PhaseCall> calls = run(Fault{});
  const std::vector<FaultCase> cases = Enumerate(calls, table);
  for (const FaultCase &c : cases) {
    SCOPED_TRACE(c.Describe());
    run(Fault{c});
  }
  const UnloadTally tally = CurrentUnloadTally();
  if (tally.kept != 0) {
    std::printf("[ faults   ] %s: %zu firmware calls, %zu (call, status) cases; %zu failed PEIM "
                "entries, the PEIM kept\n",
                scenario, calls.size(), cases.size(), tally.kept);
  } else {
    std::printf("[ faults   ] %s: %zu firmware calls, %zu (call, status) cases; %zu failed "
                "entries unloaded, %zu pointers left into an unloaded image\n",
                scenario, calls.size(), cases.size(), tally.unloaded, tally.leftovers);
  }
  return cases.size();
}

// Expected result of a call that may carry the injected fault: the fault's status if this
// occurrence of this service is the faulted one, otherwise EFI_SUCCESS.
inline EFI_STATUS StatusOf(const Fault &fault, std::string_view service, unsigned occurrence = 0) {
  return fault && fault->Hits(service, occurrence) ? fault->status : EFI_SUCCESS;
}

} // namespace faults
