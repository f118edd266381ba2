// What one boot did, as text that compares across backends: named sections of lines (for
// each boot step its hardware accesses, firmware calls and results; then the end state of
// variables, strings, SMBIOS table, registrations, pool and board). Addresses that differ
// between backends (where an image or a buffer lies) never appear; functions and interfaces
// are numbered in order of appearance instead.
#pragma once

#include <string>
#include <vector>

namespace boot {

struct RecordSection {
  std::string Name;
  std::vector<std::string> Lines;
};

class BootRecord {
public:
  // The section of that name, appended when new.
  RecordSection &Section(const std::string &name);
  const RecordSection *Find(const std::string &name) const;
  void Add(const std::string &section, std::string line) {
    Section(section).Lines.push_back(std::move(line));
  }
  const std::vector<RecordSection> &Sections() const { return sections_; }
  std::vector<RecordSection> &Sections() { return sections_; }
  // Every section: a "== name ==" line, then its lines indented.
  std::string Text() const;

private:
  std::vector<RecordSection> sections_;
};

// Differences two correct backends may show, which a comparison leaves out.
struct CompareOptions {
  // The PEI image runs in place from flash, where the PCH library's identification caches do
  // not stick: it reads the LPC bridge's device id again where a build running from RAM uses
  // the cached value. Those side-effect-free reads are dropped from the PEI steps' hardware
  // sections of both records.
  bool IgnorePeiDeviceIdReads = false;
};

// Empty when the records agree; otherwise each differing section, the two sides next to each
// other (lines aligned on their longest common subsequence, long runs of equal lines folded).
std::string CompareRecords(const BootRecord &left, const std::string &leftName,
                           const BootRecord &right, const std::string &rightName,
                           const CompareOptions &options = {});

std::string SideBySide(const std::vector<std::string> &left, const std::string &leftName,
                       const std::vector<std::string> &right, const std::string &rightName);

// The hardware lines a flash-resident PEI module adds (see CompareOptions).
bool IsLpcDeviceIdRead(const std::string &hardwareLine);

} // namespace boot
