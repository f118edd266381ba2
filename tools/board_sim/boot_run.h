// Runs one complete boot of the shipped images on a described board and reports what they did.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "board_config.h"
#include "boot_report.h"
#include "boot_world.h"
#include "host_result.h"

namespace board_sim {

// Success when the three images can be read from `imageDir`; otherwise the problem.
host_result::Status CheckImages(const std::string &imageDir);

// Success when every fault of `config` names a service the fake firmware has; otherwise the
// problem.
host_result::Status CheckFaults(const boot::BoardConfig &config);

// A call into an image that runs more instructions than this is taken for a runaway loop and
// stops the boot. The modules walk the stored variables in time linear in their size (the
// stored-defaults image record by record, a few hundred instructions per record of 13 bytes or
// more), so the limit grows with the bytes of the variables the board is given.
inline constexpr uint64_t kBaseInstructionLimit = 20'000'000;
inline constexpr uint64_t kInstructionsPerVariableByte = 64;
uint64_t InstructionLimit(const boot::BoardConfig &config);

// The early GPIO policy runs at most this often: once, and again after each reset it asks for.
inline constexpr unsigned kMaxPolicyRuns = 3;

// PEI entry; the trigger PPI (the early GPIO policy, run again after each reset it requests);
// the hook PPI's entries; DXE entry; the hook protocol's entries; ready to boot; SMM entry; the
// four SMM events. `traceSources`: name the source of each access in the trace (symbol files).
// `afterBoot`, when given, is called with the world as the boot left it, before the report is
// returned (board-sim writes --vars-out from it).
BootReport RunBoot(const boot::BoardConfig &config, const std::string &imageDir,
                   bool traceSources = false,
                   const std::function<void(boot::World &)> &afterBoot = {});

} // namespace board_sim
