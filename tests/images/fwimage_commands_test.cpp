// The image tool's commands on a small flash image shaped like the firmware's: a PEI volume in
// flash holding board_pei (rebased for where it lies), a DXE volume in flash holding board_dxe
// and board_smm, a volume in flash without modules, and an outer volume whose LZMA-compressed
// file holds a volume with board_smm. Edits (replace, remove, extract, insert with rebasing and
// guards), the listing of a damaged image and `check`, and a table of bad inputs: each refused
// with one line on stderr, exit 2, no output file, the input untouched.
#include "ffs.h"
#include "firmware_volume.h"
#include "flash_image.h"
#include "flash_test_support.h"
#include "image_rebase.h"
#include "image_test_support.h"
#include "lzma_section.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

namespace {

const Guid kPei = *Guid::Parse("6F1D2A3B-4C5D-4E6F-8091-A2B3C4D5E6F7");
const Guid kDxe = *Guid::Parse("7A1B2C3D-4E5F-4A6B-9C8D-E0F1A2B3C4D5");
const Guid kEmpty = *Guid::Parse("8B2C3D4E-5F60-4B7C-8D9E-F0A1B2C3D4E6");
const Guid kOuter = *Guid::Parse("9C3D4E5F-6071-4C8D-9EAF-01B2C3D4E5F7");
const Guid kInner = *Guid::Parse("AD4E5F60-7182-4D9E-AFB0-12C3D4E5F608");
const char *const kPeiFile = "E3CBCFD7-D611-4EE8-9DD5-0185DE19E017";
const char *const kDxeFile = "3F653D20-EE9C-404D-A657-158AC2D5B618";
const char *const kSmmFile = "2AE18FDA-72DC-4CC0-88AD-3EC49211EC88";
constexpr size_t kVolumeSize = 0x20000;

std::vector<uint8_t> Module(const char *name) {
  return *ReadBinaryFile(ImageDir() + "/" + name + ".ffs");
}

// The image ends at 4 GiB: volume i lies at 4 GiB - 4 * kVolumeSize + i * kVolumeSize.
std::vector<uint8_t> MakeImage() {
  std::string err;
  std::vector<uint8_t> image;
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
  const uint64_t flash = (uint64_t{1} << 32) - 4 * kVolumeSize;
  add(kPei, {Module("board_pei")}, flash);
  add(kDxe, {Module("board_dxe"), Module("board_smm")}, std::nullopt);
  add(kEmpty, {}, std::nullopt);
  VolumeRecipe inner;
  inner.Name = kInner;
  inner.Length = 0x10000;
  std::vector<uint8_t> innerFv;
  EXPECT_TRUE(BuildVolume(inner, {Module("board_smm")}, innerFv, err)) << err;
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
  EXPECT_TRUE(ReadFlashImage(image, entries, err)) << err;
  return entries;
}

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
  EXPECT_TRUE(ParseSections(data, sections, err)) << err;
  for (const SectionInfo &s : sections) {
    uint64_t linked = 0;
    if (ImageLinkedAddress(data.subspan(s.BodyOffset(), s.BodySize()), s.Type, linked)) {
      return linked - (file.File.HeaderSize + s.BodyOffset());
    }
  }
  ADD_FAILURE() << "no image";
  return 0;
}

// Every file of `before` that the edit does not name is in `after`, byte for byte.
void ExpectOthersKept(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after,
                      const std::string &changed) {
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
  const CommandResult r =
      env.Run("replace " + env.Image + " --out " + env.Out + " " + ImageDir() + "/board_dxe.ffs");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_NE(r.Out.find("(at its place)"), std::string::npos) << r.Out;
  EXPECT_TRUE(*ReadBinaryFile(env.Out) == env.Bytes);
}

TEST(FwimageEdit, ReplacedPeimIsRebasedForItsFlashAddress) {
  Env env;
  // Linked for another place first: replace must rebase it for where it lies.
  const CommandResult r =
      env.Run("replace " + env.Image + " --out " + env.Out + " " + ImageDir() + "/board_pei.ffs");
  ASSERT_EQ(r.Status, 0) << r.Err;
  const auto after = Read(*ReadBinaryFile(env.Out));
  const FlashEntry *pei = Find(after, kPei, kPeiFile);
  ASSERT_NE(pei, nullptr);
  ASSERT_TRUE(pei->Address.has_value());
  EXPECT_EQ(LinkedFileAddress(*pei), *pei->Address);
  ExpectOthersKept(env.Bytes, *ReadBinaryFile(env.Out), kPeiFile);
}

