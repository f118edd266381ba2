// Checks of the shipped images as a firmware loader and an integrator see them. The PE images
// are read with llvm-readobj and llvm-objdump, the TE image with our TE reader (checked
// against the PE32 it was converted from), symbols with the link map. An image whose module
// has no source list yet is skipped.
#include "debug_record.h"
#include "image_test_support.h"
#include "host_text.h"
#include "pe_image.h"
#include "sha256.h"
#include "te_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>

namespace {

struct ShippedImage {
  const char *File;     // in the image folder
  const char *Module;   // module folder; the image exists once <Module>/sources.cmake does
  const char *LinkedPe; // the image as lld-link wrote it, in the image build folder
  uint16_t Machine;
  bool Te;
  const char *Entry;
  // What the module is to its firmware and to the other modules, under the names its
  // interfaces give them: the entry point, the functions it installs or registers, the
  // functions and module-wide values of its own interface, and the PCH library operations it
  // calls. Helpers behind these are the module's own business and are not named here.
  std::vector<std::string> Interface;
  // The source folders whose code the image holds: its module's and, for the two modules that
  // link it, the PCH library's. Code of any other module folder must not be linked in.
  std::vector<std::string> CodeFrom;
  // The image names its symbol file in a CodeView record; otherwise it has no debug directory.
  bool CodeViewRecord = false;
};

// The source folders of the product, each a module or the library.
const char *const kModuleFolders[] = {"pch", "dxe", "pei", "smm"};

const ShippedImage kImages[] = {
    {"board_dxe.efi",
     "dxe",
     nullptr,
     0x8664,
     false,
     "BoardDxeEntryPoint",
     {"BoardDxeEntryPoint", "IdentifyBoard", "GetBoardInfoProtocol", "PatchDefaultsForPanelBoard",
      "PatchDefaultsForStandardBoard", "AsciiCompareNoCase", "BoardReadyToBoot",
      "GetOnboardLanMacAddresses", "ReadLanMacAddress", "BoardHookReturnFalse",
      "BoardHookReturnZero", "BoardType", "BoardRevision", "GpioWritePadConfig",
      "GpioAccessPadDw0"},
     {"dxe", "pch"},
     false},
    {"board_pei.te",
     "pei",
     "board_pei.efi",
     0x014C,
     true,
     "BoardPeiEntryPoint",
     {"BoardPeiEntryPoint", "BoardPeiGpioPolicyNotify", "BoardPeiHookGetBytes",
      "BoardPeiHookReturnFalse", "GpioReadPadConfig", "GpioWritePadConfig", "GpioAccessTxState"},
     {"pei", "pch"},
     true},
    {"board_smm.efi",
     "smm",
     nullptr,
     0x8664,
     false,
     "BoardSmmEntryPoint",
     {"BoardSmmEntryPoint", "BoardSmmRegisterCallbacks", "BoardSmiCallback"},
     {"smm"},
     true},
};

void PrintTo(const ShippedImage &image, std::ostream *os) {
  *os << image.File;
}

class ShippedImageCheck : public ::testing::TestWithParam<ShippedImage> {
protected:
  void SetUp() override {
    const ShippedImage &image = GetParam();
    if (!FileExists(SourceDir() + "/" + image.Module + "/sources.cmake")) {
      GTEST_SKIP() << image.Module << "/ has no sources yet";
    }
    ASSERT_TRUE(FileExists(ImagePath())) << ImagePath() << " was not built";
    ASSERT_TRUE(FileExists(LinkedPePath())) << LinkedPePath() << " was not built";
  }
  std::string ImagePath() const { return ImageDir() + "/" + GetParam().File; }
  // The PE image that the checks read with the LLVM tools: the shipped file itself, or the
  // PE32 that the TE image was converted from.
  std::string LinkedPePath() const {
    return GetParam().LinkedPe ? ImageBuildDir() + "/" + GetParam().LinkedPe : ImagePath();
  }
  std::string MapPath() const {
    const std::string file = GetParam().File;
    return ImageBuildDir() + "/" + file.substr(0, file.find('.')) + ".map";
  }
};

TEST_P(ShippedImageCheck, HeadersAreThoseOfAnEfiBootServiceDriver) {
  const ShippedImage &image = GetParam();
  const std::string headers = LlvmReadobj("--file-headers", LinkedPePath());
  EXPECT_EQ(ReadobjNumber(headers, "Machine"), image.Machine);
  EXPECT_EQ(ReadobjNumber(headers, "Magic"), image.Machine == 0x8664 ? 0x20Bu : 0x10Bu);
  EXPECT_EQ(ReadobjNumber(headers, "Subsystem"), 11u);
  // The file header's characteristics come first in the output.
  std::smatch flags;
  ASSERT_TRUE(
      std::regex_search(headers, flags, std::regex(R"(Characteristics \[ \((0x[0-9A-F]+)\))")));
  EXPECT_EQ(std::stoul(flags[1], nullptr, 16) & 0x0001, 0u) << "relocations stripped";
  if (!image.Te) {
    // The DOS header alone, without a DOS program: the PE headers start at offset 64.
    const std::vector<uint8_t> pe = ReadBinaryFile(ImagePath()).value();
    ASSERT_GE(pe.size(), 68u);
    EXPECT_EQ(pe[0x3C] | pe[0x3D] << 8 | pe[0x3E] << 16 | pe[0x3F] << 24, 64);
  }
  if (image.Te) {
    const std::vector<uint8_t> te = ReadBinaryFile(ImagePath()).value();
    TeImageInfo info;
    std::string err;
    ASSERT_TRUE(ParseTeImage(te, info, err)) << err;
    EXPECT_EQ(info.Machine, image.Machine);
    EXPECT_EQ(info.Subsystem, 11);
    // Every field and the image body against the PE32 that was linked.
    EXPECT_TRUE(CheckTeAgainstPe(te, ReadBinaryFile(LinkedPePath()).value(), err)) << err;
  }
}

TEST_P(ShippedImageCheck, EntryPointIsTheModuleEntryInsideExecutableCode) {
  const ShippedImage &image = GetParam();
  const uint64_t entry =
      ReadobjNumber(LlvmReadobj("--file-headers", LinkedPePath()), "AddressOfEntryPoint");
  bool inExecutable = false;
  for (const ReadobjSection &s : ReadobjSections(LlvmReadobj("--sections", LinkedPePath()))) {
    if (entry >= s.VirtualAddress && entry < s.VirtualAddress + s.VirtualSize) {
      inExecutable = s.Execute;
    }
  }
  EXPECT_TRUE(inExecutable) << "entry point 0x" << std::hex << entry;

  const std::optional<LinkMap> map = ReadLinkMap(MapPath());
  ASSERT_TRUE(map.has_value()) << MapPath();
  const std::optional<uint64_t> symbol = MapSymbol(*map, image.Entry);
  ASSERT_TRUE(symbol.has_value()) << image.Entry << " not in the map";
  EXPECT_EQ(*symbol - map->PreferredLoadAddress, entry) << "entry point is not " << image.Entry;

  if (image.Te) {
    // Executed in place at some flash address, the TE image enters at the same code.
    const std::vector<uint8_t> te = ReadBinaryFile(ImagePath()).value();
    TeImageInfo info;
    std::string err;
    ASSERT_TRUE(ParseTeImage(te, info, err)) << err;
    std::vector<uint8_t> mapped;
    uint32_t teEntry = 0;
    const uint32_t flash = 0xFFF80040;
    ASSERT_TRUE(LoadTeImage(te, flash, mapped, err, &teEntry)) << err;
    EXPECT_EQ(teEntry, flash - info.Adjust() + entry);
  }
}

TEST_P(ShippedImageCheck, RelocationDirectoryIsValid) {
  const ShippedImage &image = GetParam();
  const std::string headers = LlvmReadobj("--file-headers", LinkedPePath());
  const uint64_t dirRva = ReadobjNumber(headers, "BaseRelocationTableRVA");
  const uint64_t dirSize = ReadobjNumber(headers, "BaseRelocationTableSize");
  ASSERT_NE(dirSize, 0u) << "no base relocations: the image could not be moved";
  const std::vector<ReadobjSection> sections =
      ReadobjSections(LlvmReadobj("--sections", LinkedPePath()));
  auto sectionOf = [&](uint64_t rva) -> const ReadobjSection * {
    for (const ReadobjSection &s : sections) {
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.VirtualSize) {
        return &s;
      }
    }
    return nullptr;
  };
  const ReadobjSection *relocSection = sectionOf(dirRva);
  ASSERT_NE(relocSection, nullptr);
  EXPECT_EQ(relocSection->Name, ".reloc");
  EXPECT_LE(dirRva + dirSize, relocSection->VirtualAddress + relocSection->VirtualSize);

