// Helpers of the image tests: file reading, running the LLVM tools, reading their output and
// the lld-link map.
#pragma once

#include "shell_word.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Folders of the image build (compile definitions from tests/images/CMakeLists.txt).
std::string ImageDir();      // the shipped images
std::string ImageBuildDir(); // link maps, PE32 form of board_pei
std::string TestImageDir();  // the images the tests build: fixtures
std::string SourceDir();

std::optional<std::vector<uint8_t>> ReadBinaryFile(const std::string &path);
std::optional<std::string> ReadTextFile(const std::string &path);
bool FileExists(const std::string &path);

// Runs a command and returns its standard output; fails the calling test when the command
// exits with an error.
std::string RunCommand(const std::string &command);
std::string LlvmReadobj(const std::string &options, const std::string &file);
std::string LlvmObjdump(const std::string &options, const std::string &file);

// First "Key: value" of llvm-readobj output, the value up to the end of the line; empty when
// the key is absent.
std::string ReadobjValue(const std::string &text, const std::string &key);
// The same value as a number (decimal or 0x hexadecimal, possibly followed by a name in
// parentheses, as llvm-readobj writes enumerations such as "IMAGE_FILE_MACHINE_AMD64 (0x8664)").
uint64_t ReadobjNumber(const std::string &text, const std::string &key);

struct ReadobjSection {
  std::string Name;
  uint64_t VirtualAddress = 0;
  uint64_t VirtualSize = 0;
  bool Execute = false;
};
std::vector<ReadobjSection> ReadobjSections(const std::string &sectionsText);

struct ReadobjRelocation {
  std::string Type;
  uint64_t Address = 0;
};
std::vector<ReadobjRelocation> ReadobjBaseRelocations(const std::string &baserelocText);

// One line of the map's section table: the input sections of one name, where they lie in the
// output section (numbered from 1, as the image's section table orders them).
struct LinkMapSectionPart {
  uint32_t Section = 0;
  uint64_t Offset = 0;
  uint64_t Length = 0;
  std::string Name;
};

// Public and static symbols of an lld-link map (name as written, with the leading underscore
// of IA32 C names) with their address (relative virtual address + preferred load address),
// and the input sections listed in the map's section table.
struct LinkMap {
  uint64_t PreferredLoadAddress = 0;
  std::map<std::string, uint64_t> Symbols;
  // The object file each symbol comes from, as the map names it ("gpio_pad_access.cpp.obj").
  std::map<std::string, std::string> SymbolObjects;
  std::vector<std::string> InputSections;
  std::vector<LinkMapSectionPart> SectionParts;
};
std::optional<LinkMap> ReadLinkMap(const std::string &path);
// Address of a C symbol in the map: its plain name or, for IA32, the underscore-decorated one.
std::optional<uint64_t> MapSymbol(const LinkMap &map, const std::string &name);