TEST(FwimageEdit, RemoveInsideCompressedDataKeepsEverythingElse) {
  Env env;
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
  ASSERT_EQ(env.Run("extract " + env.Image + " --volume " + kInner.ToString() + " --out " +
                    (env.Dir / "inner.fv"))
                .Status,
            0);
  const std::vector<uint8_t> inner = *ReadBinaryFile(env.Dir / "inner.fv");
  VolumeInfo v;
  std::string err;
  ASSERT_TRUE(ParseVolume(inner, 0, v, err)) << err;
  EXPECT_EQ(v.Name, kInner);
  EXPECT_EQ(inner.size(), 0x10000u);
}

TEST(FwimageEdit, PeimIntoAVolumeInFlashWithoutImagesIsRebasedForItsFlashAddress) {
  Env env;
  // Selected by position (#2), as list prints it.
  const CommandResult r = env.Run("insert " + env.Image + " --volume 2 --out " + env.Out + " " +
                                  ImageDir() + "/board_pei.ffs --allow-duplicate");
  ASSERT_EQ(r.Status, 0) << r.Err;
  const auto after = Read(*ReadBinaryFile(env.Out));
  const FlashEntry *pei = Find(after, kEmpty, kPeiFile);
  ASSERT_NE(pei, nullptr);
  EXPECT_EQ(LinkedFileAddress(*pei), *pei->Address);
}

TEST(FwimageEdit, PeimIntoCompressedVolumeTakesTheGivenAddress) {
  Env env;
  const CommandResult r =
      env.Run("insert " + env.Image + " --volume " + kInner.ToString() + " --out " + env.Out +
              " --allow-phase --allow-machine --allow-duplicate --rebase 0x900000 " + ImageDir() +
              "/board_pei.ffs");
  ASSERT_EQ(r.Status, 0) << r.Err;
  const auto after = Read(*ReadBinaryFile(env.Out));
  const FlashEntry *pei = Find(after, kInner, kPeiFile);
  ASSERT_NE(pei, nullptr);
  EXPECT_EQ(LinkedFileAddress(*pei), 0x900000u + pei->File.Offset);
}

TEST(FwimageList, DamagedImageIsListedWithItsFaultAndCheckFails) {
  Env env;
  const auto entries = Read(env.Bytes);
  const FlashEntry *smm = Find(entries, kDxe, kSmmFile);
  ASSERT_NE(smm, nullptr);
  env.Bytes[smm->Offset + 17] ^= 0x5A; // data checksum
  WriteBinaryFile(env.Image, env.Bytes);
  const CommandResult list = env.Run("list " + env.Image);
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
  EXPECT_EQ(phases[kEmpty.ToString()], "");
  EXPECT_EQ(machines["TE"], "IA32");
  EXPECT_EQ(machines["PE32"], "X64");
  const CommandResult text = env.Run("list " + env.Image);
  EXPECT_NE(text.Out.find("gEfiVariableArchProtocolGuid"), std::string::npos)
      << "well-known GUIDs by name";
  EXPECT_EQ(env.Run("--version").Out.rfind("fwimage ", 0), 0u);
}

struct BadCase {
  const char *Name;
  const char *Args; // {image} {out} {dir} {images} replaced
  const char *Message;
};

const BadCase kBad[] = {
    {"DriverIntoPeiVolume", "insert {image} --volume 0 --out {out} {images}/board_dxe.ffs",
     "is not dispatched in volume 6F1D2A3B"},
    {"PeimIntoDxeVolume", "insert {image} --volume 1 --out {out} {images}/board_pei.ffs",
     "which holds DXE modules (--allow-phase"},
    {"X64DriverAmongIa32Images",
     "insert {image} --volume 0 --allow-phase --out {out} {images}/board_dxe.ffs",
     "holds a X64 image; the images in volume 6F1D2A3B-4C5D-4E6F-8091-A2B3C4D5E6F7 @0xFFF80000 #0 "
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
};

class BadCommandTest : public testing::TestWithParam<BadCase> {};

TEST_P(BadCommandTest, OneLineExitTwoNothingWrittenInputUntouched) {
  Env env;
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
  ASSERT_TRUE(MakeFile(r, std::vector<uint8_t>(0x30000, 2), true, big, err)) << err;
  WriteBinaryFile(env.Dir / "big.ffs", big);
  std::string args = GetParam().Args;
  for (const auto &[key, value] : {std::pair<std::string, std::string>{"{image}", env.Image},
                                   {"{out}", env.Out},
                                   {"{dir}", env.Dir / ""},
                                   {"{images}", ImageDir()}}) {
    for (size_t at; (at = args.find(key)) != std::string::npos;) {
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
}

INSTANTIATE_TEST_SUITE_P(Table, BadCommandTest, testing::ValuesIn(kBad),
                         [](const auto &info) { return std::string(info.param.Name); });

} // namespace