  // Each fixup sits in a section and holds an address inside the image.
  const std::vector<uint8_t> pe = ReadBinaryFile(LinkedPePath()).value();
  PeImageInfo info;
  std::string err;
  ASSERT_TRUE(ParsePeImage(pe, info, err)) << err;
  std::vector<uint8_t> mapped;
  ASSERT_TRUE(LoadPeImage(pe, info.ImageBase, mapped, err)) << err;
  const bool x64 = image.Machine == 0x8664;
  size_t fixups = 0;
  for (const ReadobjRelocation &r :
       ReadobjBaseRelocations(LlvmReadobj("--coff-basereloc", LinkedPePath()))) {
    if (r.Type == "ABSOLUTE") {
      continue;
    }
    ++fixups;
    EXPECT_EQ(r.Type, x64 ? "DIR64" : "HIGHLOW");
    ASSERT_NE(sectionOf(r.Address), nullptr) << std::hex << r.Address;
    uint64_t target = 0;
    for (int i = x64 ? 7 : 3; i >= 0; --i) {
      target = (target << 8) | mapped[r.Address + i];
    }
    EXPECT_LT(target - info.ImageBase, info.SizeOfImage)
        << "fixup at 0x" << std::hex << r.Address << " holds 0x" << target;
  }
  EXPECT_GT(fixups, 0u);
  if (image.Te) {
    const std::vector<uint8_t> te = ReadBinaryFile(ImagePath()).value();
    TeImageInfo teInfo;
    std::vector<uint32_t> teFixups;
    ASSERT_TRUE(ParseTeImage(te, teInfo, err)) << err;
    ASSERT_TRUE(ReadTeBaseRelocations(te, teInfo, teFixups, err)) << err;
    EXPECT_EQ(teFixups.size(), fixups);
  }
}

