// The symbol files beside the shipped images (<module>.debug) describe exactly the shipped
// code: every section of the image, with the same bytes at the same address (image base +
// relative address), the same entry point and the same fixups, and DWARF information that
// the LLVM tools read. Any difference in code or data fails, and the tests below show that the
// comparison sees one.
#include "host_text.h"
#include "image_test_support.h"
#include "pe_image.h"
#include "te_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

namespace {

// An image as the comparison sees it: everything in linked addresses.
struct AddressRange {
  uint64_t Begin = 0;
  uint64_t End = 0;
  bool Contains(uint64_t va) const { return va >= Begin && va < End; }
};

struct ImageSection {
  std::string Name;
  uint64_t Address = 0;
  uint32_t Characteristics = 0;
  std::vector<uint8_t> Bytes; // VirtualSize bytes: the raw data, then zero
};

struct ImageLayout {
  std::vector<ImageSection> Sections;
  uint64_t Entry = 0;
  std::set<uint64_t> Fixups;
  // The debug directory and the records it points to (lld-link's, at the end of the code).
  std::vector<AddressRange> Debug;
  std::vector<std::string> DebugSectionNames; // sections of a symbol file that hold DWARF
};

uint32_t Le32(const std::vector<uint8_t> &b, size_t at) {
  return at + 4 <= b.size() ? b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24
                            : 0;
}

// Section bytes over the virtual size: file bytes at `fileOffset`, the rest zero.
std::vector<uint8_t> SectionBytes(const std::vector<uint8_t> &file, uint64_t fileOffset,
                                  uint32_t rawSize, uint32_t virtualSize) {
  std::vector<uint8_t> bytes(virtualSize, 0);
  const uint64_t n = std::min<uint64_t>(rawSize, virtualSize);
  if (fileOffset + n <= file.size()) {
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(fileOffset), n, bytes.begin());
  }
  return bytes;
}

// Debug directory entries at `dirOffset` (file offset) of `size` bytes; records by address.
std::vector<AddressRange> DebugRanges(const std::vector<uint8_t> &file, uint64_t dirOffset,
                                      uint64_t dirAddress, uint32_t size, uint64_t imageBase) {
  std::vector<AddressRange> ranges;
  if (size == 0) {
    return ranges;
  }
  ranges.push_back({dirAddress, dirAddress + size});
  for (uint32_t at = 0; at + 28 <= size; at += 28) {
    const uint32_t dataSize = Le32(file, dirOffset + at + 16);
    const uint32_t dataRva = Le32(file, dirOffset + at + 20);
    ranges.push_back({imageBase + dataRva, imageBase + dataRva + dataSize});
  }
  return ranges;
}

// Long section names ("/<offset>") live in the COFF string table behind the symbol table.
std::string SectionName(const std::vector<uint8_t> &file, const std::string &name) {
  if (name.empty() || name[0] != '/') {
    return name;
  }
  const uint32_t pe = Le32(file, 0x3C);
  const uint64_t strings = uint64_t{Le32(file, pe + 12)} + 18ull * Le32(file, pe + 16);
  const uint64_t at = strings + std::stoul(name.substr(1));
  std::string full;
  for (uint64_t i = at; i < file.size() && file[i] != 0; ++i) {
    full.push_back(static_cast<char>(file[i]));
  }
  return full;
}

bool ReadPeLayout(const std::vector<uint8_t> &file, ImageLayout &layout, std::string &err) {
  PeImageInfo info;
  if (!ParsePeImage(file, info, err)) {
    return false;
  }
  for (const PeSection &s : info.Sections) {
    const std::string name = SectionName(file, s.Name);
    if (name.rfind(".debug_", 0) == 0) {
      layout.DebugSectionNames.push_back(name);
      continue; // not loaded: nothing of the shipped image
    }
    layout.Sections.push_back(
        {name, info.ImageBase + s.VirtualAddress, s.Characteristics,
         SectionBytes(file, s.PointerToRawData, s.SizeOfRawData, s.VirtualSize)});
  }
  layout.Entry = info.ImageBase + info.AddressOfEntryPoint;
  std::vector<PeBaseRelocation> fixups;
  if (!ReadPeBaseRelocations(file, info, fixups, err)) {
    return false;
  }
  for (const PeBaseRelocation &r : fixups) {
    layout.Fixups.insert(info.ImageBase + r.Rva);
  }
  const PeDataDirectory &debug = info.DataDirectory[kPeDirDebug];
  if (debug.Size != 0) {
    const PeSection *s = FindPeSection(info, debug.VirtualAddress);
    if (s == nullptr) {
      err = "debug directory outside the sections";
      return false;
    }
    layout.Debug = DebugRanges(file, s->PointerToRawData + debug.VirtualAddress - s->VirtualAddress,
                               info.ImageBase + debug.VirtualAddress, debug.Size, info.ImageBase);
  }
  return true;
}

