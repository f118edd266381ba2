/*
 * Turns the image build's files and the LLVM tools' text output into values the image tests can
 * compare. Tool text comes from RunCommand, which the two LLVM wrappers call with a quoted command
 * line; the Readobj parsers then scan such text line by line and keep no state between calls. File
 * readers report a file that cannot be opened as nullopt, and ReadLinkMap passes that on, so the
 * caller decides whether absence matters. Failed commands and absent numeric keys are instead
 * recorded as failures of the running test, which then goes on with whatever value is returned.
 */
#include "image_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

std::string ImageDir() {
  return BOARD_IMAGE_DIR;
}
std::string ImageBuildDir() {
  return BOARD_IMAGE_BUILD_DIR;
}
std::string TestImageDir() {
  return BOARD_TEST_IMAGE_DIR;
}
std::string SourceDir() {
  return BOARD_SOURCE_DIR;
}

// An empty file gives an empty vector, not nullopt; only a failed open gives nullopt.
std::optional<std::vector<uint8_t>> ReadBinaryFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

std::optional<std::string> ReadTextFile(const std::string &path) {
  std::ifstream in(path);
  if (!in) {
    return std::nullopt;
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string &path) {
  struct stat st;
  // A directory also counts as existing, since stat succeeds on it too.
  return stat(path.c_str(), &st) == 0;
}

std::string RunCommand(const std::string &command) {
  std::string output;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return output;
  }
  std::array<char, 4096> buffer;
  size_t n;
  // Reads until fread returns 0. Appending by count keeps zero bytes in the output, which a C
  // string append would cut at.
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    output.append(buffer.data(), n);
  }
  const int status = pclose(pipe);
  // The wait status must be decoded before it is compared: a command killed by a signal has no
  // exit code. Being an EXPECT, this still lets the output gathered so far be returned.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed";
  return output;
}

std::string LlvmReadobj(const std::string &options, const std::string &file) {
  // The options go in unquoted so that the shell splits several of them into separate words; the
  // tool path and the file are each quoted as one word.
  return RunCommand(ShellWord(LLVM_READOBJ) + " " + options + " " + ShellWord(file));
}

std::string LlvmObjdump(const std::string &options, const std::string &file) {
  return RunCommand(ShellWord(LLVM_OBJDUMP) + " " + options + " " + ShellWord(file));
}

std::string ReadobjValue(const std::string &text, const std::string &key) {
  std::istringstream in(text);
  std::string line;
  // The colon belongs to the match, so the key "Address" does not stop at a line starting
  // "AddressOfEntryPoint: ".
  const std::string prefix = key + ": ";
  while (std::getline(in, line)) {
    const size_t start = line.find_first_not_of(' ');
    if (start != std::string::npos && line.compare(start, prefix.size(), prefix) == 0) {
      return line.substr(start + prefix.size());
    }
  }
  return "";
}

namespace {

// For "IMAGE_FILE_MACHINE_AMD64 (0x8664)" the text between the parentheses, "0x8664", is parsed.
// Base 0 lets the prefix choose the radix, so "26" is decimal and "0x1A" is the same number. Text
// without a leading number makes stoull throw.
uint64_t ParseNumber(const std::string &value) {
  // "0x1A", "26", or "NAME (0x1A)".
  const size_t paren = value.rfind('(');
  const std::string number =
      paren == std::string::npos ? value : value.substr(paren + 1, value.find(')') - paren - 1);
  return std::stoull(number, nullptr, 0);
}

} // namespace

uint64_t ReadobjNumber(const std::string &text, const std::string &key) {
  const std::string value = ReadobjValue(text, key);
  if (value.empty()) {
    ADD_FAILURE() << "llvm-readobj output has no " << key;
    return 0;
  }
  return ParseNumber(value);
}