TEST_P(ShippedImageCheck, NeedsNoLoaderFeatureThatFirmwareLacks) {
  const std::string headers = LlvmReadobj("--file-headers", LinkedPePath());
  for (const char *directory : {"ExportTableSize", "ImportTableSize", "ExceptionTableSize",
                                "TLSTableSize", "LoadConfigTableSize", "BoundImportSize", "IATSize",
                                "DelayImportDescriptorSize", "CLRRuntimeHeaderSize"}) {
    EXPECT_EQ(ReadobjNumber(headers, directory), 0u) << directory;
  }
  // No static constructors, thread-local data, imports or unwind tables linked in.
  const std::regex runtimeSection(R"(^\.(CRT|tls|idata|didat|ctors|dtors|init_array|pdata|xdata))");
  const std::optional<LinkMap> map = ReadLinkMap(MapPath());
  ASSERT_TRUE(map.has_value()) << MapPath();
  for (const std::string &section : map->InputSections) {
    EXPECT_FALSE(std::regex_search(section, runtimeSection)) << section;
  }
  for (const ReadobjSection &s : ReadobjSections(LlvmReadobj("--sections", LinkedPePath()))) {
    EXPECT_FALSE(std::regex_search(s.Name, runtimeSection)) << s.Name;
  }
}

// The link map holds the module's interface, and code of its own folders only: a module never
// links another module's code (and board_smm no PCH library). Each linked symbol is placed by
// the object it comes from, <source>.cpp.obj, in the source folder that holds <source>.cpp.
TEST_P(ShippedImageCheck, LinkMapHoldsTheModuleInterfaceAndNoCodeOfAnotherModule) {
  const ShippedImage &image = GetParam();
  const std::optional<LinkMap> map = ReadLinkMap(MapPath());
  ASSERT_TRUE(map.has_value()) << MapPath();
  for (const std::string &name : image.Interface) {
    EXPECT_TRUE(MapSymbol(*map, name).has_value()) << name << " not in " << MapPath();
  }
  std::map<std::string, std::string> folderOfObject;
  for (const char *folder : kModuleFolders) {
    for (const auto &entry : std::filesystem::directory_iterator(SourceDir() + "/" + folder)) {
      if (entry.path().extension() == ".cpp") {
        folderOfObject[entry.path().filename().string() + ".obj"] = folder;
      }
    }
  }
  std::set<std::string> foldersLinked;
  for (const auto &[symbol, object] : map->SymbolObjects) {
    const auto folder = folderOfObject.find(object);
    if (folder == folderOfObject.end()) {
      continue; // the images' runtime support and CodeView record, linker-made symbols
    }
    foldersLinked.insert(folder->second);
    EXPECT_NE(std::find(image.CodeFrom.begin(), image.CodeFrom.end(), folder->second),
              image.CodeFrom.end())
        << symbol << " from " << folder->second << "/" << object << ": code of another module";
  }
  // Each folder the image is made of shows in the map (the check above reads real objects).
  for (const std::string &folder : image.CodeFrom) {
    EXPECT_TRUE(foldersLinked.contains(folder)) << "no code of " << folder << "/ in " << MapPath();
  }
}

