// The image tool's commands on a small flash image shaped like the firmware's: a PEI volume in
// flash holding board_pei (rebased for where it lies), a DXE volume in flash holding board_dxe
// and board_smm, a volume in flash without modules, and an outer volume whose LZMA-compressed
// file holds a volume with board_smm. Edits (replace, remove, extract, insert with rebasing and
// guards), the listing of a damaged image and `check`, and a table of bad inputs: each refused
// with one line on stderr, exit 2, no output file, the input untouched, every option its
// message advises one the command takes. Also: what the edits report (versions, dry runs,
// a-priori lists), diff, selection by phase and by UI name, single FFS files and truncated
// images in the reading commands, per-command help, and each refusal's advice followed.
#include "board_version.h"
#include "debug_record.h"
#include "ffs.h"
#include "firmware_volume.h"
#include "flash_image.h"
#include "flash_test_support.h"
#include "host_text.h"
#include "image_rebase.h"
#include "image_test_support.h"
#include "lzma_section.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

namespace {

// How the listing shows the version section of our FFS files: the release's build number and
// version text.
const std::string kReleaseVersion =
    "build " + std::to_string(BOARD_BUILD_NUMBER) + " \"" + BOARD_VERSION_TEXT + "\"";

using host_text::Hex;

// The tables below repeat these GUIDs as text, in --volume arguments and in expected messages, so
// a change here has to be made there too. MakeImage adds kPei, kDxe and kEmpty first, which makes
// them positions #0, #1 and #2 for --volume; kInner lies inside the compressed file of kOuter.
const Guid kPei = *Guid::Parse("6F1D2A3B-4C5D-4E6F-8091-A2B3C4D5E6F7");
const Guid kDxe = *Guid::Parse("7A1B2C3D-4E5F-4A6B-9C8D-E0F1A2B3C4D5");
const Guid kEmpty = *Guid::Parse("8B2C3D4E-5F60-4B7C-8D9E-F0A1B2C3D4E6");
const Guid kOuter = *Guid::Parse("9C3D4E5F-6071-4C8D-9EAF-01B2C3D4E5F7");
const Guid kInner = *Guid::Parse("AD4E5F60-7182-4D9E-AFB0-12C3D4E5F608");
// Names of the files in the built board_pei, board_dxe and board_smm modules. Find compares them
// as text with Guid::ToString(), so they have to be spelled exactly as ToString prints them,
// hyphens and upper case included.
const char *const kPeiFile = "E3CBCFD7-D611-4EE8-9DD5-0185DE19E017";
const char *const kDxeFile = "3F653D20-EE9C-404D-A657-158AC2D5B618";
const char *const kSmmFile = "2AE18FDA-72DC-4CC0-88AD-3EC49211EC88";
// Four volumes of 0x20000 bytes make an image of 0x80000, which places them at 0xFFF80000,
// 0xFFFA0000, 0xFFFC0000 and 0xFFFE0000. Expected messages contain the first three addresses as
// text, so another size breaks them.
constexpr size_t kVolumeSize = 0x20000;

std::vector<uint8_t> Module(const char *name) {
  return *ReadBinaryFile(ImageDir() + "/" + name + ".ffs");
}

// The image ends at 4 GiB: volume i lies at 4 GiB - 4 * kVolumeSize + i * kVolumeSize.
std::vector<uint8_t> MakeImage() {
  std::string err;
  std::vector<uint8_t> image;
  // Builds a volume of the common size and appends it, so the order of the calls decides each
  // volume's address and position number. A base is handed over for the PEI volume alone:
  // board_pei executes in place and has to be linked for where it lies. The other volumes are
  // built without one.
  auto add = [&](const Guid &name, const std::vector<std::vector<uint8_t>> &files,
                 std::optional<uint64_t> base) {
    VolumeRecipe r;
    r.Name = name;
    r.Length = kVolumeSize;
    r.Base = base;
    std::vector<uint8_t> fv;
    EXPECT_TRUE(BuildVolume(r, files, fv, err)) << err;
    image.insert(image.end(), fv.begin(), fv.end());
  };
  // 0x100000000 - 0x80000 = 0xFFF80000. The 64-bit type is needed because 4 GiB itself does not
  // fit in 32 bits.
  const uint64_t flash = (uint64_t{1} << 32) - 4 * kVolumeSize;
  add(kPei, {Module("board_pei")}, flash);
  add(kDxe, {Module("board_dxe"), Module("board_smm")}, std::nullopt);
  add(kEmpty, {}, std::nullopt);
  // The board_smm in this volume is the second copy in the image, beside the one in the DXE
  // volume; the tests of ambiguous files rest on that. The length of 0x10000 is what the growing
  // and extracting tests expect.
  VolumeRecipe inner;
  inner.Name = kInner;
  inner.Length = 0x10000;
  std::vector<uint8_t> innerFv;
  EXPECT_TRUE(BuildVolume(inner, {Module("board_smm")}, innerFv, err)) << err;
  // The wrapping goes from the inside out: the volume becomes a volume-image section, that section
  // is compressed, the packed bytes become the body of a GUID-defined section marked as needing
  // processing, and this is the data of a file of the volume-image type. A reader has to undo the
  // steps in the opposite order to reach kInner.
  std::vector<uint8_t> packed;
  EXPECT_TRUE(LzmaCompress(MakeSection(kSectionFvImage, innerFv), {}, packed, err)) << err;
  FileRecipe wrap;
  wrap.Name = *Guid::Parse("BE5F6071-8293-4EAF-B0C1-23D4E5F60719");
  wrap.Type = kFileFvImage;
  std::vector<uint8_t> file;
  EXPECT_TRUE(MakeFile(wrap,
                       MakeGuidedSection(guids::kLzmaSection, kGuidedProcessingRequired, packed),
                       true, file, err));
  add(kOuter, {file}, std::nullopt);
  return image;
}

// A private folder with a new image for one test. Members are initialised in the order written
// here, and Image and Out are built from Dir, so Dir has to stay first; the constructor body
// writes the file once Bytes is ready. Bytes then serves as the reference to compare files on disk
// with.
struct Env {
  TempDir Dir;
  std::string Image = Dir / "image.fd";
  std::string Out = Dir / "out.fd";
  std::vector<uint8_t> Bytes = MakeImage();
  Env() { WriteBinaryFile(Image, Bytes); }
  CommandResult Run(const std::string &args) const {
    return RunCapture(FwimagePath() + " " + args);
  }
};

std::vector<FlashEntry> Read(const std::vector<uint8_t> &image) {
  std::vector<FlashEntry> entries;
  std::string err;
  EXPECT_TRUE(Succeeded(ReadFlashImage(image, entries)));
  return entries;
}

// The result points into entries, so the vector has to outlive it. Tests that hand over a
// temporary from Read use the pointer within the same expression, just to compare it with nullptr.
// The volume is part of the search because board_smm is in the image twice.
const FlashEntry *Find(const std::vector<FlashEntry> &entries, const Guid &volume,
                       const std::string &file) {
  for (const FlashEntry &e : entries) {
    if (e.What == FlashEntry::Kind::File && e.ParentVolume == volume &&
        e.File.Name.ToString() == file) {
      return &e;
    }
  }
  return nullptr;
}

// Where the image of an executing-in-place file was linked for its header to lie.
uint64_t LinkedFileAddress(const FlashEntry &file) {
  const auto data = std::span<const uint8_t>(file.Bytes).subspan(file.File.HeaderSize);
  std::vector<SectionInfo> sections;
  std::string err;
  EXPECT_TRUE(Succeeded(ParseSections(data, sections)));
  for (const SectionInfo &s : sections) {
    uint64_t linked = 0;
    if (ImageLinkedAddress(data.subspan(s.BodyOffset(), s.BodySize()), s.Type, linked)) {
      // The linked address belongs to the section body, so the distance back to the file header is
      // taken off. With a header of 0x18 bytes and a body 4 bytes into the data, an image linked
      // at 0xFFF8009C gives 0xFFF8009C - 0x1C = 0xFFF80080.
      return linked - (file.File.HeaderSize + s.BodyOffset());
    }
  }
  ADD_FAILURE() << "no image";
  return 0;
}

// Every file of `before` that the edit does not name is in `after`, byte for byte.
void ExpectOthersKept(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after,
                      const std::string &changed) {
  // The keys have the form volume/file#n, and changed is looked for anywhere in them, so its form
  // sets how much is exempt: a file GUID exempts that file in whichever volume it lies,
  // volume/file one volume's copy, a volume GUID the whole volume. Files that are new in after are
  // not reported.
  const auto old = LeafFiles(Read(before));
  const auto now = LeafFiles(Read(after));
  for (const auto &[key, bytes] : old) {
    if (key.find(changed) != std::string::npos) {
      continue;
    }
    ASSERT_EQ(now.count(key), 1u) << key;
    EXPECT_TRUE(now.at(key) == bytes) << key;
  }
}

TEST(FwimageEdit, ReplaceWithTheSameFileGivesTheSameImage) {
  Env env;
  const CommandResult r = env.Run("replace " + env.Image + " --out " + env.Out + " " +
                                  ShellWord(ImageDir()) + "/board_dxe.ffs");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("(at its place)"), std::string::npos) << r.Out;
  // The whole image is compared, not just its files, so padding, checksums and the other volumes
  // have to come out the same too.
  EXPECT_TRUE(*ReadBinaryFile(env.Out) == env.Bytes);
}

