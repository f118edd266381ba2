// The modules' FFS files, the dependency expressions, the LZMA sections and the volume
// builder, read back by our own reader and by Debian's UEFIExtract; and the image tool's
// answer to faulty input.
#include "depex.h"
#include "ffs.h"
#include "firmware_volume.h"
#include "flash_image.h"
#include "flash_survey.h"
#include "flash_test_support.h"
#include "image_rebase.h"
#include "image_test_support.h"
#include "lzma_section.h"
#include "module_file.h"
#include "pe_image.h"
#include "te_image.h"

#include "board_interfaces.h"
#include "board_version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {

// Reads and parses the module description anew on each call. A read or parse failure is only
// recorded, and the result then holds whatever was parsed, so callers must look up what they need
// with an ASSERT before using it.
ModuleFiles Description() {
  ModuleFiles files;
  std::string err;
  const auto text = ReadTextFile(ModuleFilesPath());
  EXPECT_TRUE(text.has_value());
  EXPECT_TRUE(ParseModuleFiles(text.value_or(""), files, err)) << err;
  return files;
}

// A missing file fails the test but does not end it, since an EXPECT lets the helper go on and
// return an empty vector. The caller's parser then works on zero bytes, and the recorded path
// names the real cause.
std::vector<uint8_t> MustRead(const std::string &path) {
  auto bytes = ReadBinaryFile(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes.value_or(std::vector<uint8_t>{});
}

// One row per module: which files to read, and the values expected in the FFS header, in the
// sections and in UEFIExtract's report. DepexSection and Kind must agree, because the section body
// is decoded under the rules of Kind.
struct ModuleCase {
  const char *Module;
  const char *Image;
  uint8_t FileType;
  uint8_t ImageSection;
  uint8_t DepexSection;
  DepexKind Kind;
  const char *Depex; // decoded, with the description's names
  const char *UefiExtractType;
};

const ModuleCase kModules[] = {
    {"board_pei", "board_pei.te", kFilePeim, kSectionTe, kSectionPeiDepex, DepexKind::Pei, "TRUE",
     "PEI module"},
    {"board_dxe", "board_dxe.efi", kFileDriver, kSectionPe32, kSectionDxeDepex, DepexKind::Dxe,
     "gBoardInfoProtocolGuid AND gEfiVariableArchProtocolGuid AND "
     "gEfiVariableWriteArchProtocolGuid",
     "DXE driver"},
    {"board_smm", "board_smm.efi", kFileSmm, kSectionPe32, kSectionSmmDepex, DepexKind::Smm,
     "gEfiSmmSxDispatch2ProtocolGuid AND gEfiSmmPowerButtonDispatch2ProtocolGuid", "SMM module"},
};

class ModuleFfsTest : public testing::TestWithParam<ModuleCase> {};

// Parses the .ffs file from the outside in, first the file header, then the section list, then
// each section's body, and compares the result with the module description, the image file and the
// build's version macros.
TEST_P(ModuleFfsTest, OurReaderFindsTheDescribedFile) {
  const ModuleCase &m = GetParam();
  const ModuleFiles description = Description();
  const ModuleDescription *d = description.Find(m.Module);
  ASSERT_NE(d, nullptr);
  const std::vector<uint8_t> ffs = MustRead(ImageDir() + "/" + m.Module + ".ffs");
  const std::vector<uint8_t> image = MustRead(ImageDir() + "/" + m.Image);

  FileInfo file;
  std::string err;
  ASSERT_TRUE(ParseFileHeader(ffs, 0, true, file, err)) << err; // both checksums
  EXPECT_EQ(file.Size, ffs.size());
  EXPECT_EQ(file.Name, d->FileGuid);
  EXPECT_EQ(file.Type, m.FileType);
  EXPECT_TRUE(file.Attributes & kFfsAttribChecksum);
  // State bits are set by clearing them when the erase polarity is 1. With the three lowest bits
  // cleared (header construction, header valid, data valid) 0xFF becomes 0xF8.
  EXPECT_EQ(ffs[23], 0xF8) << "state: header and data valid, erase polarity 1";

  // Section offsets count from the end of the file header, so the code below must index this span
  // with them and not ffs itself.
  const std::span<const uint8_t> data = std::span<const uint8_t>(ffs).subspan(file.HeaderSize);
  std::vector<SectionInfo> sections;
  ASSERT_TRUE(Succeeded(ParseSections(data, sections)));
  // The dependency expression, the image, the user interface name and the version make four. A raw
  // section may add to that, hence "at least". The check also guards the use of front() and
  // sections[0].
  ASSERT_GE(sections.size(), 4u);
  EXPECT_EQ(sections.front().Type, m.DepexSection);
  std::string depex;
  ASSERT_TRUE(DecodeDepex(data.subspan(sections[0].BodyOffset(), sections[0].BodySize()), m.Kind,
                          description.Names, depex, err))
      << err;
  EXPECT_EQ(depex, m.Depex);

  // Points into the sections vector, which must not grow or move from here on.
  const SectionInfo *imageSection = nullptr;
  std::string ui, version;
  uint16_t build = 0;
  for (const SectionInfo &s : sections) {
    const auto body = data.subspan(s.BodyOffset(), s.BodySize());
    if (s.Type == m.ImageSection) {
      imageSection = &s;
    } else if (s.Type == kSectionUserInterface) {
      ui = SectionText(body);
    } else if (s.Type == kSectionVersion) {
      // A version section's body starts with a 16-bit build number, low byte first, and the text
      // follows it: bytes 34 12 give 0x1234, and the string is read from byte 2.
      build = static_cast<uint16_t>(body[0] | body[1] << 8);
      version = SectionText(body.subspan(2));
    } else {
      // A section of a type not named here fails the test, so a new kind of section in the module
      // files has to be added to this chain.
      EXPECT_TRUE(s.Type == m.DepexSection || s.Type == kSectionRaw) << int(s.Type);
    }
  }
  ASSERT_NE(imageSection, nullptr);
  EXPECT_TRUE(std::equal(image.begin(), image.end(),
                         data.begin() + static_cast<long>(imageSection->BodyOffset())));
  EXPECT_EQ(imageSection->BodySize(), image.size());
  EXPECT_EQ(ui, m.Module);
  // The release version of the build (the project version, cmake/version.cmake).
  EXPECT_EQ(version, BOARD_VERSION_TEXT);
  EXPECT_EQ(build, BOARD_BUILD_NUMBER);

  // The image base lands on the image's section alignment wherever the file data is placed on
  // the file's alignment; a TE image's base lies StrippedSize - 40 bytes before its header.
  uint32_t alignment = 0;
  // Stays 0 for a PE32 image, whose base is the start of its section body. Only a TE image has its
  // base before its header.
  uint64_t skew = 0;
  if (m.ImageSection == kSectionTe) {
    TeImageInfo te;
    ASSERT_TRUE(ParseTeImage(image, te, err)) << err;
    // The TE header has no section alignment; the PE32 it was converted from does.
    PeImageInfo linked;
    ASSERT_TRUE(ParsePeImage(MustRead(ImageBuildDir() + "/board_pei.efi"), linked, err)) << err;
    alignment = linked.SectionAlignment;
    skew = te.Adjust();
    for (const TeSectionHeader &s : te.Sections) {
      // The addresses must be multiples of the linked alignment. Otherwise placing the image base
      // on that alignment would not align the sections themselves.
      EXPECT_EQ(s.VirtualAddress % alignment, 0u);
    }
  } else {
    PeImageInfo pe;
    ASSERT_TRUE(ParsePeImage(image, pe, err)) << err;
    alignment = pe.SectionAlignment;
  }
  // The next check reasons from the start of the file's data, which holds in flash only if the
  // data is placed at least as strictly as the image needs.
  EXPECT_GE(file.Alignment(), alignment);
  // A TE image's skew can exceed the body offset, so 64 alignments are added to keep the unsigned
  // difference from going below zero; a multiple of the alignment leaves the remainder alone. For
  // alignment 0x20, body offset 0x38 and skew 0x1D8: 0x38 + 0x800 - 0x1D8 = 0x660, and 0x660 %
  // 0x20 is 0.
  EXPECT_EQ((imageSection->BodyOffset() + alignment * 64 - skew) % alignment, 0u);
}

TEST_P(ModuleFfsTest, UefiExtractReadsItInsideAVolume) {
  const ModuleCase &m = GetParam();
  TempDir dir;
  // The image tool wraps the single .ffs file in a volume first, so this test covers the tool's
  // make-volume command as well as the file.
  const CommandResult made = RunCapture(FwimagePath() + " make-volume --out " + (dir / "fv.bin") +
                                        " " + ShellWord(ImageDir()) + "/" + m.Module + ".ffs");
  ASSERT_EQ(made.Status, 0) << made.Err;
  const UefiExtractReading reading = ReadWithUefiExtract(MustRead(dir / "fv.bin"));
  // front() on an empty list would be undefined, but googletest evaluates the streamed text only
  // when the check fails, and then there is at least one message.
  EXPECT_TRUE(reading.Messages.empty()) << reading.Messages.front();
  const ModuleDescription *d = Description().Find(m.Module);
  ASSERT_NE(d, nullptr);
  const std::string row = std::string(m.UefiExtractType);
  const size_t at = reading.Report.find(d->FileGuid.ToString());
  ASSERT_NE(at, std::string::npos) << reading.Report;
  // When the GUID stands on the report's first line, rfind returns npos, and adding 1 wraps to 0,
  // the start of the report.
  const size_t lineStart = reading.Report.rfind('\n', at) + 1;
  // Cuts out the one report line that holds the GUID, so that a type or name on another module's
  // line cannot satisfy the checks. On a last line without a newline the length becomes huge, and
  // substr clips it to the end of the text.
  const std::string line =
      reading.Report.substr(lineStart, reading.Report.find('\n', at) - lineStart);
  EXPECT_NE(line.find(row), std::string::npos) << line;
  EXPECT_NE(line.find(m.Module), std::string::npos) << line;
}

// The module name becomes the suffix of the test's name, so it must be unique in the table and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modules, ModuleFfsTest, testing::ValuesIn(kModules),
                         [](const auto &info) { return std::string(info.param.Module); });