bool ReadTeLayout(const std::vector<uint8_t> &file, ImageLayout &layout, std::string &err) {
  TeImageInfo info;
  if (!ParseTeImage(file, info, err)) {
    return false;
  }
  for (const TeSectionHeader &s : info.Sections) {
    layout.Sections.push_back(
        {s.Name, info.ImageBase + s.VirtualAddress, s.Characteristics,
         SectionBytes(file, s.PointerToRawData - info.Adjust(), s.SizeOfRawData, s.VirtualSize)});
  }
  layout.Entry = info.ImageBase + info.AddressOfEntryPoint;
  std::vector<uint32_t> fixups;
  if (!ReadTeBaseRelocations(file, info, fixups, err)) {
    return false;
  }
  for (uint32_t rva : fixups) {
    layout.Fixups.insert(info.ImageBase + rva);
  }
  layout.Debug =
      DebugRanges(file, info.Debug.VirtualAddress - info.Adjust(),
                  info.ImageBase + info.Debug.VirtualAddress, info.Debug.Size, info.ImageBase);
  return true;
}

using host_text::Hex;

// Every difference between a shipped image and its symbol file, one line each.
std::vector<std::string> CompareWithSymbolFile(const ImageLayout &image,
                                               const ImageLayout &symbols) {
  std::vector<std::string> diffs;
  auto inDebug = [&](uint64_t va) {
    auto in = [va](const std::vector<AddressRange> &rs) {
      return std::any_of(rs.begin(), rs.end(),
                         [va](const AddressRange &r) { return r.Contains(va); });
    };
    return in(image.Debug) || in(symbols.Debug);
  };
  if (image.Entry != symbols.Entry) {
    diffs.push_back("entry point " + Hex(image.Entry) + " in the image, " + Hex(symbols.Entry) +
                    " in the symbol file");
  }
  for (const ImageSection &s : image.Sections) {
    auto it = std::find_if(symbols.Sections.begin(), symbols.Sections.end(),
                           [&](const ImageSection &t) { return t.Name == s.Name; });
    if (it == symbols.Sections.end()) {
      diffs.push_back(s.Name + " missing from the symbol file");
      continue;
    }
    if (it->Address != s.Address) {
      diffs.push_back(s.Name + " at " + Hex(s.Address) + " in the image, " + Hex(it->Address) +
                      " in the symbol file");
      continue;
    }
    if (it->Characteristics != s.Characteristics) {
      diffs.push_back(s.Name + " characteristics differ");
    }
    // The symbol file's section may be longer only by lld-link's debug directory, which it
    // appends (aligned) to the end of the code.
    if (it->Bytes.size() < s.Bytes.size()) {
      diffs.push_back(s.Name + " shorter in the symbol file");
    }
    const size_t aligned = (s.Bytes.size() + 7) / 8 * 8; // padding in front of the directory
    for (size_t i = s.Bytes.size(); i < it->Bytes.size(); ++i) {
      const uint64_t va = s.Address + i;
      if (i >= aligned && !inDebug(va)) {
        diffs.push_back(s.Name + " of the symbol file has more than the debug directory at " +
                        Hex(va));
        break;
      }
    }
    // The relocation directory holds relative addresses: board_pei's symbol file reaches the
    // shipped addresses with a lower image base, so its entries are compared as the linked
    // addresses they fix up (below), not byte for byte.
    if (s.Name == ".reloc") {
      continue;
    }
    const size_t common = std::min(s.Bytes.size(), it->Bytes.size());
    for (size_t i = 0; i < common; ++i) {
      const uint64_t va = s.Address + i;
      if (s.Bytes[i] != it->Bytes[i] && !inDebug(va)) {
        diffs.push_back(s.Name + " differs at " + Hex(va) + ": " + Hex(s.Bytes[i]) +
                        " in the image, " + Hex(it->Bytes[i]) + " in the symbol file");
        break;
      }
    }
  }
  if (symbols.Sections.size() != image.Sections.size()) {
    diffs.push_back("the symbol file has " + std::to_string(symbols.Sections.size()) +
                    " loaded sections, the image " + std::to_string(image.Sections.size()));
  }
  if (image.Fixups != symbols.Fixups) {
    diffs.push_back("base relocations differ");
  }
  // Where the image has a debug directory of its own, it is the symbol file's, at the same place
  // (the records it points to lie apart: the image's names the symbol file, the symbol file's
  // own names no file; image_checks_test compares their GUIDs).
  if (!image.Debug.empty()) {
    if (image.Debug.size() != symbols.Debug.size()) {
      diffs.push_back("debug directories differ");
    } else if (image.Debug[0].Begin != symbols.Debug[0].Begin ||
               image.Debug[0].End != symbols.Debug[0].End) {
      diffs.push_back("debug directory at another address");
    }
  }
  return diffs;
}