std::vector<ReadobjSection> ReadobjSections(const std::string &sectionsText) {
  std::vector<ReadobjSection> sections;
  std::istringstream in(sectionsText);
  std::string line;
  const std::regex name(R"(^\s*Name: (\S+))");
  const std::regex number(R"(^\s*(VirtualSize|VirtualAddress): (0x[0-9A-Fa-f]+|\d+))");
  const std::regex flags(R"(^\s*Characteristics \[ \((0x[0-9A-Fa-f]+)\))");
  std::smatch m;
  while (std::getline(in, line)) {
    // An opening line starts a new element and later lines fill the last one. Lines before the
    // first section are skipped, because back() on an empty vector is undefined.
    if (line.find("Section {") != std::string::npos) {
      sections.emplace_back();
    } else if (sections.empty()) {
      continue;
    } else if (std::regex_search(line, m, name)) {
      sections.back().Name = m[1];
    } else if (std::regex_search(line, m, number)) {
      (m[1] == "VirtualSize" ? sections.back().VirtualSize : sections.back().VirtualAddress) =
          std::stoull(m[2], nullptr, 0);
    } else if (std::regex_search(line, m, flags)) {
      // Tests the executable-memory bit of the section flags, which the tool prints as one number
      // on the line that opens the list.
      sections.back().Execute = (std::stoull(m[1], nullptr, 0) & 0x20000000) != 0;
    }
  }
  return sections;
}

std::vector<ReadobjRelocation> ReadobjBaseRelocations(const std::string &baserelocText) {
  std::vector<ReadobjRelocation> relocations;
  std::istringstream in(baserelocText);
  std::string line;
  const std::regex type(R"(^\s*Type: (\S+))");
  const std::regex address(R"(^\s*Address: (0x[0-9A-Fa-f]+))");
  std::smatch m;
  while (std::getline(in, line)) {
    if (line.find("Entry {") != std::string::npos) {
      relocations.emplace_back();
    } else if (relocations.empty()) {
      continue;
    } else if (std::regex_search(line, m, type)) {
      relocations.back().Type = m[1];
    } else if (std::regex_search(line, m, address)) {
      relocations.back().Address = std::stoull(m[1], nullptr, 16);
    }
  }
  return relocations;
}

std::optional<LinkMap> ReadLinkMap(const std::string &path) {
  const std::optional<std::string> text = ReadTextFile(path);
  if (!text) {
    return std::nullopt;
  }
  LinkMap map;
  std::istringstream in(*text);
  std::string line;
  const std::regex base(R"(Preferred load address is ([0-9A-Fa-f]+))");
  // " 0001:00000000 0000004dH .text                   CODE"
  const std::regex section(R"(^\s*([0-9A-Fa-f]{4}):([0-9A-Fa-f]{8}) ([0-9A-Fa-f]+)H (\S+))");
  // " 0001:0000001c       _FixtureEntryPoint         000000000040023c     object.obj"
  const std::regex symbol(
      R"(^\s*[0-9A-Fa-f]{4}:[0-9A-Fa-f]{8}\s+(\S+)\s+([0-9A-Fa-f]{8,16})\s+(?:f\s+)?(\S*))");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, base)) {
      map.PreferredLoadAddress = std::stoull(m[1], nullptr, 16);
    } else if (std::regex_search(line, m, section)) {
      map.InputSections.push_back(m[4]);
      map.SectionParts.push_back({static_cast<uint32_t>(std::stoul(m[1], nullptr, 16)),
                                  std::stoull(m[2], nullptr, 16), std::stoull(m[3], nullptr, 16),
                                  m[4]});
    } else if (std::regex_search(line, m, symbol)) {
      // A name listed twice keeps its last address. Both maps are overwritten together, so the
      // object always belongs to the address kept.
      map.Symbols[m[1]] = std::stoull(m[2], nullptr, 16);
      map.SymbolObjects[m[1]] = m[3];
    }
  }
  return map;
}

std::optional<uint64_t> MapSymbol(const LinkMap &map, const std::string &name) {
  // The plain name wins if both exist: "FixtureAdd" is looked up first, then "_FixtureAdd".
  for (const std::string &candidate : {name, "_" + name}) {
    if (auto it = map.Symbols.find(candidate); it != map.Symbols.end()) {
      return it->second;
    }
  }
  return std::nullopt;
}