// Copies the structure as it lies in memory, without swapping fields. On a little-endian host the
// comparison with a parsed GUID therefore holds only if the parser stores the first three fields
// low byte first.
Guid FromEfiGuid(const EFI_GUID &g) {
  Guid out;
  static_assert(sizeof(EFI_GUID) == 16);
  std::memcpy(out.Bytes.data(), &g, 16);
  return out;
}

// Ties the names used in dependency expressions to the constants the modules are compiled with. A
// typing error in the description would otherwise make a module wait for an interface that nobody
// installs.
TEST(ModuleFiles, GuidNamesAreTheInterfaceHeadersValues) {
  const ModuleFiles d = Description();
  const std::pair<const char *, EFI_GUID> expected[] = {
      {"gBoardInfoProtocolGuid", gBoardInfoProtocolGuid},
      {"gEfiSmmBase2ProtocolGuid", gEfiSmmBase2ProtocolGuid},
      {"gEfiSmmSxDispatch2ProtocolGuid", gEfiSmmSxDispatch2ProtocolGuid},
      {"gEfiSmmPowerButtonDispatch2ProtocolGuid", gEfiSmmPowerButtonDispatch2ProtocolGuid},
      {"gEfiPeiReadOnlyVariable2PpiGuid", gEfiPeiReadOnlyVariable2PpiGuid},
      {"gBoardPeiTriggerPpiGuid", gBoardPeiTriggerPpiGuid}};
  for (const auto &[name, guid] : expected) {
    // Asserted first because at() throws on a missing name, which would hide which entry is wrong.
    ASSERT_EQ(d.Names.count(name), 1u) << name;
    EXPECT_EQ(d.Names.at(name), FromEfiGuid(guid)) << name;
  }
  // One GUID per module, none shared.
  ASSERT_EQ(d.Modules.size(), 3u);
  // With exactly three modules, these three comparisons cover each pair. A fourth module needs
  // more of them, and the count asserted above makes that visible.
  EXPECT_NE(d.Modules[0].FileGuid, d.Modules[1].FileGuid);
  EXPECT_NE(d.Modules[1].FileGuid, d.Modules[2].FileGuid);
  EXPECT_NE(d.Modules[0].FileGuid, d.Modules[2].FileGuid);
}