TEST(FwimageEdit, ReplacedPeimIsRebasedForItsFlashAddress) {
  Env env;
  // Linked for another place first: replace must rebase it for where it lies.
  const CommandResult r = env.Run("replace " + env.Image + " --out " + env.Out + " " +
                                  ShellWord(ImageDir()) + "/board_pei.ffs");
  ASSERT_EQ(r.Status, 0) << r.Err;
  const auto after = Read(*ReadBinaryFile(env.Out));
  const FlashEntry *pei = Find(after, kPei, kPeiFile);
  ASSERT_NE(pei, nullptr);
  ASSERT_TRUE(pei->Address.has_value());
  // Address is where the reader places the file in flash, and LinkedFileAddress is where its code
  // expects to be; for code that executes in place the two have to agree.
  EXPECT_EQ(LinkedFileAddress(*pei), *pei->Address);
  ExpectOthersKept(env.Bytes, *ReadBinaryFile(env.Out), kPeiFile);
}

TEST(FwimageEdit, RemoveInsideCompressedDataKeepsEverythingElse) {
  Env env;
  // board_smm is in the DXE volume as well, so without --volume the tool would refuse the file as
  // ambiguous. Removing the inner copy changes the compressed data of the outer file, which is why
  // the later comparison works on decompressed files and not on image bytes.
  const CommandResult r = env.Run("remove " + env.Image + " --volume " + kInner.ToString() +
                                  " --file " + kSmmFile + " --out " + env.Out);
  ASSERT_EQ(r.Status, 0) << r.Err;
  const std::vector<uint8_t> out = *ReadBinaryFile(env.Out);
  EXPECT_EQ(Find(Read(out), kInner, kSmmFile), nullptr);
  EXPECT_NE(Find(Read(out), kDxe, kSmmFile), nullptr) << "the other copy stays";
  ExpectOthersKept(env.Bytes, out, kInner.ToString() + "/" + kSmmFile);
  const UefiExtractReading reading = ReadWithUefiExtract(out);
  EXPECT_TRUE(reading.Messages.empty()) << reading.Messages.front();
}

TEST(FwimageEdit, ExtractGivesTheImageTheFileAndTheDecompressedVolume) {
  Env env;
  // The section's body has to equal the built .efi file, so neither the section header nor the
  // file header may come along. Volume 1 is the DXE volume, whose driver was not rebased;
  // board_pei could differ from its built file here.
  ASSERT_EQ(env.Run("extract " + env.Image + " --volume 1 --file " + std::string(kDxeFile) +
                    " --section pe32 --out " + (env.Dir / "dxe.efi"))
                .Status,
            0);
  EXPECT_TRUE(*ReadBinaryFile(env.Dir / "dxe.efi") ==
              *ReadBinaryFile(ImageDir() + "/board_dxe.efi"));
  ASSERT_EQ(env.Run("extract " + env.Image + " --volume 1 --file " + std::string(kDxeFile) +
                    " --out " + (env.Dir / "dxe.ffs"))
                .Status,
            0);
  EXPECT_TRUE(*ReadBinaryFile(env.Dir / "dxe.ffs") == Module("board_dxe"));
  // Without --file the whole volume comes out, and for kInner that is the decompressed form: it
  // parses as a volume at offset 0 and has its full 0x10000 bytes.
  ASSERT_EQ(env.Run("extract " + env.Image + " --volume " + kInner.ToString() + " --out " +
                    (env.Dir / "inner.fv"))
                .Status,
            0);
  const std::vector<uint8_t> inner = *ReadBinaryFile(env.Dir / "inner.fv");
  VolumeInfo v;
  std::string err;
  ASSERT_TRUE(Succeeded(ParseVolume(inner, 0, v)));
  EXPECT_EQ(v.Name, kInner);
  EXPECT_EQ(inner.size(), 0x10000u);
}

TEST(FwimageEdit, PeimIntoAVolumeInFlashWithoutImagesIsRebasedForItsFlashAddress) {
  Env env;
  // Selected by position (#2), as list prints it.
  const CommandResult r = env.Run("insert " + env.Image + " --volume 2 --out " + env.Out + " " +
                                  ShellWord(ImageDir()) + "/board_pei.ffs --allow-duplicate");
  ASSERT_EQ(r.Status, 0) << r.Err;
  const auto after = Read(*ReadBinaryFile(env.Out));
  const FlashEntry *pei = Find(after, kEmpty, kPeiFile);
  ASSERT_NE(pei, nullptr);
  // No image in this volume shows an address, so it follows from the volume's place in an image
  // that ends at 4 GiB: #2 lies at 0xFFFC0000, and the file's address is that plus its offset in
  // the volume.
  EXPECT_EQ(LinkedFileAddress(*pei), *pei->Address);
}

TEST(FwimageEdit, PeimIntoCompressedVolumeTakesTheGivenAddress) {
  Env env;
  // Three guards have to be waived: a PEI module among DXE ones, IA32 among X64, and a file that
  // is in the image already. --rebase supplies the address, since a volume inside compressed data
  // has none in flash.
  const CommandResult r =
      env.Run("insert " + env.Image + " --volume " + kInner.ToString() + " --out " + env.Out +
              " --allow-phase --allow-machine --allow-duplicate --rebase 0x900000 " +
              ShellWord(ImageDir()) + "/board_pei.ffs");
  ASSERT_EQ(r.Status, 0) << r.Err;
  const auto after = Read(*ReadBinaryFile(env.Out));
  const FlashEntry *pei = Find(after, kInner, kPeiFile);
  ASSERT_NE(pei, nullptr);
  // The given address is that of the volume, not of the file, so the file's offset within the
  // volume is added: at offset 0x78 it would be linked for 0x900078.
  EXPECT_EQ(LinkedFileAddress(*pei), 0x900000u + pei->File.Offset);
}

