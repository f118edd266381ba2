// board-sim's inputs from files and outputs to files: the firmware's variable store (--vars),
// the store after the boot with the modules' writes applied (--vars-out), the inputs as files
// to start from (--export-inputs), and the checks of a stored-defaults image (--std-defaults)
// whose findings become warnings of the report.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "board_config.h"
#include "host_result.h"
#include "variable_store.h"

namespace board_sim {

struct InputFiles {
  std::string BoardName = "built-in";
  std::string VarsPath;
  std::vector<uint8_t> VarsFile; // the store as read (empty without --vars)
  // The store's variables went to the modules (a whole store of the right format). False for
  // a damaged or foreign store: the modules then see none of its variables.
  bool VarsUsable = false;
  std::string VarsOutPath;
  std::string ExportDir;
  // Where each variable the modules read came from, by name ("built-in", "--vars FILE", ...).
  std::map<std::u16string, std::string> Sources;
  std::vector<std::string> Warnings; // what did not parse, naming the input and the place
};

// A file named by an option, read whole: a fault with the system's reason when it cannot be
// read, a limit when it holds more than `cap` bytes (a device or FIFO that never ends is read
// only up to one chunk past the cap).
host_result::Result<std::vector<uint8_t>> ReadInputFile(const std::string &path, uint64_t cap);

// --vars FILE: reads the store. A file that cannot be read, or is no firmware volume at all,
// is refused (the problem is returned). A store of another format or with damage is accepted:
// the modules see none of its variables, and a warning says why. Otherwise the board's
// variables become the store's live ones.
host_result::Status LoadVarsStore(const std::string &path, boot::BoardConfig &board,
                                  InputFiles &in);

// Warnings about a stored-defaults image that the modules' walk would not read in full.
std::vector<std::string> CheckStdDefaults(const std::vector<UINT8> &image,
                                          const std::string &input);

// The lines of the report's "Inputs" section.
std::vector<std::string> InputsUsed(const boot::BoardConfig &board, const InputFiles &in);

// --export-inputs DIR: one file per variable of `board` (NAME.bin), variables.fd (one store
// holding them all) and inputs.txt (name, GUID, attributes, size of each). Returns the files'
// names, or the problem.
host_result::Result<std::vector<std::string>> ExportInputs(const boot::BoardConfig &board,
                                                           const std::string &dir);

// Lines of the report's "Variables read" section, from the store's calls: each read's name,
// the size asked for and returned, and the status.
struct VariableReadLine {
  std::string Name;
  uint64_t SizeAsked = 0;
  uint64_t SizeReturned = 0;
  std::string Status;
};
std::vector<VariableReadLine> VariablesRead(const VariableStore &store);

// --vars-out FILE: the input store (or, without --vars, a fresh store holding the board's
// variables as they were before the boot) with every successful SetVariable of the boot
// applied the way the firmware applies it: a write of the data and attributes the variable
// already holds changes nothing; any other appends a new record and marks the old one
// deleted. Written to a temporary file beside FILE and renamed onto it, so FILE (the input
// too) is replaced whole or not at all. Returns what was written, in one line, or the problem.
host_result::Result<std::string> WriteVarsOut(const InputFiles &in, const boot::BoardConfig &before,
                                              const VariableStore &after);

} // namespace board_sim