// ---- Dependency expressions --------------------------------------------------------------------

const GuidNames kNames = {{"gA", *Guid::Parse("11111111-2222-3333-4444-555555555555")},
                          {"gB", *Guid::Parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE")},
                          {"gC", *Guid::Parse("01020304-0506-0708-090A-0B0C0D0E0F10")}};

// Builds the 17 bytes of a push: the opcode, then the GUID's 16 bytes in stored order. The braces
// make a one-element vector; with parentheses the opcode would be taken as a length.
std::vector<uint8_t> Push(const char *name) {
  std::vector<uint8_t> v{kDepexPush};
  const Guid &g = kNames.at(name);
  v.insert(v.end(), g.Bytes.begin(), g.Bytes.end());
  return v;
}

// Joins opcode runs in the order given, so that the expected streams below can be written as they
// are evaluated.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Decoded is kept apart from Text because the round trip need not return the same spelling: a GUID
// written out in digits comes back as its name, as in the row that decodes to "gA AND FALSE".
struct DepexCase {
  const char *Text;
  DepexKind Kind;
  std::vector<uint8_t> Opcodes;
  const char *Decoded;
};

class DepexCompileTest : public testing::TestWithParam<DepexCase> {};

// The opcodes are compared before decoding, so that a compiler and a decoder which share the same
// mistake cannot pass by agreeing with each other.
TEST_P(DepexCompileTest, CompilesToPostfixAndDecodesBack) {
  const DepexCase &c = GetParam();
  std::vector<uint8_t> op;
  std::string err, text;
  ASSERT_TRUE(CompileDepex(c.Text, c.Kind, kNames, op, err)) << err;
  EXPECT_EQ(op, c.Opcodes);
  ASSERT_TRUE(DecodeDepex(op, c.Kind, kNames, text, err)) << err;
  EXPECT_EQ(text, c.Decoded);
}

// Postfix order carries the grouping. "gA OR gB AND gC" pushes all three, then AND joins gB and
// gC, then OR joins that with gA. "gA AND (gB AND gC)" also ends in two operators and must keep
// its parentheses, since without them the first AND would come before gC. BEFORE is followed by a
// bare GUID with no push opcode, while SOR stands in front of an ordinary expression.
INSTANTIATE_TEST_SUITE_P(
    Expressions, DepexCompileTest,
    testing::Values(
        DepexCase{"TRUE", DepexKind::Pei, {kDepexTrue, kDepexEnd}, "TRUE"},
        DepexCase{"gA", DepexKind::Pei, Cat({Push("gA"), {kDepexEnd}}), "gA"},
        // AND binds tighter than OR; parentheses keep what they group.
        DepexCase{"gA OR gB AND gC", DepexKind::Dxe,
                  Cat({Push("gA"), Push("gB"), Push("gC"), {kDepexAnd, kDepexOr, kDepexEnd}}),
                  "gA OR gB AND gC"},
        DepexCase{"(gA OR gB) AND NOT gC", DepexKind::Smm,
                  Cat({Push("gA"),
                       Push("gB"),
                       {kDepexOr},
                       Push("gC"),
                       {kDepexNot, kDepexAnd, kDepexEnd}}),
                  "(gA OR gB) AND NOT gC"},
        DepexCase{"gA AND (gB AND gC)", DepexKind::Dxe,
                  Cat({Push("gA"), Push("gB"), Push("gC"), {kDepexAnd, kDepexAnd, kDepexEnd}}),
                  "gA AND (gB AND gC)"},
        DepexCase{"11111111-2222-3333-4444-555555555555 AND FALSE", DepexKind::Dxe,
                  Cat({Push("gA"), {kDepexFalse, kDepexAnd, kDepexEnd}}), "gA AND FALSE"},
        DepexCase{
            "BEFORE gB", DepexKind::Dxe,
            Cat({{kDepexBefore},
                 std::vector<uint8_t>(kNames.at("gB").Bytes.begin(), kNames.at("gB").Bytes.end()),
                 {kDepexEnd}}),
            "BEFORE gB"},
        DepexCase{"SOR gA", DepexKind::Dxe, Cat({{kDepexSor}, Push("gA"), {kDepexEnd}}),
                  "SOR gA"}));

// Message is a fragment to be found in the error text, so the wording around it can change without
// breaking the row.
struct DepexErrorCase {
  const char *Text;
  DepexKind Kind;
  const char *Message;
};

class DepexErrorTest : public testing::TestWithParam<DepexErrorCase> {};

// Checking the reason as well as the refusal shows that the text failed on the intended rule and
// not on some earlier one.
TEST_P(DepexErrorTest, IsRefusedWithAReason) {
  std::vector<uint8_t> op;
  std::string err;
  EXPECT_FALSE(CompileDepex(GetParam().Text, GetParam().Kind, kNames, op, err));
  EXPECT_NE(err.find(GetParam().Message), std::string::npos) << err;
}

// Whether an operator is accepted depends on the kind: "SOR gA" compiles as a DXE expression in
// the table above and is refused here for SMM, and BEFORE is refused for PEI.
INSTANTIATE_TEST_SUITE_P(
    Refused, DepexErrorTest,
    testing::Values(DepexErrorCase{"", DepexKind::Dxe, "empty"},
                    DepexErrorCase{"gA AND", DepexKind::Dxe, "operand"},
                    DepexErrorCase{"(gA OR gB", DepexKind::Dxe, "missing ')'"},
                    DepexErrorCase{"gA gB", DepexKind::Dxe, "unexpected 'gB'"},
                    DepexErrorCase{"gUnknown", DepexKind::Dxe, "unknown GUID name 'gUnknown'"},
                    DepexErrorCase{"BEFORE gA", DepexKind::Pei, "not allowed in a PEI"},
                    DepexErrorCase{"AFTER gA AND gB", DepexKind::Dxe, "stands alone"},
                    DepexErrorCase{"SOR gA", DepexKind::Smm, "DXE dependency expressions only"}));

// Each stream breaks one rule of the postfix form: operands missing, a value cut short, no end,
// values left over, bytes after the end, or an opcode that does not exist. The decoded text is
// printed if one is accepted by mistake.
TEST(DepexDecode, RefusesBrokenOpcodeStreams) {
  const std::vector<std::vector<uint8_t>> broken = {
      {kDepexAnd, kDepexEnd},              // AND without operands
      {kDepexPush, 1, 2, 3},               // PUSH with a cut GUID
      {kDepexTrue},                        // no END
      {kDepexTrue, kDepexTrue, kDepexEnd}, // two values left
      {kDepexTrue, kDepexEnd, kDepexTrue}, // bytes after END
      {0x42, kDepexEnd},                   // unknown opcode
  };
  for (const auto &op : broken) {
    std::string text, err;
    EXPECT_FALSE(DecodeDepex(op, DepexKind::Dxe, kNames, text, err)) << text;
  }
}

// The text form is exactly 8-4-4-4-12 hexadecimal digits (braces allowed); anything else,
// 36 dashes included, is no GUID.
TEST(GuidText, ParsesOnlyTheExactForm) {
  // Braces and lower-case digits are accepted on input, but the printed form has neither, so texts
  // should be compared only after parsing or printing them.
  const auto g = Guid::Parse("{01020304-0506-0708-090a-0B0C0D0E0F10}");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ToString(), "01020304-0506-0708-090A-0B0C0D0E0F10");
  // The first four texts are all 36 characters long, so a length check alone would let them
  // through. They fail on the digits, on the missing dashes, on the letter G and on a dash one
  // place too early; the last is cut short.
  for (const char *bad :
       {"------------------------------------", "0102030405060708090A0B0C0D0E0F101112",
        "01020304-0506-0708-090A-0B0C0D0E0F1G", "0102030-40506-0708-090A-0B0C0D0E0F10",
        "01020304-0506-0708-090A"}) {
    EXPECT_FALSE(Guid::Parse(bad)) << bad;
  }
}