TEST_P(ShippedImageCheck, CodeUsesGeneralPurposeRegistersOnly) {
  // Only the code is disassembled: the read-only data that shares its section would decode
  // as arbitrary instructions. The link map tells where the code input sections lie.
  const std::optional<LinkMap> map = ReadLinkMap(MapPath());
  ASSERT_TRUE(map.has_value()) << MapPath();
  const std::vector<ReadobjSection> sections =
      ReadobjSections(LlvmReadobj("--sections", LinkedPePath()));
  std::string code;
  for (const LinkMapSectionPart &part : map->SectionParts) {
    if (part.Name != ".text" || part.Length == 0) {
      continue;
    }
    ASSERT_GE(part.Section, 1u);
    ASSERT_LE(part.Section, sections.size());
    const uint64_t start =
        map->PreferredLoadAddress + sections[part.Section - 1].VirtualAddress + part.Offset;
    code += LlvmObjdump("-d --no-show-raw-insn --start-address=" + std::to_string(start) +
                            " --stop-address=" + std::to_string(start + part.Length),
                        LinkedPePath());
  }
  ASSERT_NE(code.find("ret"), std::string::npos) << "no code disassembled";
  // SSE/AVX and MMX registers, the x87 stack, and x87 instructions.
  const std::regex forbidden(
      R"(%[xyz]mm\d|%mm\d|%st\b|\tf(ld|st|stp|ild|ist|istp|add|sub|mul|div|xch|ldcw|n?stcw|n?init|com|ucom)\w*\s)");
  std::smatch m;
  EXPECT_FALSE(std::regex_search(code, m, forbidden)) << "found: " << m.str();
}

