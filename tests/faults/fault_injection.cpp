/*
 * Derives the faults to inject from the call log of a fault-free run and counts failed entries.
 * Phase::Start() must run before the calls under test, Phase::Calls() then reads the same tracker,
 * and Enumerate() pairs each call with the statuses listed for its service. The tally is one
 * process-wide object, which RunAllCases resets per scenario.
 */
#include "fault_injection.h"

#include <gtest/gtest.h>

#include "host_text.h"

namespace faults {

std::string FaultCase::Describe() const {
  return service + " call " + std::to_string(occurrence) + " of the phase returns " +
         host_text::Hex(status) + (work_done ? " (after doing its work)" : "");
}

UnloadTally &CurrentUnloadTally() {
  static UnloadTally tally;
  return tally;
}

void UnloadAfterEntry(const ImageExtent &image, const sim::FirmwareFakes &fakes,
                      EFI_STATUS entry_status) {
  if (!EFI_ERROR(entry_status)) {
    return;
  }
  ++CurrentUnloadTally().unloaded;
  CurrentUnloadTally().leftovers += sim::UnloadAfterEntry(image, fakes, entry_status).size();
}

void KeepAfterPeimEntry(EFI_STATUS entry_status) {
  if (EFI_ERROR(entry_status)) {
    ++CurrentUnloadTally().kept;
  }
}

void Phase::Start(FakeCallTracker &tracker) {
  tracker.ClearLog();
  base_.clear();
  // Calls() drops services without a base entry, so a table service gets one even at count 0.
  for (const ServiceErrors &s : table_) {
    base_[std::string(s.service)] = tracker.Count(s.service);
  }
}

std::vector<PhaseCall> Phase::Calls(const FakeCallTracker &tracker) const {
  std::map<std::string, unsigned, std::less<>> seen;
  std::vector<PhaseCall> calls;
  for (const FakeCall &c : tracker.Log()) {
    auto base = base_.find(c.service);
    if (c.into_module || base == base_.end()) {
      continue;
    }
    const unsigned occurrence = ++seen[c.service];
    // With a base count of 2, the first call of the phase gets nth 3 and occurrence 1.
    calls.push_back({c.service, base->second + occurrence, occurrence});
  }
  return calls;
}

std::vector<FaultCase> Enumerate(const std::vector<PhaseCall> &calls, const ErrorTable &table) {
  std::vector<FaultCase> cases;
  for (const PhaseCall &call : calls) {
    for (const ServiceErrors &s : table) {
      if (s.service != call.service) {
        continue;
      }
      for (EFI_STATUS status : s.errors) {
        cases.push_back({call.service, call.nth, call.occurrence, status, s.work_done});
      }
    }
  }
  return cases;
}

} // namespace faults