// Nesting at the limit decodes and compiles back; one level more is refused by both sides, so
// that no text or opcode stream drives the recursion or the text past it.
TEST(DepexNesting, LimitHoldsBothWays) {
  // Two passes, at the limit and one past it. The comparisons with kMaxDepexNesting turn the
  // expected result from success to refusal in the second.
  for (size_t nots : {kMaxDepexNesting, kMaxDepexNesting + 1}) {
    std::vector<uint8_t> op{kDepexTrue};
    // Appends that many copies of NOT after the operand. Two of them give TRUE NOT NOT END, which
    // corresponds to the text "NOT NOT TRUE" built below.
    op.insert(op.end(), nots, kDepexNot);
    op.push_back(kDepexEnd);
    std::string text, err;
    const bool decoded = DecodeDepex(op, DepexKind::Pei, kNames, text, err);
    EXPECT_EQ(decoded, nots <= kMaxDepexNesting) << err;
    std::string source;
    for (size_t i = 0; i < nots; ++i) {
      source += "NOT ";
    }
    std::vector<uint8_t> compiled;
    const bool ok = CompileDepex(source + "TRUE", DepexKind::Pei, kNames, compiled, err);
    EXPECT_EQ(ok, nots <= kMaxDepexNesting) << err;
    if (ok) {
      EXPECT_EQ(compiled, op);
    } else {
      EXPECT_NE(err.find("nested deeper than"), std::string::npos) << err;
    }
  }
  // 200,000 opening parentheses: refused at the limit, not a stack overflow.
  std::vector<uint8_t> op;
  std::string err;
  // The parentheses are never closed, so the text would be refused in any case. The message check
  // below shows that the depth limit stopped it, and not the missing ')' after all levels had been
  // entered.
  EXPECT_FALSE(CompileDepex(std::string(200000, '(') + "TRUE", DepexKind::Dxe, kNames, op, err));
  EXPECT_NE(err.find("nested deeper than"), std::string::npos) << err;
}

// A long flat expression (each operator's left operand is the one before) has a deep tree but
// no nesting in text: up to the opcode limit it decodes and compiles back; one pair more is
// refused with the limit named, by the decoder and by the compiler.
TEST(DepexNesting, LongFlatExpressionRoundTripsUpToTheOpcodeLimit) {
  // Yields 2 * pairs + 2 opcodes: TRUE, then FALSE and AND for each pair, then END. Two pairs
  // stand for "TRUE AND FALSE AND FALSE".
  const auto flat = [](size_t pairs) {
    std::vector<uint8_t> op{kDepexTrue};
    for (size_t i = 0; i < pairs; ++i) {
      op.push_back(kDepexFalse);
      op.push_back(kDepexAnd);
    }
    op.push_back(kDepexEnd);
    return op;
  };
  // With the limit of 4096 this is (4096 - 2) / 2 = 2047 pairs, which makes exactly 4096 opcodes.
  // One pair more makes 4098.
  const std::vector<uint8_t> longest = flat((kMaxDepexOpcodes - 2) / 2);
  std::string text, err;
  ASSERT_TRUE(DecodeDepex(longest, DepexKind::Dxe, kNames, text, err)) << err;
  std::vector<uint8_t> compiled;
  ASSERT_TRUE(CompileDepex(text, DepexKind::Dxe, kNames, compiled, err)) << err;
  EXPECT_EQ(compiled, longest);
  // Copied because the refused decode below is handed the same text variable, and the compiler
  // check after it still needs the longest accepted text.
  const std::string longestText = text;

  const std::vector<uint8_t> over = flat((kMaxDepexOpcodes - 2) / 2 + 1);
  EXPECT_FALSE(DecodeDepex(over, DepexKind::Dxe, kNames, text, err));
  EXPECT_NE(err.find("more than 4096 opcodes"), std::string::npos) << err;
  // Adds one operand and one operator to a text already at the limit, so the compiler has to count
  // opcodes itself and not rely on the decoder.
  EXPECT_FALSE(CompileDepex(longestText + " AND FALSE", DepexKind::Dxe, kNames, compiled, err));
  EXPECT_NE(err.find("more than 4096 opcodes"), std::string::npos) << err;
}