struct Module {
  const char *Name;     // image folder: <Name>.debug
  const char *Image;    // shipped file
  const char *Function; // a function of the module and the source file that defines it
  const char *Source;
  const char *Variable; // a module-wide value, or nullptr
};

const Module kModules[] = {
    {"board_dxe", "board_dxe.efi", "BoardReadyToBoot", "dxe/ready_to_boot.cpp", "BoardType"},
    {"board_pei", "board_pei.te", "BoardPeiGpioPolicyNotify", "pei/early_gpio_policy.cpp",
     "mGpioGroupTableH"},
    {"board_smm", "board_smm.efi", "BoardSmmEntryPoint", "smm/board_smm_entry.cpp", nullptr},
};

void PrintTo(const Module &m, std::ostream *os) {
  *os << m.Name;
}

class SymbolFile : public ::testing::TestWithParam<Module> {
protected:
  void SetUp() override {
    ASSERT_TRUE(FileExists(ImagePath())) << ImagePath() << " was not built";
    ASSERT_TRUE(FileExists(SymbolPath())) << SymbolPath() << " was not built";
    image_ = ReadBinaryFile(ImagePath()).value();
    symbols_ = ReadBinaryFile(SymbolPath()).value();
  }
  std::string ImagePath() const { return ImageDir() + "/" + GetParam().Image; }
  std::string SymbolPath() const {
    return ImageDir() + "/" + std::string(GetParam().Name) + ".debug";
  }
  bool IsTe() const { return std::string(GetParam().Image).ends_with(".te"); }
  ImageLayout Read(const std::vector<uint8_t> &file, bool te) {
    ImageLayout layout;
    std::string err;
    EXPECT_TRUE(te ? ReadTeLayout(file, layout, err) : ReadPeLayout(file, layout, err)) << err;
    return layout;
  }
  std::vector<uint8_t> image_;
  std::vector<uint8_t> symbols_;
};

TEST_P(SymbolFile, HoldsTheShippedSectionsByteForByteAtTheirAddresses) {
  const ImageLayout image = Read(image_, IsTe());
  const ImageLayout symbols = Read(symbols_, false);
  ASSERT_FALSE(image.Sections.empty());
  const std::vector<std::string> diffs = CompareWithSymbolFile(image, symbols);
  EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
  for (const char *name : {".debug_info", ".debug_line", ".debug_abbrev", ".debug_str"}) {
    EXPECT_NE(std::find(symbols.DebugSectionNames.begin(), symbols.DebugSectionNames.end(), name),
              symbols.DebugSectionNames.end())
        << SymbolPath() << " has no " << name;
  }
}

// The comparison finds a difference wherever it is: in the code, the data, the layout, the entry
// point or the fixups.
TEST_P(SymbolFile, AnyDifferenceInCodeOrDataIsReported) {
  const ImageLayout image = Read(image_, IsTe());
  const ImageLayout symbols = Read(symbols_, false);
  auto section = [](ImageLayout &l, const char *name) -> ImageSection & {
    return *std::find_if(l.Sections.begin(), l.Sections.end(),
                         [&](const ImageSection &s) { return s.Name == name; });
  };
  const std::vector<std::pair<const char *, std::function<void(ImageLayout &)>>> changes = {
      {"first code byte", [&](ImageLayout &l) { section(l, ".text").Bytes[0] ^= 1; }},
      {"middle code byte",
       [&](ImageLayout &l) { section(l, ".text").Bytes[image.Sections[0].Bytes.size() / 2] ^= 1; }},
      {"data byte", [&](ImageLayout &l) { section(l, ".data").Bytes.back() ^= 0x80; }},
      {"data moved", [&](ImageLayout &l) { section(l, ".data").Address += 0x40; }},
      {"entry point", [&](ImageLayout &l) { l.Entry += 1; }},
      {"a fixup fewer", [&](ImageLayout &l) { l.Fixups.erase(l.Fixups.begin()); }},
      {"section missing", [&](ImageLayout &l) { l.Sections.pop_back(); }},
  };
  for (const auto &[what, change] : changes) {
    ImageLayout changed = symbols;
    change(changed);
    EXPECT_FALSE(CompareWithSymbolFile(image, changed).empty()) << what << " not noticed";
  }
}