TEST(FwimageList, DamagedImageIsListedWithItsFaultAndCheckFails) {
  Env env;
  const auto entries = Read(env.Bytes);
  const FlashEntry *smm = Find(entries, kDxe, kSmmFile);
  ASSERT_NE(smm, nullptr);
  // smm->Offset can index the image directly because the DXE volume is not compressed. Changing
  // the stored checksum leaves the file's size and contents alone, so the reader can go on past
  // it; XOR with a nonzero value changes the byte whatever it held.
  env.Bytes[smm->Offset + 17] ^= 0x5A; // data checksum
  WriteBinaryFile(env.Image, env.Bytes);
  const CommandResult list = env.Run("list " + env.Image);
  // list and check answer the same fault differently: list still prints the tree and exits 2,
  // while check exits 1 for an image it could examine and found faulty.
  EXPECT_EQ(list.Status, 2) << "listed, with the fault marked and one line on stderr";
  EXPECT_EQ(std::count(list.Err.begin(), list.Err.end(), '\n'), 1) << list.Err;
  EXPECT_NE(list.Out.find("FAULT: file " + std::string(kSmmFile)), std::string::npos) << list.Out;
  EXPECT_NE(list.Out.find("\"board_dxe\""), std::string::npos) << "the rest is listed";
  EXPECT_NE(list.Out.find("volume " + kInner.ToString()), std::string::npos);
  const CommandResult check = env.Run("check " + env.Image);
  EXPECT_EQ(check.Status, 1);
  EXPECT_NE(check.Out.find("data checksum wrong"), std::string::npos) << check.Out;
  EXPECT_NE(check.Out.find("1 fault(s)"), std::string::npos) << check.Out;
  const CommandResult clean = RunCapture(FwimagePath() + " check /usr/share/OVMF/OVMF_CODE_4M.fd");
  EXPECT_EQ(clean.Status, 0) << clean.Out;
}

TEST(FwimageList, JsonNamesPhasesMachinesAndAPrioriLists) {
  Env env;
  const CommandResult r = env.Run("list --json " + env.Image);
  ASSERT_EQ(r.Status, 0) << r.Err;
  const nlohmann::json j = nlohmann::json::parse(r.Out);
  // machines is keyed by section type, so a later section of the same type overwrites an earlier
  // one. The result does not depend on which is last: TE comes from board_pei, and board_dxe and
  // board_smm are both X64.
  std::map<std::string, std::string> phases, machines;
  for (const auto &e : j["entries"]) {
    if (e["kind"] == "volume" && !e["name"].is_null()) {
      phases[e["name"]] = e["phase"];
    }
    if (e["kind"] == "section" && e.contains("machine")) {
      machines[e["type"]] = e["machine"];
    }
  }
  EXPECT_EQ(phases[kPei.ToString()], "PEI");
  EXPECT_EQ(phases[kDxe.ToString()], "DXE");
  // A volume's phase follows from the modules in it, so the empty one has none.
  EXPECT_EQ(phases[kEmpty.ToString()], "");
  EXPECT_EQ(machines["TE"], "IA32");
  EXPECT_EQ(machines["PE32"], "X64");
  const CommandResult text = env.Run("list " + env.Image);
  EXPECT_NE(text.Out.find("gEfiVariableArchProtocolGuid"), std::string::npos)
      << "well-known GUIDs by name";
  EXPECT_EQ(env.Run("--version").Out, std::string("fwimage ") + BOARD_VERSION_TEXT + "\n");
}

// Each image's debug directory: the CodeView record that names its symbol file, in the text
// and the JSON listing; board_dxe has none.
TEST(FwimageList, ShowsTheCodeViewRecordOfEachImage) {
  Env env;
  // The expected values come from the built images themselves, one TE and one PE32, keyed by the
  // symbol file that each record names. A new build may change the GUIDs without a change here.
  std::map<std::string, std::string> guids;
  for (const char *image : {"board_pei.te", "board_smm.efi"}) {
    std::optional<CodeViewRecord> record;
    std::string err;
    ASSERT_TRUE(ReadDebugRecord(*ReadBinaryFile(ImageDir() + "/" + image), record, err)) << err;
    ASSERT_TRUE(record.has_value()) << image;
    guids[record->Name] = record->Signature.ToString();
  }
  const CommandResult text = env.Run("list " + env.Image);
  ASSERT_EQ(text.Status, 0) << text.Err;
  for (const auto &[name, guid] : guids) {
    EXPECT_NE(text.Out.find(" debug CodeView " + name + " " + guid + " age 1\n"), std::string::npos)
        << text.Out;
  }
  const nlohmann::json j = nlohmann::json::parse(env.Run("list --json " + env.Image).Out);
  std::map<std::string, int> named;
  int without = 0;
  for (const auto &e : j["entries"]) {
    if (e["kind"] == "section" && e.contains("machine")) {
      if (!e.contains("debug")) {
        ++without;
        continue;
      }
      EXPECT_EQ(e["debug"]["type"], "CodeView");
      EXPECT_EQ(e["debug"]["age"], 1);
      // For a symbol file not in guids, operator[] gives an empty string, so an unexpected name
      // fails this comparison.
      EXPECT_EQ(e["debug"]["guid"], guids[e["debug"]["symbolFile"]]);
      ++named[e["debug"]["symbolFile"]];
    }
  }
  EXPECT_EQ(named["board_pei.debug"], 1);
  EXPECT_EQ(named["board_smm.debug"], 2); // in the DXE volume and in the inner one
  EXPECT_EQ(without, 1);                  // board_dxe
}

// A new build of board_dxe: the same file with another VERSION section (build 7, "2.0").
std::vector<uint8_t> NewBuildOfBoardDxe() {
  const std::vector<uint8_t> old = Module("board_dxe");
  FileInfo info;
  std::string err;
  EXPECT_TRUE(ParseFileHeader(old, 0, true, info, err)) << err;
  const auto data = std::span<const uint8_t>(old).subspan(info.DataOffset(), info.DataSize());
  std::vector<SectionInfo> sections;
  EXPECT_TRUE(Succeeded(ParseSections(data, sections)));
  std::vector<uint8_t> stream;
  // Sections are copied in order and put at their old offsets. Data ending at 0x2A before a
  // section at 0x2C, for example, gets two zero bytes. resize would cut a stream that is already
  // longer than the next offset, so the new version section must not reach past the start of a
  // section that follows it.
  for (const SectionInfo &sec : sections) {
    if (sec.Type == kSectionVersion) {
      AppendSection(stream, MakeVersionSection(7, "2.0"));
    } else {
      // Padding before a section is kept as it was (the image section's alignment).
      stream.resize(sec.Offset, 0);
      stream.insert(stream.end(), data.begin() + sec.Offset, data.begin() + sec.Offset + sec.Size);
    }
  }
  std::vector<uint8_t> file;
  EXPECT_TRUE(RebuildFile(old, info, stream, file, err)) << err;
  return file;
}