// ---- LZMA sections
// -------------------------------------------------------------------------------

std::vector<uint8_t> Patterned(size_t n) {
  // Makes test data with both easy and hard stretches for the compressor: in each 4096-byte block
  // the first 2048 bytes are 0xFF and the rest look random. The fixed seed gives the same bytes on
  // each run.
  std::vector<uint8_t> v(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    // The product overflows on purpose; unsigned arithmetic wraps modulo 2^32. The top byte is
    // used below because the low bits of such a generator repeat after short periods.
    x = x * 1103515245 + 12345;
    v[i] = (i % 4096 < 2048) ? 0xFF : static_cast<uint8_t>(x >> 24);
  }
  return v;
}

TEST(LzmaSection, HeaderCarriesTheRealSizeAndTheDataComesBack) {
  const std::vector<uint8_t> data = Patterned(300000);
  std::vector<uint8_t> packed, back;
  std::string err;
  ASSERT_TRUE(LzmaCompress(data, LzmaProperties{}, packed, err)) << err;
  LzmaProperties props;
  uint64_t size = 0;
  ASSERT_TRUE(ReadLzmaHeader(packed, props, size, err)) << err;
  EXPECT_EQ(size, data.size()); // never the all-ones "unknown size"
  // LZMA packs its three parameters as (pb * 5 + lp) * 9 + lc, so lc 3, lp 0 and pb 2 give 93,
  // which is 0x5D.
  EXPECT_EQ(props.PropertiesByte, 0x5D);
  ASSERT_TRUE(LzmaDecompress(packed, back, err)) << err;
  EXPECT_EQ(back, data);

  // A header claiming a 4 GiB dictionary decodes with no more memory than the output needs.
  std::vector<uint8_t> huge = packed;
  // Bytes 1 to 4 of the LZMA header, right after the properties byte, hold the dictionary size.
  // The compressed data and the real size stay as they were.
  std::fill(huge.begin() + 1, huge.begin() + 5, 0xFF);
  // Emptied so that the output of the earlier decode cannot pass for the result of this one.
  back.clear();
  ASSERT_TRUE(LzmaDecompress(huge, back, err)) << err;
  EXPECT_EQ(back, data);

  // The header still claims the full size, so the decoder runs out of input before it has produced
  // that many bytes and must report it instead of returning a short result.
  std::vector<uint8_t> cut(packed.begin(), packed.end() - 64);
  EXPECT_FALSE(LzmaDecompress(cut, back, err));
  EXPECT_NE(err.find("does not decompress"), std::string::npos) << err;
}

// ---- Volume builder
// ------------------------------------------------------------------------------

TEST(VolumeBuilder, RebasedTeImageIsWhatALoaderWouldMapAtItsFlashAddress) {
  // The .ffs file goes into the volume and is rebased there, while the bare TE file stays as
  // linked and is later loaded separately, as the reference to compare with.
  const std::vector<uint8_t> ffs = MustRead(ImageDir() + "/board_pei.ffs");
  const std::vector<uint8_t> te = MustRead(ImageDir() + "/board_pei.te");
  VolumeRecipe recipe;
  recipe.Name = *Guid::Parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  recipe.Base = 0xFFE10000;
  std::vector<uint8_t> fv;
  std::string err;
  ASSERT_TRUE(BuildVolume(recipe, {ffs}, fv, err)) << err;

  std::vector<FlashEntry> entries;
  FlashReadOptions options;
  // The reader needs the same base as the builder; the addresses it gives to entries are compared
  // with the rebased image below.
  options.FlashBase = *recipe.Base;
  ASSERT_TRUE(Succeeded(ReadFlashImage(fv, entries, options)));
  const FlashEntry *teSection = nullptr;
  for (const FlashEntry &e : entries) {
    if (e.What == FlashEntry::Kind::Section && e.Section.Type == kSectionTe) {
      teSection = &e;
    }
  }
  ASSERT_NE(teSection, nullptr);
  ASSERT_TRUE(teSection->Address.has_value());
  // The section's address is that of its section header. The TE header starts behind it, and the
  // image is rebased for that place.
  const uint64_t headerAddress = *teSection->Address + teSection->Section.HeaderSize;
  const std::span<const uint8_t> rebased =
      std::span<const uint8_t>(teSection->Bytes).subspan(teSection->Section.HeaderSize);

  TeImageInfo info;
  ASSERT_TRUE(ParseTeImage(rebased, info, err)) << err;
  // A TE image's addresses still count from the headers that were stripped, so its base lies
  // Adjust() bytes before the TE header. With the header at 0xFFE101F8 and an adjustment of 0x1D8
  // the base is 0xFFE10020.
  EXPECT_EQ(info.ImageBase + info.Adjust(), headerAddress);
  PeImageInfo linked;
  ASSERT_TRUE(ParsePeImage(MustRead(ImageBuildDir() + "/board_pei.efi"), linked, err)) << err;
  EXPECT_EQ(info.ImageBase % linked.SectionAlignment, 0u) << "sections aligned in flash as linked";
  // Headers and every section's bytes equal what the loader maps at that address (the file's
  // padding behind a section's virtual size is not mapped).
  std::vector<uint8_t> mapped;
  // A second route to the same bytes: the loader relocates the original image for this address,
  // and the builder's result has to match it.
  ASSERT_TRUE(LoadTeImage(te, static_cast<uint32_t>(headerAddress), mapped, err)) << err;
  EXPECT_TRUE(std::equal(rebased.begin(), rebased.begin() + info.HeaderBytes(), mapped.begin()));
  for (const TeSectionHeader &s : info.Sections) {
    // Turns a virtual address into an offset from the TE header: address 0x400 with an adjustment
    // of 0x1D8 lies at 0x228. The same offset serves both buffers, as both start at that header.
    const size_t at = s.VirtualAddress - info.Adjust();
    // Where the raw data is shorter than the virtual size, the remainder has no bytes in the file,
    // so only the part present in both is compared.
    const size_t n = std::min(s.VirtualSize, s.SizeOfRawData);
    EXPECT_TRUE(std::equal(rebased.begin() + at, rebased.begin() + at + n, mapped.begin() + at))
        << s.Name;
  }
  // Without this, a builder that left the image alone could pass whenever the linked base happened
  // to suit the address.
  EXPECT_NE(te, std::vector<uint8_t>(rebased.begin(), rebased.end())) << "relocations applied";
  const UefiExtractReading reading = ReadWithUefiExtract(fv);
  EXPECT_TRUE(reading.Messages.empty()) << reading.Messages.front();
}