TEST_P(ShippedImageCheck, SizeReportListsTheImageWithItsSize) {
  const std::optional<std::string> report = ReadTextFile(ImageDir() + "/size-report.txt");
  ASSERT_TRUE(report.has_value());
  const size_t bytes = ReadBinaryFile(ImagePath()).value().size();
  const std::regex line(std::string("\n") + GetParam().File + R"( +\S+ +(\d+))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*report, m, line)) << *report;
  EXPECT_EQ(std::stoull(m[1]), bytes);
}

// The budget is the size the image has reached: a change that makes the image larger fails
// here, also when the build itself still succeeds.
TEST_P(ShippedImageCheck, ImageFitsItsFlashBudget) {
  const std::optional<std::string> report = ReadTextFile(ImageDir() + "/size-report.txt");
  ASSERT_TRUE(report.has_value());
  const std::regex line(std::string("\n") + GetParam().File + R"( +\S+ +\d+ +budget (\d+):)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*report, m, line)) << "no budget for the image in\n" << *report;
  const size_t bytes = ReadBinaryFile(ImagePath()).value().size();
  EXPECT_LE(bytes, std::stoull(m[1])) << GetParam().File << " is over its budget";
}

// A firmware loader or debugger that names a module's symbol file follows the debug directory:
// each image has one entry, a CodeView record naming its symbol file, with a GUID derived from
// the image's bytes (the PE32 form of the TE image gives the same), and its symbol file carries
// the same record; or the image has no debug directory and its symbol file none either.
TEST_P(ShippedImageCheck, DebugDirectoryIsOneCodeViewRecordNamingTheSymbolFileOrNone) {
  const std::string file = GetParam().File;
  const std::string module = file.substr(0, file.find('.'));
  const std::vector<uint8_t> image = ReadBinaryFile(ImagePath()).value();
  const std::vector<uint8_t> symbols = ReadBinaryFile(ImageDir() + "/" + module + ".debug").value();
  std::optional<CodeViewRecord> record, symbolRecord;
  std::string err;
  ASSERT_TRUE(ReadDebugRecord(image, record, err)) << err;
  ASSERT_TRUE(ReadDebugRecord(symbols, symbolRecord, err)) << err;
  // The symbol file's own record names no file (symbolizers then read its DWARF) and carries
  // the image's GUID and age.
  ASSERT_TRUE(symbolRecord.has_value());
  EXPECT_EQ(symbolRecord->Name, "");
  if (!GetParam().CodeViewRecord) {
    EXPECT_FALSE(record.has_value()) << DebugRecordText(*record);
    EXPECT_EQ(symbolRecord->Signature, DerivedDebugGuid(image, nullptr));
    EXPECT_EQ(symbolRecord->Age, 1u);
    return;
  }
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Name, module + ".debug");
  EXPECT_EQ(record->Age, 1u);
  EXPECT_EQ(record->Signature, DerivedDebugGuid(image, &*record));
  const std::vector<uint8_t> linked = ReadBinaryFile(LinkedPePath()).value();
  std::optional<CodeViewRecord> linkedRecord;
  ASSERT_TRUE(ReadDebugRecord(linked, linkedRecord, err)) << err;
  ASSERT_TRUE(linkedRecord.has_value());
  EXPECT_EQ(DerivedDebugGuid(linked, &*linkedRecord), record->Signature);
  EXPECT_EQ(symbolRecord->Signature, record->Signature);
  EXPECT_EQ(symbolRecord->Age, record->Age);
}

// The reader refuses what is not a well-formed record, and the GUID follows every byte.
TEST(DebugRecord, PlaceholdersAndDamageAreRefusedAndTheGuidFollowsTheCode) {
  const std::vector<uint8_t> pe = ReadBinaryFile(ImageBuildDir() + "/board_pei.efi").value();
  std::optional<CodeViewRecord> record;
  std::string err;
  ASSERT_TRUE(ReadDebugRecord(pe, record, err)) << err;
  ASSERT_TRUE(record.has_value());
  const uint32_t at = record->Offset;
  struct Case {
    const char *Name;
    std::function<void(std::vector<uint8_t> &)> Damage;
    const char *Error;
  };
  const Case cases[] = {
      {"placeholder fill", [&](std::vector<uint8_t> &b) { std::fill_n(b.begin() + at, 24, 0xCC); },
       "RSDS"},
      {"name without its NUL", [&](std::vector<uint8_t> &b) { b[at + record->Size - 1] = 'x'; },
       "NUL"},
      {"name not printable", [&](std::vector<uint8_t> &b) { b[at + 24] = 0x01; }, "printable"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> damaged = pe;
    c.Damage(damaged);
    std::optional<CodeViewRecord> r;
    EXPECT_FALSE(ReadDebugRecord(damaged, r, err)) << c.Name;
    EXPECT_NE(err.find(c.Error), std::string::npos) << c.Name << ": " << err;
  }
  // One code byte changed: another GUID.
  PeImageInfo info;
  ASSERT_TRUE(ParsePeImage(pe, info, err)) << err;
  std::vector<uint8_t> changed = pe;
  changed[info.Sections[0].PointerToRawData] ^= 1;
  EXPECT_EQ(DerivedDebugGuid(pe, &*record), record->Signature);
  EXPECT_NE(DerivedDebugGuid(changed, &*record), record->Signature);
}

// The hash behind the GUIDs, on the standard's test vectors (the last one spans two blocks).
TEST(DebugRecord, Sha256GivesTheStandardDigests) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto &[text, expected] : vectors) {
    const auto digest = Sha256(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
    std::string hex;
    for (uint8_t b : digest) {
      hex += host_text::HexDigits(b, 2, true);
    }
    EXPECT_EQ(hex, expected) << '"' << text << '"';
  }
}

INSTANTIATE_TEST_SUITE_P(Shipped, ShippedImageCheck, ::testing::ValuesIn(kImages),
                         [](const ::testing::TestParamInfo<ShippedImage> &info) {
                           const std::string file = info.param.File;
                           return file.substr(0, file.find('.'));
                         });

} // namespace
