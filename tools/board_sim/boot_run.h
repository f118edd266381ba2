// Runs one complete boot of the shipped images on a described board and reports what they did.
#pragma once

#include <string>

#include "board_config.h"
#include "boot_report.h"

namespace board_sim {

// An empty text when the three images can be read from `imageDir`; otherwise the problem.
std::string CheckImages(const std::string &imageDir);

// An empty text when every fault of `config` names a service the fake firmware has; otherwise
// the problem.
std::string CheckFaults(const boot::BoardConfig &config);

// The early GPIO policy runs at most this often: once, and again after each reset it asks for.
inline constexpr unsigned kMaxPolicyRuns = 3;

// PEI entry; the trigger PPI (the early GPIO policy, run again after each reset it requests);
// the hook PPI's entries; DXE entry; the hook protocol's entries; ready to boot; SMM entry; the
// four SMM events. `traceSources`: name the source of each access in the trace (symbol files).
BootReport RunBoot(const boot::BoardConfig &config, const std::string &imageDir,
                   bool traceSources = false);

} // namespace board_sim