TEST(VolumeBuilder, AllThreeFilesInOneVolumeReadCleanly) {
  std::vector<std::vector<uint8_t>> files;
  // The order matters: files[1] is used below as the DXE driver, and the files are expected in the
  // volume in this same order.
  for (const char *m : {"board_pei", "board_dxe", "board_smm"}) {
    files.push_back(MustRead(ImageDir() + "/" + m + ".ffs"));
  }
  VolumeRecipe recipe;
  recipe.Name = *Guid::Parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  std::vector<uint8_t> fv;
  std::string err;
  ASSERT_TRUE(BuildVolume(recipe, files, fv, err)) << err;
  VolumeInfo v;
  ASSERT_TRUE(Succeeded(ParseVolume(fv, 0, v)));
  EXPECT_EQ(v.Name, recipe.Name);
  EXPECT_EQ(v.Alignment(), 4096u) << "the volume promises its files' largest alignment";
  size_t found = 0;
  for (const FileInfo &f : v.Files) {
    // The builder may put pad files between the modules to reach their alignment. They match no
    // input and must not advance the counter.
    if (f.Type == kFilePad) {
      continue;
    }
    // It is the data behind the file header that has to be aligned, not the header. The volume
    // starts at offset 0 here, so offsets in the buffer are also offsets in the volume.
    EXPECT_EQ(f.DataOffset() % f.Alignment(), 0u);
    EXPECT_TRUE(std::equal(files[found].begin(), files[found].end(),
                           fv.begin() + static_cast<long>(f.Offset)));
    ++found;
  }
  EXPECT_EQ(found, 3u);
  const UefiExtractReading reading = ReadWithUefiExtract(fv);
  EXPECT_TRUE(reading.Messages.empty()) << reading.Messages.front();

  // Rebasing touches the images that execute in place only: the drivers are loaded by copying.
  recipe.Base = 0xFFE00000;
  std::vector<uint8_t> rebased;
  ASSERT_TRUE(BuildVolume(recipe, files, rebased, err)) << err;
  // Equal sizes are needed for the loop below, which applies the file offsets of the first volume
  // to the second.
  ASSERT_EQ(rebased.size(), fv.size());
  for (const FileInfo &f : v.Files) {
    const bool same = std::equal(fv.begin() + static_cast<long>(f.Offset),
                                 fv.begin() + static_cast<long>(f.Offset + f.Size),
                                 rebased.begin() + static_cast<long>(f.Offset));
    // Expects a difference for the PEIM and none for the other types. A pad file counts among
    // those that must stay equal.
    EXPECT_EQ(same, f.Type != kFilePeim) << FileTypeName(f.Type);
  }

  // A PE32+ image linked with page-aligned sections cannot run where it lies in flash.
  std::vector<uint8_t> dxe = files[1];
  // Byte 18 of an FFS file header is the file type. Calling the driver a PEIM makes the builder
  // treat its image as one that runs in place.
  dxe[18] = kFilePeim;
  // The type is covered by the header checksum. Without the refresh the file could be refused for
  // that checksum, and the rule under test would not be reached.
  RefreshFileChecksums(dxe, true);
  EXPECT_FALSE(BuildVolume(recipe, {dxe}, rebased, err));
  EXPECT_NE(err.find("cannot run in place"), std::string::npos) << err;
}

// ---- Bad input to the image tool
// -------------------------------------------------------------------

const Guid kInner = *Guid::Parse("5C0E1A27-6D3B-4E94-A8F1-07B2C9D4E563");
const Guid kOuter = *Guid::Parse("9B8A7C6D-5E4F-4031-8A2B-1C0D9E8F7A6B");

// A small flash image shaped like the firmware's: an outer volume holding a
// firmware-volume-image file whose LZMA section holds the inner volume.
struct Fixture {
  // The two offsets are positions in Image. Code that replaces Image must keep them in step, as
  // the fault cases use them to pick the byte to change.
  std::vector<uint8_t> Image;
  size_t FileOffset = 0;    // of the volume-image file in the image
  size_t SectionOffset = 0; // of its LZMA section
};