// Another build's symbol file is refused: one code byte changed in the file itself.
TEST_P(SymbolFile, ASymbolFileOfOtherCodeIsRefused) {
  std::vector<uint8_t> other = symbols_;
  PeImageInfo info;
  std::string err;
  ASSERT_TRUE(ParsePeImage(other, info, err)) << err;
  const PeSection &text = info.Sections.at(0);
  ASSERT_EQ(text.Name, ".text");
  other[text.PointerToRawData + text.VirtualSize / 2] ^= 0xFF;
  const std::vector<std::string> diffs =
      CompareWithSymbolFile(Read(image_, IsTe()), Read(other, false));
  ASSERT_EQ(diffs.size(), 1u) << ::testing::PrintToString(diffs);
  EXPECT_NE(diffs[0].find(".text differs at " +
                          Hex(info.ImageBase + text.VirtualAddress + text.VirtualSize / 2)),
            std::string::npos)
      << diffs[0];
}

// LLVM's tools read the DWARF information: a function's address (from the shipped image's
// link map) gives its name and its source file, and a module-wide value is described.
TEST_P(SymbolFile, LlvmToolsNameFunctionsSourcesAndValues) {
  const Module &m = GetParam();
  const std::optional<LinkMap> map = ReadLinkMap(ImageBuildDir() + "/" + m.Name + ".map");
  ASSERT_TRUE(map.has_value());
  const std::optional<uint64_t> address = MapSymbol(*map, m.Function);
  ASSERT_TRUE(address.has_value()) << m.Function;
  const std::string out = RunCommand(ShellWord(LLVM_SYMBOLIZER) +
                                     " --obj=" + ShellWord(SymbolPath()) + " " + Hex(*address));
  EXPECT_EQ(out.rfind(std::string(m.Function) + "\n", 0), 0u) << out;
  // Sources are named relative to the source root (compilation folder "."), so that builds
  // in other folders write the same bytes.
  EXPECT_NE(out.find("\n./" + std::string(m.Source) + ":"), std::string::npos) << out;
  EXPECT_EQ(out.find(SourceDir()), std::string::npos) << out;
  if (m.Variable != nullptr) {
    const std::string dump = RunCommand(ShellWord(LLVM_DWARFDUMP) + " --name=" + m.Variable + " " +
                                        ShellWord(SymbolPath()));
    EXPECT_NE(dump.find("DW_TAG_variable"), std::string::npos) << dump;
    EXPECT_NE(dump.find("DW_AT_location"), std::string::npos) << dump;
  }
}

// gdb reads the files: a function's first line and a module-wide value lie at the addresses
// the shipped image's link map gives them.
TEST_P(SymbolFile, GdbFindsFunctionsAndValuesAtTheShippedAddresses) {
  const Module &m = GetParam();
  const std::optional<LinkMap> map = ReadLinkMap(ImageBuildDir() + "/" + m.Name + ".map");
  ASSERT_TRUE(map.has_value());
  // Run from another folder, told where the sources are (as the gdb extension tells it): the
  // function's source is listed from the checkout.
  // gdb splits the folder list of `directory` at white space outside double quotes.
  std::string command = "cd / && " + ShellWord(GDB) + " -batch -nx -ex " +
                        ShellWord("directory \"" + SourceDir() + "\"") + " -ex 'info line " +
                        m.Function + "' -ex 'list " + m.Function + "'";
  if (m.Variable != nullptr) {
    command += std::string(" -ex 'info address ") + m.Variable + "'";
  }
  const std::string out = RunCommand(command + " " + ShellWord(SymbolPath()) + " 2>&1");
  auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    return text;
  };
  EXPECT_NE(out.find(std::string(" EFIAPI ") + m.Function + "("), std::string::npos) << out;
  EXPECT_NE(out.find(" of \"" + std::string(m.Source) + "\" starts at address " +
                     lower(Hex(MapSymbol(*map, m.Function).value()))),
            std::string::npos)
      << out;
  if (m.Variable != nullptr) {
    EXPECT_NE(out.find("Symbol \"" + std::string(m.Variable) + "\" is static storage at address " +
                       lower(Hex(MapSymbol(*map, m.Variable).value())) + "."),
              std::string::npos)
        << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Modules, SymbolFile, ::testing::ValuesIn(kModules),
                         [](const auto &info) { return std::string(info.param.Name); });

} // namespace
