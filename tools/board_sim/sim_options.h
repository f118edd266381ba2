// Command line of board-sim: the board and firmware to boot on (starting from the built-in
// default board), the image folder, and the form of the report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board_config.h"
#include "host_result.h"
#include "sim_inputs.h"

namespace board_sim {

// Files named by options are read up to this size; a larger one is a bad command line.
inline constexpr uint64_t kMaxInputFile = uint64_t{16} << 20;

struct SimOptions {
  boot::BoardConfig Board;
  std::string ImageDir;
  bool Trace = false; // add the ordered hardware access log
  bool Json = false;
  bool Help = false;
  InputFiles Inputs;        // --board, --vars, --vars-out, --export-inputs and what the inputs gave
  bool SetupEdited = false; // --setup changed bytes of Setup
  bool Version = false;
};

// `args` without the program name: the options, or a fault whose message names the problem in
// one line. Files named by options are read here, so that a command line that parses is one
// that can run.
host_result::Result<SimOptions> ParseOptions(const std::vector<std::string> &args,
                                             const std::string &defaultImageDir);

std::string HelpText();

} // namespace board_sim