TEST(FwimageEdit, ReplaceTellsTheOldAndNewVersionAndSizeAndDiffShowsIt) {
  Env env;
  const std::vector<uint8_t> build = NewBuildOfBoardDxe();
  WriteBinaryFile(env.Dir / "new.ffs", build);
  const CommandResult r =
      env.Run("replace " + env.Image + " --out " + env.Out + " " + (env.Dir / "new.ffs"));
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("version: " + kReleaseVersion + " -> build 7 \"2.0\""), std::string::npos)
      << r.Out;
  EXPECT_NE(r.Out.find("size: " + Hex(Module("board_dxe").size()) + " -> " + Hex(build.size())),
            std::string::npos)
      << r.Out;
  const CommandResult diff = env.Run("diff " + env.Image + " " + env.Out);
  // diff exits 1 when the images differ and, as the last check shows, 0 when they are the same; 1
  // is not a failure here.
  EXPECT_EQ(diff.Status, 1) << diff.Err;
  EXPECT_NE(diff.Out.find("~ file " + std::string(kDxeFile) + " \"board_dxe\" (DRIVER): version " +
                          kReleaseVersion + " -> build 7 \"2.0\""),
            std::string::npos)
      << diff.Out;
  EXPECT_NE(diff.Out.find("0 added, 0 removed, 1 changed"), std::string::npos) << diff.Out;
  const nlohmann::json j =
      nlohmann::json::parse(env.Run("diff --json " + env.Image + " " + env.Out).Out);
  ASSERT_EQ(j["files"].size(), 1u) << j.dump();
  EXPECT_EQ(j["files"][0]["change"], "changed");
  EXPECT_EQ(j["files"][0]["b"]["version"], "build 7 \"2.0\"");
  EXPECT_EQ(j["files"][0]["b"]["ui"], "board_dxe");
  const CommandResult same = env.Run("diff " + env.Image + " " + env.Image);
  EXPECT_EQ(same.Status, 0) << same.Out;
}

TEST(FwimageEdit, DiffNamesAddedRemovedAndMovedFiles) {
  Env env;
  // board_smm out of the DXE volume, board_dxe's new build appended to the empty volume.
  ASSERT_EQ(env.Run("remove " + env.Image + " --file " + kSmmFile + " --volume 1 --out " + env.Out)
                .Status,
            0);
  WriteBinaryFile(env.Dir / "new.ffs", NewBuildOfBoardDxe());
  // The edit reads and writes the same path, so the steps build on each other in env.Out.
  ASSERT_EQ(env.Run("remove " + env.Out + " --file board_dxe --out " + env.Out).Status, 0);
  ASSERT_EQ(
      env.Run("insert " + env.Out + " --volume 2 --out " + env.Out + " " + (env.Dir / "new.ffs"))
          .Status,
      0);
  const nlohmann::json j =
      nlohmann::json::parse(env.Run("diff --json " + env.Image + " " + env.Out).Out);
  std::map<std::string, std::string> change;
  // An entry has side b when the file is in the second image; a removed file has side a alone, so
  // its name is taken from there.
  for (const auto &f : j["files"]) {
    change[(f.contains("b") ? f["b"] : f["a"])["name"]] = f["change"];
  }
  EXPECT_EQ(change[kSmmFile], "removed");
  // The same GUID was in volume #1 and is now in #2 with other bytes, so diff joins both into one
  // entry instead of a removed and an added file. The removed count of 1 is thus board_smm alone.
  EXPECT_EQ(change[kDxeFile], "changed and moved") << j.dump(1);
  EXPECT_EQ(j["removed"], 1);
  EXPECT_EQ(j["moved"], 1);
}

TEST(FwimageEdit, DryRunWritesNothingAndSaysWhatItWouldDo) {
  Env env;
  WriteBinaryFile(env.Dir / "new.ffs", NewBuildOfBoardDxe());
  // A file without an image in it, so add-volume has nothing to rebase.
  FileRecipe raw;
  raw.Name = *Guid::Parse("01234567-89AB-4CDE-8F01-23456789ABCD");
  std::vector<uint8_t> rawFile;
  std::string err;
  ASSERT_TRUE(MakeFile(raw, std::vector<uint8_t>(64, 1), true, rawFile, err)) << err;
  WriteBinaryFile(env.Dir / "raw.ffs", rawFile);
  for (const char *args :
       {"insert {image} --volume 2 --dry-run --out {out} {images}/board_dxe.ffs --allow-duplicate",
        "replace {image} --dry-run --out {out} {dir}/new.ffs",
        "remove {image} --file board_dxe --dry-run --out {out}",
        "add-volume {image} --dry-run --out {out} {dir}/raw.ffs"}) {
    // Fills in the placeholders. The closing brace belongs to the key, so {image} does not match
    // the start of {images}. {dir} becomes the folder with "/." at its end, which names the same
    // folder.
    std::string command = args;
    for (const auto &[key, value] : {std::pair<std::string, std::string>{"{image}", env.Image},
                                     {"{out}", env.Out},
                                     {"{dir}", env.Dir / "."},
                                     {"{images}", ShellWord(ImageDir())}}) {
      // The search starts again from the beginning after each replacement and ends when the key is
      // gone, so a value must not contain its own key.
      for (size_t at; (at = command.find(key)) != std::string::npos;) {
        command.replace(at, key.size(), value);
      }
    }
    const CommandResult r = env.Run(command);
    EXPECT_EQ(r.Status, 0) << command << "\n" << r.Err;
    EXPECT_NE(r.Out.find("dry run: " + env.Out + " not written"), std::string::npos) << r.Out;
    // rfind with position 0 can match at the start alone, so this line has to be the first of the
    // output, before the report of the edit.
    EXPECT_EQ(r.Out.rfind("dry run, nothing written; the edit would give:\n", 0), 0u) << r.Out;
    EXPECT_FALSE(std::filesystem::exists(env.Out)) << command;
    EXPECT_TRUE(*ReadBinaryFile(env.Image) == env.Bytes);
  }
}

TEST(FwimageEdit, RemoveAprioriTakesTheEntryOffTheList) {
  Env env;
  // A driver started a-priori in the empty volume (#2), beside one that is not.
  ASSERT_EQ(env.Run("insert " + env.Image + " --volume 2 --apriori --allow-duplicate --out " +
                    env.Out + " " + ShellWord(ImageDir()) + "/board_dxe.ffs")
                .Status,
            0);
  WriteBinaryFile(env.Dir / "new.ffs", NewBuildOfBoardDxe());
  // Both removals start from this copy, because each of them writes its result to env.Out.
  const std::string withList = env.Dir / "with-list.fd";
  std::filesystem::copy_file(env.Out, withList);
  ASSERT_EQ(AprioriList(Read(*ReadBinaryFile(withList)), kEmpty).size(), 1u);
  // Without --apriori the list entry outlives its file: the message says so, and the list still
  // has one GUID. --volume 2 is needed because the DXE volume holds the same file.
  const CommandResult keep =
      env.Run("remove " + withList + " --file " + kDxeFile + " --volume 2 --out " + env.Out);
  ASSERT_EQ(keep.Status, 0) << keep.Err;
  EXPECT_NE(keep.Out.find("the file's entry in the a-priori list is kept (--apriori removes it)"),
            std::string::npos)
      << keep.Out;
  EXPECT_EQ(AprioriList(Read(*ReadBinaryFile(env.Out)), kEmpty).size(), 1u);
  const CommandResult drop = env.Run("remove " + withList + " --file " + kDxeFile +
                                     " --volume 2 --apriori --out " + env.Out);
  ASSERT_EQ(drop.Status, 0) << drop.Err;
  // The list held one GUID, so with that entry gone nothing is left in it and the list itself is
  // removed as well.
  EXPECT_NE(drop.Out.find("a-priori list removed (it named only that file)"), std::string::npos)
      << drop.Out;
  const std::vector<uint8_t> out = *ReadBinaryFile(env.Out);
  EXPECT_TRUE(AprioriList(Read(out), kEmpty).empty());
  EXPECT_EQ(Find(Read(out), kEmpty, kDxeFile), nullptr);
  ExpectOthersKept(*ReadBinaryFile(withList), out, kEmpty.ToString());
}

