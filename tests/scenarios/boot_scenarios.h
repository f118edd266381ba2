// The boot scenarios, written once and run on both backends: a board, the boot steps to take
// on it, and a few facts the record must show (so that two backends that both did nothing
// cannot agree by accident).
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "board_config.h"
#include "boot_session.h"

namespace scenarios {

struct Scenario {
  std::string Name;
  boot::BoardConfig Board;
  std::function<void(boot::BootSession &)> Steps;
  std::vector<std::string> MustShow;         // substrings of the record's text
  bool RunsPei = false;                      // compared once more with the PEI image in RAM
  std::vector<std::string> MustNotShow = {}; // substrings the record must not hold
};

const std::vector<Scenario> &AllScenarios();

// The record of one scenario on one backend.
boot::BootRecord RunScenario(const Scenario &scenario, boot::Backend &backend);

void PrintTo(const Scenario &scenario, std::ostream *os);

} // namespace scenarios
