/*
 * Counts and logs service calls and lets injected faults change their outcome. Enter counts the
 * call, appends a log entry with status 0 and returns a Call holding that entry's index and the
 * matching fault, if one exists. The fake then does or skips its work and passes the result
 * through Finish, which completes the entry.
 */
#include "fake_call_tracker.h"

#include <algorithm>

#include "failure_sink.h"

#include "efi_text.h"

EFI_STATUS FakeCallTracker::Call::Finish(EFI_STATUS work_status) {
  EFI_STATUS result = work_status;
  // The injected status gives way only when the service ran and failed by itself; a warning from
  // the work is not an EFI_ERROR and is replaced.
  if (injected_ && !(run_ && EFI_ERROR(work_status))) {
    result = status_;
  }
  // ClearLog between Enter and Finish can leave the index past the end; the result is then
  // returned unlogged.
  if (index_ < tracker_->log_.size()) {
    tracker_->log_[index_].status = result;
    tracker_->log_[index_].injected = injected_ && result == status_;
  }
  return result;
}

void FakeCallTracker::AddServices(std::initializer_list<std::string_view> services) {
  for (std::string_view s : services) {
    if (!Knows(s)) {
      known_.emplace_back(s);
    }
  }
}

bool FakeCallTracker::Knows(std::string_view service) const {
  return std::find(known_.begin(), known_.end(), service) != known_.end();
}

void FakeCallTracker::InjectFault(std::string_view service, EFI_STATUS status, FaultSpec spec) {
  if (!Knows(service)) {
    FakeFailure() << "fault injected into unknown service \"" << service << "\"";
    return;
  }
  if (spec.nth == 0) {
    FakeFailure() << "fault for " << service << ": calls are counted from 1";
    return;
  }
  faults_.push_back({std::string(service), status, spec});
}

FakeCallTracker::Call FakeCallTracker::Enter(std::string_view service, std::string detail,
                                             FakeCallArgs args) {
  // Counts survive ClearLog, so nth refers to calls since the tracker was created, not since the
  // fault was injected.
  unsigned n = ++counts_[std::string(service)];
  log_.push_back({std::string(service), std::move(detail), 0, false, false, std::move(args)});
  for (const Fault &f : faults_) {
    // The earliest injected match wins. With nth 2, only call 2 matches; with and_later, calls 2,
    // 3 and onwards do.
    if (f.service == service && (n == f.spec.nth || (f.spec.and_later && n > f.spec.nth))) {
      return Call(this, log_.size() - 1, true, f.spec.run_service, f.status);
    }
  }
  return Call(this, log_.size() - 1, false, true, 0);
}

void FakeCallTracker::NoteCallIntoModule(std::string what, std::string detail) {
  log_.push_back({std::move(what), std::move(detail), 0, false, true, {}});
}

unsigned FakeCallTracker::Count(std::string_view service) const {
  // Looking up with find leaves the map unchanged for a service that was never called.
  auto it = counts_.find(service);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> FakeCallTracker::Services() const {
  std::vector<std::string> names;
  for (const FakeCall &c : log_) {
    names.push_back(c.service);
  }
  return names;
}

std::vector<FakeCall> FakeCallTracker::CallsTo(std::string_view service) const {
  std::vector<FakeCall> calls;
  for (const FakeCall &c : log_) {
    if (c.service == service) {
      calls.push_back(c);
    }
  }
  return calls;
}

std::string FakeCallTracker::LogText() const {
  std::string text;
  for (const FakeCall &c : log_) {
    text += c.into_module ? "  -> " : "  ";
    text += c.service + "(" + c.detail + ")";
    if (!c.into_module) {
      text += " = " + StatusText(c.status) + (c.injected ? " [injected]" : "");
    }
    text += "\n";
  }
  return text;
}