TEST(FwimageSelect, FilesByUiNameAndAmbiguousNamesRefusedWithTheCandidates) {
  Env env;
  ASSERT_EQ(env.Run("extract " + env.Image + " --file board_dxe --section pe32 --out " +
                    (env.Dir / "dxe.efi"))
                .Status,
            0);
  EXPECT_TRUE(*ReadBinaryFile(env.Dir / "dxe.efi") ==
              *ReadBinaryFile(ImageDir() + "/board_dxe.efi"));
  // A second file named "board_dxe" under another GUID.
  std::vector<uint8_t> twin = Module("board_dxe");
  // The name GUID is the first 16 bytes of the file header, so copying over the start renames the
  // file and leaves its UI name board_dxe. The header's checksum covers the name and has to be
  // computed again, or the file would count as damaged.
  const Guid other = *Guid::Parse("5A1B2C3D-4E5F-4A6B-9C8D-E0F1A2B3C4D5");
  std::copy(other.Bytes.begin(), other.Bytes.end(), twin.begin());
  RefreshFileChecksums(twin, true);
  WriteBinaryFile(env.Dir / "twin.ffs", twin);
  ASSERT_EQ(
      env.Run("insert " + env.Image + " --volume 2 --out " + env.Out + " " + (env.Dir / "twin.ffs"))
          .Status,
      0);
  // Two files with different GUIDs share the UI name, so the tool must not pick one: it lists both
  // with their volumes and writes nothing.
  const CommandResult r =
      env.Run("remove " + env.Out + " --file board_dxe --out " + (env.Dir / "x.fd"));
  EXPECT_EQ(r.Status, 2);
  EXPECT_NE(r.Err.find("\"board_dxe\" names 2 different files (" + std::string(kDxeFile) +
                       " in volume " + kDxe.ToString()),
            std::string::npos)
      << r.Err;
  EXPECT_NE(r.Err.find(other.ToString() + " in volume " + kEmpty.ToString()), std::string::npos)
      << r.Err;
  EXPECT_FALSE(std::filesystem::exists(env.Dir / "x.fd"));
}

TEST(FwimageSelect, PhaseNamesTheVolumeOfItsCoreAndTwoCandidatesAreRefused) {
  Env env;
  // board_pei's file posing as a PEI core, in the empty volume (#2).
  std::vector<uint8_t> core = Module("board_pei");
  // A new name keeps the file from being refused as a duplicate of board_pei. Byte 18 of the
  // header is the file type; the header checksum covers it and the name, so the checksums are
  // refreshed last.
  const Guid name = *Guid::Parse("6A1B2C3D-4E5F-4A6B-9C8D-E0F1A2B3C4D5");
  std::copy(name.Bytes.begin(), name.Bytes.end(), core.begin());
  core[18] = kFilePeiCore;
  RefreshFileChecksums(core, true);
  WriteBinaryFile(env.Dir / "core.ffs", core);
  const std::string one = env.Dir / "one.fd";
  ASSERT_EQ(
      env.Run("insert " + env.Image + " --volume 2 --out " + one + " " + (env.Dir / "core.ffs"))
          .Status,
      0);
  // MakeImage's volumes hold no core, so before the insertion pei named no volume. Now it names
  // #2, at 0xFFF80000 + 2 * 0x20000 = 0xFFFC0000.
  const CommandResult chosen =
      env.Run("extract " + one + " --volume pei --out " + (env.Dir / "v.fv"));
  ASSERT_EQ(chosen.Status, 0) << chosen.Err;
  EXPECT_EQ(chosen.Out.rfind("extracted volume " + kEmpty.ToString() + " @0xFFFC0000 #2", 0), 0u)
      << chosen.Out;
  // A second one in volume #0: refused with both.
  std::vector<uint8_t> second = core;
  const Guid other = *Guid::Parse("6B1B2C3D-4E5F-4A6B-9C8D-E0F1A2B3C4D5");
  std::copy(other.Bytes.begin(), other.Bytes.end(), second.begin());
  RefreshFileChecksums(second, true);
  WriteBinaryFile(env.Dir / "second.ffs", second);
  ASSERT_EQ(
      env.Run("insert " + one + " --volume 0 --out " + env.Out + " " + (env.Dir / "second.ffs"))
          .Status,
      0);
  const CommandResult two =
      env.Run("extract " + env.Out + " --volume pei --out " + (env.Dir / "w.fv"));
  EXPECT_EQ(two.Status, 2);
  EXPECT_NE(two.Err.find("--volume: pei is ambiguous: 2 volumes (volume " + kPei.ToString() +
                         " @0xFFF80000 #0, volume " + kEmpty.ToString() +
                         " @0xFFFC0000 #2); select one by its position #N"),
            std::string::npos)
      << two.Err;
  EXPECT_FALSE(std::filesystem::exists(env.Dir / "w.fv"));
}

TEST(FwimageRead, SingleFfsFileIsListedCheckedAndExtractedLikeAnImage) {
  Env env;
  const std::string ffs = ShellWord(ImageDir()) + "/board_dxe.ffs";
  const nlohmann::json j = nlohmann::json::parse(env.Run("list --json " + ffs).Out);
  EXPECT_EQ(j["ffsFile"], true);
  ASSERT_FALSE(j["entries"].empty());
  EXPECT_EQ(j["entries"][0]["name"], kDxeFile);
  EXPECT_EQ(j["entries"][0]["ui"], "board_dxe");
  bool version = false;
  for (const auto &e : j["entries"]) {
    if (e["kind"] == "section" && e["type"] == "VERSION") {
      // What the text listing shows: the release's build number and version text.
      EXPECT_EQ(e["build"], BOARD_BUILD_NUMBER);
      EXPECT_EQ(e["text"], BOARD_VERSION_TEXT);
      version = true;
    }
  }
  EXPECT_TRUE(version);
  EXPECT_NE(env.Run("list " + ffs).Out.find(kReleaseVersion), std::string::npos);
  const CommandResult check = env.Run("check " + ffs);
  EXPECT_EQ(check.Status, 0) << check.Out << check.Err;
  EXPECT_NE(check.Out.find("one FFS file, 0 fault(s)"), std::string::npos) << check.Out;
  const CommandResult extract =
      env.Run("extract " + ffs + " --file board_dxe --section pe32 --out " + (env.Dir / "x.efi"));
  ASSERT_EQ(extract.Status, 0) << extract.Err;
  EXPECT_TRUE(*ReadBinaryFile(env.Dir / "x.efi") == *ReadBinaryFile(ImageDir() + "/board_dxe.efi"));
}