// Builds from the inside out: the inner volume, a section around it, LZMA, a guided section, a
// file, and the outer volume. Each layer is finished before it is wrapped, so sizes and checksums
// fit. A non-zero argument removes that many bytes from the end of the compressed data.
Fixture MakeFixture(size_t cutLzmaBytes = 0) {
  Fixture f;
  std::string err;
  VolumeRecipe inner;
  inner.Name = kInner;
  inner.Length = 0x8000;
  std::vector<uint8_t> innerFv;
  EXPECT_TRUE(BuildVolume(inner, {MustRead(ImageDir() + "/board_smm.ffs")}, innerFv, err)) << err;
  std::vector<uint8_t> packed;
  EXPECT_TRUE(LzmaCompress(MakeSection(kSectionFvImage, innerFv), {}, packed, err)) << err;
  // Cut before the guided section and the file are made, so their sizes and checksums describe the
  // shortened data and the only fault left is inside the LZMA stream.
  packed.resize(packed.size() - cutLzmaBytes);
  FileRecipe recipe;
  recipe.Name = *Guid::Parse("0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
  recipe.Type = kFileFvImage;
  std::vector<uint8_t> file;
  EXPECT_TRUE(MakeFile(recipe,
                       MakeGuidedSection(guids::kLzmaSection, kGuidedProcessingRequired, packed),
                       true, file, err));
  VolumeRecipe outer;
  outer.Name = kOuter;
  // A fixed length keeps the image size predictable; the fault messages below quote it as 0x10000.
  outer.Length = 0x10000;
  EXPECT_TRUE(BuildVolume(outer, {file}, f.Image, err)) << err;
  VolumeInfo v;
  EXPECT_TRUE(Succeeded(ParseVolume(f.Image, 0, v)));
  // The offsets are read back from the built volume instead of being assumed. The file lies at
  // 0x78, and its 24-byte header puts the section at 0x90, the two places named in the expected
  // messages.
  for (const FileInfo &fi : v.Files) {
    if (fi.Type == kFileFvImage) {
      f.FileOffset = fi.Offset;
      f.SectionOffset = fi.DataOffset();
    }
  }
  return f;
}

// Makes a file's checksums fit again after its content was changed, so that a reader gets past
// them to the fault behind. The size field itself must still be right, because it sets the range
// that is summed.
void RefreshFile(Fixture &f) {
  FileInfo fi;
  std::string err;
  // The size is a 24-bit number at bytes 20 to 22, low byte first: 34 12 00 gives 0x1234.
  const size_t size = f.Image[f.FileOffset + 20] | f.Image[f.FileOffset + 21] << 8 |
                      f.Image[f.FileOffset + 22] << 16;
  RefreshFileChecksums(std::span<uint8_t>(f.Image).subspan(f.FileOffset, size), true);
}

// Mutate gets both the flash image and the file to be inserted, and a case damages one of them. It
// is a plain function pointer, so the lambdas in the table cannot capture anything.
struct BadInputCase {
  const char *Name;
  void (*Mutate)(Fixture &f, std::vector<uint8_t> &input);
  const char *Message;
};

// Each case leaves intact what is checked before its own fault. Byte 44, for instance, lies in the
// volume header's attributes, behind the signature, so the volume is still recognised and only its
// checksum is wrong.
const BadInputCase kBadInputs[] = {
    {"NotAFlashImage",
     [](Fixture &f, std::vector<uint8_t> &) { std::fill(f.Image.begin(), f.Image.end(), 0xFF); },
     "not a flash image: no firmware volume found"},
    {"VolumeHeaderChecksum", [](Fixture &f, std::vector<uint8_t> &) { f.Image[44] ^= 0x01; },
     "volume at 0x0: header checksum wrong"},
    {"VolumeLengthPastTheEnd", [](Fixture &f, std::vector<uint8_t> &) { f.Image.resize(0x8000); },
     "volume at 0x0: length 0x10000 runs past the end"},
    {"FileHeaderChecksum",
     [](Fixture &f, std::vector<uint8_t> &) { f.Image[f.FileOffset + 3] ^= 0x10; },
     "at 0x78: header checksum wrong"},
    {"FileDataChecksum",
     [](Fixture &f, std::vector<uint8_t> &) { f.Image[f.SectionOffset + 40] ^= 0x01; },
     "data checksum wrong"},
    {"SectionPastTheEndOfItsFile",
     [](Fixture &f, std::vector<uint8_t> &) {
       // Offset 2 is the highest byte of the section's 24-bit size, so adding 1 there adds
       // 0x10000, as much as the whole outer volume is long.
       f.Image[f.SectionOffset + 2] += 1; // 64 KiB more than the file holds
       // The changed byte is part of the file's data. With the old checksum the reader would
       // report that and not the section's size.
       RefreshFile(f);
     },
     "runs past the end of its file"},
    {"TruncatedLzmaData",
     [](Fixture &f, std::vector<uint8_t> &) {
       // Saved because the next statement replaces the whole fixture, offsets included.
       const size_t file = f.FileOffset;
       f = MakeFixture(200);
       // The expected message names the section at 0x90, which stays true only if the shorter file
       // starts at the same place as before.
       EXPECT_EQ(file, f.FileOffset);
     },
     "LZMA section at 0x90: LZMA data does not decompress (data ends early"},
    {"NoFreeSpace",
     [](Fixture &, std::vector<uint8_t> &input) {
       FileRecipe recipe;
       recipe.Name = *Guid::Parse("77777777-8888-4999-AAAA-BBBBBBBBBBBB");
       std::string err;
       // The file is valid, so only its size can be the reason for the refusal: 0x7000 bytes of
       // content must share a volume of 0x8000 bytes with its headers and the SMM module.
       MakeFile(recipe, std::vector<uint8_t>(0x7000, 0x5A), true, input, err);
     },
     "does not fit in volume 5C0E1A27-6D3B-4E94-A8F1-07B2C9D4E563"},
    {"InputFileChecksum", [](Fixture &, std::vector<uint8_t> &input) { input[0] ^= 0x01; },
     "input.ffs: not an FFS file: it does not start with a valid FFS file header (file"},
};

class BadInputTest : public testing::TestWithParam<BadInputCase> {};

// The fault is applied in memory first and both files are written afterwards, so the tool sees it
// only through its input files. Besides the message, the test fixes what a calling script relies
// on: exit status 2, an empty standard output and no output file.
TEST_P(BadInputTest, OneLineOnStderrExitTwoNothingWritten) {
  Fixture f = MakeFixture();
  std::vector<uint8_t> input = MustRead(ImageDir() + "/board_dxe.ffs");
  GetParam().Mutate(f, input);
  TempDir dir;
  WriteBinaryFile(dir / "image.fd", f.Image);
  WriteBinaryFile(dir / "input.ffs", input);
  const CommandResult r =
      RunCapture(FwimagePath() + " insert " + (dir / "image.fd") + " --volume " +
                 kInner.ToString() + " --out " + (dir / "out.fd") + " " + (dir / "input.ffs"));
  EXPECT_EQ(r.Status, 2);
  EXPECT_TRUE(r.Out.empty()) << r.Out;
  // One newline means one complete line, so a second message or a missing line end fails too.
  EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
  EXPECT_NE(r.Err.find(GetParam().Message), std::string::npos) << r.Err;
  EXPECT_FALSE(std::filesystem::exists(dir / "out.fd"));
  // The temporary name is checked as well, since a refused run must not leave a half-written file
  // beside the output.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.fd.fwimage-tmp"));
}

INSTANTIATE_TEST_SUITE_P(Table, BadInputTest, testing::ValuesIn(kBadInputs),
                         [](const auto &info) { return std::string(info.param.Name); });

// The strict read and the survey are one walk: at a fault the strict read stops with it (a
// fault, with its place), the survey records it on its entry and lists the same tree; a limit
// ends both, typed as a limit.
TEST(FlashWalk, StrictReadStopsAtAFaultTheSurveyRecordsItAndALimitEndsBoth) {
  Fixture f = MakeFixture();
  std::vector<FlashEntry> clean;
  // The undamaged image is read first to learn how many entries the tree has, which the survey of
  // the damaged one is compared with.
  ASSERT_TRUE(Succeeded(ReadFlashImage(f.Image, clean)));
  f.Image[f.FileOffset + 3] ^= 0x10; // the volume-image file's header checksum

  std::vector<FlashEntry> entries;
  const host_result::Status strict = ReadFlashImage(f.Image, entries);
  ASSERT_FALSE(strict);
  EXPECT_FALSE(strict.failure().IsLimit());
  EXPECT_NE(strict.failure().message.find("header checksum wrong"), std::string::npos)
      << strict.failure().message;
  // A failed strict read hands out no partial list, so callers cannot mistake the entries before
  // the fault for the whole image.
  EXPECT_TRUE(entries.empty());

  FlashSurvey survey;
  ASSERT_TRUE(Succeeded(SurveyFlashImage(f.Image, survey)));
  EXPECT_EQ(survey.FaultCount(), 1u);
  ASSERT_EQ(survey.Faults.size(), 1u);
  // Faults is keyed by the index of the entry it belongs to, so the key of its only element leads
  // to the damaged file.
  const FlashEntry &faulty = survey.Entries[survey.Faults.begin()->first];
  EXPECT_EQ(faulty.What, FlashEntry::Kind::File);
  EXPECT_EQ(faulty.Offset, f.FileOffset);
  EXPECT_EQ(survey.Entries.size(), clean.size()) << "the rest of the tree is listed";

  // The same XOR a second time restores the byte, so the limit is tested on an image without
  // faults.
  f.Image[f.FileOffset + 3] ^= 0x10;
  FlashReadOptions tight;
  // The LZMA section decodes to 0x8004 bytes, well above this budget of 0x1000.
  tight.DecodedBudget = 0x1000; // less than the inner volume decodes to
  for (const bool strictRead : {true, false}) {
    const host_result::Status limited = strictRead ? ReadFlashImage(f.Image, entries, tight)
                                                   : SurveyFlashImage(f.Image, survey, tight);
    ASSERT_FALSE(limited) << strictRead;
    EXPECT_TRUE(limited.failure().IsLimit()) << limited.failure().message;
    EXPECT_NE(limited.failure().message.find("budget"), std::string::npos);
  }
}

// An insertion into the inner volume changes its compressed form, and with it the sizes and
// checksums of the layers around it. The result is therefore read back in full, by our strict
// reader and by UEFIExtract.
TEST(FlashFixture, InsertionIntoTheCompressedVolumeRebuildsEverythingAround) {
  Fixture f = MakeFixture();
  TempDir dir;
  WriteBinaryFile(dir / "image.fd", f.Image);
  const CommandResult r = RunCapture(
      FwimagePath() + " insert " + (dir / "image.fd") + " --volume " + kInner.ToString() +
      " --out " + (dir / "out.fd") + " " + ShellWord(ImageDir()) + "/board_dxe.ffs");
  ASSERT_EQ(r.Status, 0) << r.Err;
  const std::vector<uint8_t> out = MustRead(dir / "out.fd");
  // The flash part has a fixed size, so growth of the compressed data must be taken from free
  // space in the outer volume.
  ASSERT_EQ(out.size(), f.Image.size());
  std::vector<FlashEntry> entries;
  std::string err;
  ASSERT_TRUE(Succeeded(ReadFlashImage(out, entries)));
  bool sawInner = false, sawDxe = false;
  for (const FlashEntry &e : entries) {
    if (e.What == FlashEntry::Kind::Volume && e.Volume.Name == kInner) {
      sawInner = true;
      EXPECT_EQ(e.Volume.Length, 0x8000u);
      // The inner volume exists only in the decompressed data, so it has no place of its own in
      // the flash image.
      EXPECT_FALSE(e.InFlash);
    }
    if (e.What == FlashEntry::Kind::Section && e.Section.DefinitionGuid == guids::kLzmaSection) {
      LzmaProperties props;
      uint64_t size = 0;
      ASSERT_TRUE(ReadLzmaHeader(std::span<const uint8_t>(e.Bytes).subspan(e.Section.HeaderSize),
                                 props, size, err));
      EXPECT_EQ(size, e.DecodedSize);
      // The 0x8000 bytes of the inner volume plus the 4-byte header of the section that wraps it
      // inside the compressed data.
      EXPECT_EQ(size, 0x8004u);
    }
    // Once true it stays true over the remaining entries. Requiring the parent volume shows that
    // the driver went into the inner volume and not the outer one.
    sawDxe = sawDxe ||
             (e.What == FlashEntry::Kind::File && e.Ui == "board_dxe" && e.ParentVolume == kInner);
  }
  EXPECT_TRUE(sawInner);
  EXPECT_TRUE(sawDxe);
  const UefiExtractReading reading = ReadWithUefiExtract(out);
  EXPECT_TRUE(reading.Messages.empty()) << reading.Messages.front();
}

} // namespace
