// The command line of fwimage: refusals, arguments, numbers and GUIDs given as options, and
// whole-file reads and writes.
#pragma once

#include "flash_image.h"
#include "guid.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fwimage {

constexpr int kExitBadInput = 2;
constexpr int kExitFaultFound = 1;

// A fault in the input or the command line: one line on stderr, exit status 2, nothing written.
struct BadInput {
  std::string Message;
};

[[noreturn]] void Bad(const std::string &message);

struct Arguments {
  std::vector<std::string> Positional;
  std::map<std::string, std::string> Options;
  std::map<std::string, bool> Flags;
  // --decoded-budget: bytes that one image's decoded data and listing may take (set by Parse).
  uint64_t DecodedBudget = kDefaultDecodedBudget;

  bool Has(const std::string &o) const { return Options.count(o) != 0; }
  bool Flag(const std::string &o) const { return Flags.count(o) != 0; }
  std::string Get(const std::string &o) const;
};

// The arguments after the command's words (argv[first] on): options from `valued` take a
// value, those from `flags` do not; anything else starting with "--" is refused.
Arguments Parse(int argc, char **argv, int first, const std::vector<std::string> &valued,
                const std::vector<std::string> &flags);

// A number in decimal, or hexadecimal with 0x; refused (not cut) when it is above `max`.
uint64_t ParseNumber(const std::string &option, const std::string &text, uint64_t max = UINT64_MAX);

Guid ParseGuidArgument(const std::string &option, const std::string &text);

std::vector<uint8_t> ReadFile(const std::string &path);
// Written whole or not at all through a new temporary file in the output's folder (see
// output.cpp for what OUT may name: a regular file, keeping its mode, a new name, or a
// symlink, whose target is replaced).
void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes);

} // namespace fwimage