TEST(FwimageRead, TruncatedImageIsCalledTruncatedWithBothSizes) {
  Env env;
  // Cut in the middle of the second volume: the rest is gone.
  const size_t cut = kVolumeSize + kVolumeSize / 2;
  // The cut is at 0x30000: volume #0 is whole, #1 has its header and half its bytes, and the
  // volumes from #2 on are gone.
  WriteBinaryFile(env.Image, std::vector<uint8_t>(env.Bytes.begin(), env.Bytes.begin() + cut));
  const CommandResult list = env.Run("list " + env.Image);
  EXPECT_EQ(list.Status, 2);
  // Just the volumes whose headers are left can be counted: #1 starts at 0x20000 and claims
  // 0x20000, so 0x40000 bytes are needed, not the 0x80000 of the full image.
  const std::string said = "the image has " + Hex(cut) + " bytes, its volumes need " +
                           Hex(2 * kVolumeSize) + " (#1 at +" + Hex(kVolumeSize) + " says " +
                           Hex(kVolumeSize) + " bytes)";
  EXPECT_EQ(list.Out.rfind("TRUNCATED: " + said + "\n", 0), 0u) << list.Out;
  // Placed where the images that execute in place in it were linked for, as the whole image:
  // not at the addresses an image ending at 4 GiB would have.
  EXPECT_NE(list.Out.find("volume " + kPei.ToString() + " @0xFFF80000 #0"), std::string::npos)
      << list.Out;
  // Without such images, where a cut image lies is not known: offsets, no shifted addresses.
  const std::string tail = env.Dir / "tail.fd";
  // Starts at the DXE volume, which is therefore #0 here, and has 0x10000 bytes. Its drivers are
  // not linked for a flash address, so nothing tells where it lies.
  WriteBinaryFile(tail,
                  std::vector<uint8_t>(env.Bytes.begin() + kVolumeSize, env.Bytes.begin() + cut));
  const CommandResult unplaced = env.Run("list " + tail);
  EXPECT_NE(unplaced.Out.find("TRUNCATED: the image has " + Hex(cut - kVolumeSize)),
            std::string::npos)
      << unplaced.Out;
  EXPECT_NE(unplaced.Out.find("volume " + kDxe.ToString() + " +0x0 #0"), std::string::npos)
      << unplaced.Out;
  EXPECT_EQ(unplaced.Out.find(" @0x"), std::string::npos) << unplaced.Out;
  const CommandResult check = env.Run("check " + env.Image);
  EXPECT_EQ(check.Status, 1);
  EXPECT_NE(check.Out.find("truncated: " + said), std::string::npos) << check.Out;
  const nlohmann::json j = nlohmann::json::parse(env.Run("list --json " + env.Image).Out);
  EXPECT_EQ(j["truncated"]["expected"], 2 * kVolumeSize);
  EXPECT_EQ(j["truncated"]["actual"], cut);
  // Volume 0 lies whole before the cut, and extract still refuses, because the image as a whole is
  // truncated.
  const CommandResult extract =
      env.Run("extract " + env.Image + " --volume 0 --out " + (env.Dir / "v.fv"));
  EXPECT_EQ(extract.Status, 2);
  EXPECT_NE(extract.Err.find("truncated: " + said), std::string::npos) << extract.Err;
}

TEST(FwimageHelp, EveryCommandHasHelpListingItsOptions) {
  const CommandResult all = RunCapture(FwimagePath() + " --help");
  ASSERT_EQ(all.Status, 0);
  std::vector<std::string> commands;
  std::istringstream lines(all.Out);
  for (std::string line; std::getline(lines, line);) {
    // The first usage line begins with "usage:" and the tool's name comes second; on the other
    // lines the tool's name comes first. Lines of other text leave tool different from fwimage and
    // add no command.
    std::istringstream words(line);
    std::string first, tool, command;
    words >> first;
    // (the word before the command: "usage:" on the first line)
    if (first != "usage:") {
      tool = first;
    } else {
      words >> tool;
    }
    // The command's words: up to the first argument (upper case) or option.
    for (std::string word; tool == "fwimage" && words >> word;) {
      // A word that does not start with a lower-case letter ends the command: "fwimage add-volume
      // IMAGE --out OUT" gives add-volume. A command of two words is joined with a space.
      if (!std::islower(static_cast<unsigned char>(word[0]))) {
        break;
      }
      command += (command.empty() ? "" : " ") + word;
    }
    if (!command.empty()) {
      commands.push_back(command);
    }
  }
  // Guards the loop below, which would pass without a check if the parsing found no commands.
  EXPECT_GE(commands.size(), 9u) << all.Out;
  for (const std::string &c : commands) {
    const CommandResult help = RunCapture(FwimagePath() + " " + c + " --help");
    EXPECT_EQ(help.Status, 0) << c;
    EXPECT_EQ(help.Out.rfind("usage: fwimage " + c + " ", 0), 0u) << help.Out;
    // Every option of the synopsis is described.
    std::istringstream synopsis(help.Out.substr(0, help.Out.find("\n  ")));
    for (std::string word; synopsis >> word;) {
      // An option may stand in brackets: "[--grow]" is taken from the dashes and cut at the
      // bracket, leaving --grow. Words without dashes are arguments and are skipped.
      const size_t at = word.find("--");
      if (at == std::string::npos) {
        continue;
      }
      std::string option = word.substr(at);
      option = option.substr(0, option.find_first_of("] "));
      // A description starts on its own line, two spaces in, which tells it apart from the mention
      // in the synopsis.
      EXPECT_NE(help.Out.find("\n  " + option), std::string::npos) << c << ": " << option;
    }
  }
}

struct BadCase {
  // Becomes part of the test's name, so it has to be unique in the table and made of letters,
  // digits and underscores.
  const char *Name;
  const char *Args; // {image} {out} {dir} {images} replaced
  const char *Message;
};

// Each row runs on a new image, so the order is free. The tool stops at the first guard that
// refuses, so a row for a later guard waives the earlier ones: X64DriverAmongIa32Images passes
// --allow-phase to reach the machine check. Addresses follow from MakeImage, and AD4E5F60 is the
// volume inside the compressed data.
const BadCase kBad[] = {
    {"DriverIntoPeiVolume", "insert {image} --volume 0 --out {out} {images}/board_dxe.ffs",
     "is not dispatched in volume 6F1D2A3B"},
    {"PeimIntoDxeVolume", "insert {image} --volume 1 --out {out} {images}/board_pei.ffs",
     "which holds DXE modules (--allow-phase"},
    {"X64DriverAmongIa32Images",
     "insert {image} --volume 0 --allow-phase --out {out} {images}/board_dxe.ffs",
     "holds an X64 image; the images in volume 6F1D2A3B-4C5D-4E6F-8091-A2B3C4D5E6F7 @0xFFF80000 #0 "
     "are IA32 (--allow-machine"},
    {"DuplicateGuid", "insert {image} --volume 2 --out {out} {images}/board_smm.ffs",
     "is already there: volume 7A1B2C3D-4E5F-4A6B-9C8D-E0F1A2B3C4D5 @0xFFFA0000 #1 file at "
     "@0xFFFA"},
    {"DuplicateInTheSameVolume",
     "insert {image} --volume 1 --allow-duplicate --out {out} {images}/board_smm.ffs",
     "is already in volume 7A1B2C3D-4E5F-4A6B-9C8D-E0F1A2B3C4D5 @0xFFFA0000 #1 at @0xFFFA"},
    {"PeimWhereNoAddressIsKnown",
     "insert {image} --volume AD4E5F60-7182-4D9E-AFB0-12C3D4E5F608 --allow-phase "
     "--allow-machine --allow-duplicate --out {out} {images}/board_pei.ffs",
     "give it with --rebase ADDR"},
    {"PeImageAsFfs", "insert {image} --volume 1 --out {out} {images}/board_dxe.efi",
     "board_dxe.efi: not an FFS file: it starts like a PE image"},
    {"TextAsFfs", "insert {image} --volume 1 --out {out} {dir}/note.txt",
     "note.txt: not an FFS file"},
    {"UnknownVolumeName",
     "insert {image} --volume 01234567-89AB-4CDE-8F01-23456789ABCD --out {out} "
     "{images}/board_dxe.ffs",
     "the image has #0 6F1D2A3B-4C5D-4E6F-8091-A2B3C4D5E6F7, #1 7A1B2C3D"},
    {"NoSuchPosition", "insert {image} --volume 9 --out {out} {images}/board_dxe.ffs",
     "no volume #9 (the image has 5)"},
    {"OutputFolderMissing", "replace {image} --out {dir}/missing/out.fd {images}/board_dxe.ffs",
     "cannot be written: No such file or directory"},
    {"ReplaceMissingFile", "replace {image} --out {out} {dir}/other.ffs", "no file 0123"},
    {"RemoveMissingFile", "remove {image} --file 01234567-89AB-4CDE-8F01-23456789ABCD --out {out}",
     "no file 0123"},
    {"RemoveAmbiguous", "remove {image} --file 2AE18FDA-72DC-4CC0-88AD-3EC49211EC88 --out {out}",
     "is in 2 volumes"},
    {"ExtractMissingSection",
     "extract {image} --file 3F653D20-EE9C-404D-A657-158AC2D5B618 --section te --out {out}",
     "has no TE section"},
    {"ExtractUnknownSectionType",
     "extract {image} --file 3F653D20-EE9C-404D-A657-158AC2D5B618 --section blob --out {out}",
     "unknown section type 'blob'"},
    {"VolumeNameTaken",
     "add-volume {image} --name 7A1B2C3D-4E5F-4A6B-9C8D-E0F1A2B3C4D5 --out {out} "
     "{dir}/other.ffs",
     "is already taken by volume 7A1B2C3D"},
    {"AddVolumeDuplicate", "add-volume {image} --out {out} {images}/board_pei.ffs",
     "is already there"},
    {"FullVolumeWithoutGrow",
     "insert {image} --volume AD4E5F60-7182-4D9E-AFB0-12C3D4E5F608 --allow-duplicate --out {out} "
     "{dir}/big.ffs",
     "(--grow lets a volume"},
    {"GrowInFlash", "insert {image} --volume 1 --grow --out {out} {dir}/big.ffs",
     "lies in flash and cannot change its length"},
    {"UnknownPhase", "insert {image} --volume smm --out {out} {images}/board_dxe.ffs",
     "--volume: 'smm' is not a GUID, a position or a phase; give the volume's name GUID"},
    {"PhaseWithoutItsCore", "insert {image} --volume pei --out {out} {images}/board_pei.ffs",
     "--volume: pei: the image has no PEI core"},
    {"UiNameNotInImage", "remove {image} --file board_nothing --out {out}",
     "--file: no file named \"board_nothing\" in the image (give a file GUID"},
    {"VolumeNameNotAGuid", "add-volume {image} --name DXE --out {out} {dir}/other.ffs",
     "--name: 'DXE' is not a GUID (8-4-4-4-12 hexadecimal digits"},
    {"DiffAgainstNonImage", "diff {image} {dir}/note.txt",
     "note.txt: not a flash image: no firmware volume found in 0x1C bytes; and not an FFS file"},
    {"DiffImageAgainstFfsFile", "diff {image} {images}/board_dxe.ffs",
     "diff compares two of a kind"},
    {"ReplaceInAnotherVolume", "replace {image} --volume 0 --out {out} {images}/board_dxe.ffs",
     "is not in volume 6F1D2A3B-4C5D-4E6F-8091-A2B3C4D5E6F7 @0xFFF80000 #0; it is in volume "
     "7A1B2C3D-4E5F-4A6B-9C8D-E0F1A2B3C4D5 @0xFFFA0000 #1 (--volume 1)"},
    {"StrictRefusesAModuleThatCannotStart",
     "insert {image} --volume 2 --strict --allow-duplicate --out {out} {images}/board_dxe.ffs",
     "refused under --strict, 1 module(s) would never start: file "
     "3F653D20-EE9C-404D-A657-158AC2D5B618 \"board_dxe\" (DRIVER) in volume "
     "8B2C3D4E-5F60-4B7C-8D9E-F0A1B2C3D4E6 @0xFFFC0000 #2: will not start: the image has no DXE "
     "core"},
};

class BadCommandTest : public testing::TestWithParam<BadCase> {};

TEST_P(BadCommandTest, OneLineExitTwoNothingWrittenInputUntouched) {
  Env env;
  // The text is 28 bytes long; the row DiffAgainstNonImage expects that size as 0x1C.
  WriteBinaryFile(env.Dir / "note.txt",
                  {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n', 'n', 'o',
                   't', ' ', 'a', 'n', ' ', 'F', 'F', 'S', ' ', 'f', 'i', 'l',  'e', '\n'});
  std::string err;
  std::vector<uint8_t> other, big;
  FileRecipe r;
  r.Name = *Guid::Parse("01234567-89AB-4CDE-8F01-23456789ABCD");
  ASSERT_TRUE(MakeFile(r, std::vector<uint8_t>(64, 1), true, other, err)) << err;
  WriteBinaryFile(env.Dir / "other.ffs", other);
  r.Name = *Guid::Parse("11234567-89AB-4CDE-8F01-23456789ABCD");
  // With 0x30000 bytes of data the file is larger than the 0x20000 and 0x10000 volumes, so it
  // cannot fit whatever their free space.
  ASSERT_TRUE(MakeFile(r, std::vector<uint8_t>(0x30000, 2), true, big, err)) << err;
  WriteBinaryFile(env.Dir / "big.ffs", big);
  std::string args = GetParam().Args;
  for (const auto &[key, value] : {std::pair<std::string, std::string>{"{image}", env.Image},
                                   {"{out}", env.Out},
                                   {"{dir}", env.Dir / ""},
                                   {"{images}", ShellWord(ImageDir())}}) {
    for (size_t at; (at = args.find(key)) != std::string::npos;) {
      // env.Dir / "" ends in a slash, which is cut off here because the rows write the slash after
      // {dir} themselves.
      args.replace(at, key.size(), key == "{dir}" ? value.substr(0, value.size() - 1) : value);
    }
  }
  const CommandResult c = env.Run(args);
  EXPECT_EQ(c.Status, 2) << args << "\n" << c.Out;
  EXPECT_EQ(std::count(c.Err.begin(), c.Err.end(), '\n'), 1) << c.Err;
  EXPECT_NE(c.Err.find(GetParam().Message), std::string::npos) << c.Err;
  EXPECT_FALSE(std::filesystem::exists(env.Out));
  EXPECT_FALSE(std::filesystem::exists(env.Out + ".fwimage-tmp"));
  EXPECT_TRUE(*ReadBinaryFile(env.Image) == env.Bytes);
  // Every option the message advises is one the command takes.
  const std::string command = args.substr(0, args.find(' '));
  const std::string help = env.Run(command + " --help").Out;
  for (size_t at = 0; (at = c.Err.find("--", at)) != std::string::npos;) {
    // An option's name ends at the first character that is neither a small letter nor a hyphen:
    // "(--allow-phase to put" gives --allow-phase, and "--volume: 'smm'" gives --volume. The next
    // search starts from that end.
    const size_t end = c.Err.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
    const std::string option = c.Err.substr(at, end - at);
    EXPECT_NE(help.find("\n  " + option + " "), std::string::npos)
        << command << " does not take " << option << " that its message names: " << c.Err;
    at = end;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BadCommandTest, testing::ValuesIn(kBad),
                         [](const auto &info) { return std::string(info.param.Name); });

// The advice of a refusal, followed: each step runs the previous command with what the message
// advised, until the command does what was asked.
struct AdviceStep {
  const char *Args; // {image} {out} {dir} {images} replaced
  // 0 also means that the output file has to exist after the step, and another value that it must
  // not.
  int Status;
  const char *Says; // in stderr for a refusal, in stdout otherwise
};
// The steps share one Env, but they leave {image} unchanged and the output is removed after each,
// so a later step does not build on an earlier one's result.
struct AdviceCase {
  const char *Name;
  std::vector<AdviceStep> Steps;
};

// In PhaseThenMachine one command is refused three times, for phase, machine and duplicate in that
// order, since each refusal names just its own option. In DuplicateThenReplaceThenVolume the
// replace is ambiguous because of the two copies MakeImage puts in, not because of the copy the
// step before added.
const AdviceCase kAdvice[] = {
    {"PhaseThenMachine",
     {{"insert {image} --volume 0 --out {out} {images}/board_dxe.ffs", 2,
       "(--allow-phase to put it there anyway)"},
      {"insert {image} --volume 0 --allow-phase --out {out} {images}/board_dxe.ffs", 2,
       "(--allow-machine to put it there anyway)"},
      {"insert {image} --volume 0 --allow-phase --allow-machine --out {out} "
       "{images}/board_dxe.ffs",
       2, "(--allow-duplicate to add it anyway"},
      {"insert {image} --volume 0 --allow-phase --allow-machine --allow-duplicate --out {out} "
       "{images}/board_dxe.ffs",
       0, "inserted 1 file(s)"}}},
    {"DuplicateThenReplaceThenVolume",
     {{"insert {image} --volume 2 --out {out} {images}/board_smm.ffs", 2,
       "(--allow-duplicate to add it anyway, or fwimage replace for a new build)"},
      {"insert {image} --volume 2 --allow-duplicate --out {out} {images}/board_smm.ffs", 0,
       "inserted 1 file(s)"},
      {"replace {image} --out {out} {images}/board_smm.ffs", 2, "; choose with --volume"},
      {"replace {image} --out {out} --volume 1 {images}/board_smm.ffs", 0, "replaced file"}}},
    {"Grow",
     {{"insert {image} --volume AD4E5F60-7182-4D9E-AFB0-12C3D4E5F608 --allow-duplicate --out "
       "{out} {dir}/mid.ffs",
       2, "(--grow lets a volume inside compressed data grow"},
      {"insert {image} --volume AD4E5F60-7182-4D9E-AFB0-12C3D4E5F608 --allow-duplicate --grow "
       "--out {out} {dir}/mid.ffs",
       0, "volume grown from 0x10000 to"}}},
    {"RebaseAddress",
     {{"insert {image} --volume AD4E5F60-7182-4D9E-AFB0-12C3D4E5F608 --allow-phase "
       "--allow-machine --allow-duplicate --out {out} {images}/board_pei.ffs",
       2, "give it with --rebase ADDR"},
      {"insert {image} --volume AD4E5F60-7182-4D9E-AFB0-12C3D4E5F608 --allow-phase "
       "--allow-machine --allow-duplicate --rebase 0x900000 --out {out} {images}/board_pei.ffs",
       0, "for the volume at 0x900000"}}},
    {"RebaseNone",
     {{"insert {image} --volume 2 --rebase none --allow-duplicate --out {out} "
       "{images}/board_pei.ffs",
       2, "let it be rebased (--rebase auto or ADDR)"},
      {"insert {image} --volume 2 --rebase auto --allow-duplicate --out {out} "
       "{images}/board_pei.ffs",
       0, "for the volume at 0xFFFC0000"}}},
    {"AnotherVolumeName",
     {{"add-volume {image} --name 7A1B2C3D-4E5F-4A6B-9C8D-E0F1A2B3C4D5 --out {out} {dir}/raw.ffs",
       2, "(choose another with --name)"},
      {"add-volume {image} --name 11111111-2222-4333-8444-555555555555 --out {out} "
       "{dir}/raw.ffs",
       0, "volume 11111111-2222-4333-8444-555555555555 of"}}},
    {"TheVolumeHoldingTheFile",
     {{"replace {image} --volume 0 --out {out} {images}/board_dxe.ffs", 2, "(--volume 1)"},
      {"replace {image} --volume 1 --out {out} {images}/board_dxe.ffs", 0, "(at its place)"}}},
};

class AdviceTest : public testing::TestWithParam<AdviceCase> {};

TEST_P(AdviceTest, FollowingTheAdviceDoesWhatWasAsked) {
  Env env;
  std::string err;
  std::vector<uint8_t> file;
  FileRecipe r;
  r.Name = *Guid::Parse("01234567-89AB-4CDE-8F01-23456789ABCD");
  ASSERT_TRUE(MakeFile(r, std::vector<uint8_t>(64, 1), true, file, err)) << err;
  WriteBinaryFile(env.Dir / "raw.ffs", file);
  // Too big for the compressed volume's free space, small enough once it has grown.
  r.Name = *Guid::Parse("21234567-89AB-4CDE-8F01-23456789ABCD");
  // 0xF000 bytes of data leave 0x1000 of the volume's 0x10000 for its header, the file's header
  // and board_smm, which is not enough.
  ASSERT_TRUE(MakeFile(r, std::vector<uint8_t>(0xF000, 2), true, file, err)) << err;
  WriteBinaryFile(env.Dir / "mid.ffs", file);
  for (const AdviceStep &step : GetParam().Steps) {
    std::string args = step.Args;
    for (const auto &[key, value] : {std::pair<std::string, std::string>{"{image}", env.Image},
                                     {"{out}", env.Out},
                                     {"{dir}", env.Dir / "."},
                                     {"{images}", ShellWord(ImageDir())}}) {
      for (size_t at; (at = args.find(key)) != std::string::npos;) {
        args.replace(at, key.size(), value);
      }
    }
    const CommandResult c = env.Run(args);
    EXPECT_EQ(c.Status, step.Status) << args << "\n" << c.Err;
    EXPECT_NE((step.Status == 0 ? c.Out : c.Err).find(step.Says), std::string::npos)
        << args << "\n"
        << c.Out << c.Err;
    EXPECT_EQ(std::filesystem::exists(env.Out), step.Status == 0) << args;
    // Removed so that the next step's check sees its own output; after a refusal there is no file,
    // and remove then just returns false.
    std::filesystem::remove(env.Out);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, AdviceTest, testing::ValuesIn(kAdvice),
                         [](const auto &info) { return std::string(info.param.Name); });

} // namespace
