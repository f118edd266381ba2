// The image tool on Debian's UEFI flash images of both widths: the three modules' files go
// into the DXE and PEI volumes inside the compressed main volume (with the a-priori lists),
// and a new volume for execution in place goes into the flash free space. Every file that was
// there stays byte for byte (compared after decompression), the firmware's fixed sizes stay,
// and both our reader and UEFIExtract read the result without a fault.
#include "ffs.h"
#include "flash_image.h"
#include "flash_test_support.h"
#include "image_rebase.h"
#include "image_test_support.h"
#include "lzma_section.h"
#include "module_file.h"
#include "te_image.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

struct Volumes {
  Guid Pei, Dxe;
  uint64_t PeiAddress = 0; // where the PEI volume's modules were linked to run
};

// The PEI and DXE volumes are the ones holding the PEI core and the DXE core.
Volumes FindVolumes(const std::vector<FlashEntry> &entries) {
  Volumes v;
  for (const FlashEntry &e : entries) {
    if (e.What != FlashEntry::Kind::File) {
      continue;
    }
    if (e.File.Type == kFilePeiCore) {
      v.Pei = e.ParentVolume;
    } else if (e.File.Type == kFileDxeCore) {
      v.Dxe = e.ParentVolume;
    }
  }
  return v;
}

std::vector<FlashEntry> Read(const std::vector<uint8_t> &image) {
  std::vector<FlashEntry> entries;
  std::string err;
  EXPECT_TRUE(Succeeded(ReadFlashImage(image, entries)));
  return entries;
}

const FlashEntry *FindFile(const std::vector<FlashEntry> &entries, const Guid &volume,
                           const std::string &ui) {
  for (const FlashEntry &e : entries) {
    if (e.What == FlashEntry::Kind::File && e.ParentVolume == volume && e.Ui == ui) {
      return &e;
    }
  }
  return nullptr;
}

// The address of the first byte of a file's image, from the image itself after rebasing.
uint64_t ImageAddressOf(const FlashEntry &file) {
  const std::span<const uint8_t> data =
      std::span<const uint8_t>(file.Bytes).subspan(file.File.HeaderSize);
  std::vector<SectionInfo> sections;
  std::string err;
  EXPECT_TRUE(Succeeded(ParseSections(data, sections)));
  for (const SectionInfo &s : sections) {
    uint64_t linked = 0;
    if (ImageLinkedAddress(data.subspan(s.BodyOffset(), s.BodySize()), s.Type, linked)) {
      return linked - (file.File.HeaderSize + s.BodyOffset());
    }
  }
  ADD_FAILURE() << "no image in the file";
  return 0;
}

class DebianImageTest : public testing::TestWithParam<const char *> {};

TEST_P(DebianImageTest, ModulesGoInAndEverythingElseStays) {
  const std::string source = std::string("/usr/share/OVMF/") + GetParam();
  if (!std::filesystem::exists(source)) {
    GTEST_SKIP() << source << " not installed";
  }
  const std::vector<uint8_t> original = *ReadBinaryFile(source);
  const std::vector<FlashEntry> before = Read(original);
  const Volumes v = FindVolumes(before);
  ASSERT_FALSE(v.Pei.IsAllOnes());
  const std::string pei = ImageDir() + "/board_pei.ffs";
  const std::string dxe = ImageDir() + "/board_dxe.ffs";
  const std::string smm = ImageDir() + "/board_smm.ffs";
  TempDir dir;
  const std::string tool = FwimagePath();
  for (const std::string &step :
       // The 32-bit image's DXE volume holds IA32 drivers: ours are x64, put there on purpose.
       {tool + " insert " + source + " --volume " + v.Dxe.ToString() +
            " --apriori --allow-machine --out " + (dir / "1.fd") + " " + ShellWord(dxe) + " " +
            ShellWord(smm),
        tool + " insert " + (dir / "1.fd") + " --volume " + v.Pei.ToString() + " --apriori --out " +
            (dir / "2.fd") + " " + ShellWord(pei),
        // board_pei a second time, in its own volume in flash: a duplicate on purpose.
        tool + " add-volume " + (dir / "2.fd") + " --allow-duplicate --out " + (dir / "3.fd") +
            " " + ShellWord(pei)}) {
    const CommandResult r = RunCapture(step);
    ASSERT_EQ(r.Status, 0) << step << "\n" << r.Err;
  }
  const std::vector<uint8_t> modified = *ReadBinaryFile(dir / "3.fd");
  ASSERT_EQ(modified.size(), original.size());
  const std::vector<FlashEntry> after = Read(modified);

  // Every file that was there, byte for byte.
  const auto oldFiles = LeafFiles(before);
  const auto newFiles = LeafFiles(after);
  for (const auto &[key, bytes] : oldFiles) {
    ASSERT_EQ(newFiles.count(key), 1u) << key;
    EXPECT_TRUE(newFiles.at(key) == bytes) << key;
  }
  EXPECT_EQ(newFiles.size(), oldFiles.size() + 4) << "board_dxe, board_smm, board_pei twice";

  // Volumes keep their lengths; the decompressed payload keeps its size, and its header says so.
  std::map<std::string, uint64_t> lengths;
  size_t lzmaSeen = 0;
  for (const FlashEntry &e : before) {
    if (e.What == FlashEntry::Kind::Volume && e.Volume.Name) {
      lengths[e.Volume.Name->ToString()] = e.Volume.Length;
    }
  }
  std::vector<size_t> decodedBefore, decodedAfter;
  for (const FlashEntry &e : before) {
    if (e.What == FlashEntry::Kind::Section && e.Section.DefinitionGuid == guids::kLzmaSection) {
      decodedBefore.push_back(e.DecodedSize);
    }
  }
  for (const FlashEntry &e : after) {
    if (e.What == FlashEntry::Kind::Volume && e.Volume.Name &&
        lengths.count(e.Volume.Name->ToString())) {
      EXPECT_EQ(e.Volume.Length, lengths[e.Volume.Name->ToString()]);
    }
    if (e.What == FlashEntry::Kind::Section && e.Section.DefinitionGuid == guids::kLzmaSection) {
      decodedAfter.push_back(e.DecodedSize);
      LzmaProperties props;
      uint64_t size = 0;
      std::string err;
      ASSERT_TRUE(ReadLzmaHeader(std::span<const uint8_t>(e.Bytes).subspan(e.Section.HeaderSize),
                                 props, size, err));
      EXPECT_EQ(size, e.DecodedSize);
      ++lzmaSeen;
    }
  }
  EXPECT_EQ(decodedAfter, decodedBefore);
  EXPECT_GE(lzmaSeen, 1u);

  // Our files where they were asked for; the PEI module rebased to where the PEI volume runs.
  const FlashEntry *dxeFile = FindFile(after, v.Dxe, "board_dxe");
  const FlashEntry *smmFile = FindFile(after, v.Dxe, "board_smm");
  const FlashEntry *peiFile = FindFile(after, v.Pei, "board_pei");
  ASSERT_NE(dxeFile, nullptr);
  ASSERT_NE(smmFile, nullptr);
  ASSERT_NE(peiFile, nullptr);
  const FlashEntry *peiCore = nullptr;
  for (const FlashEntry &e : after) {
    if (e.What == FlashEntry::Kind::File && e.File.Type == kFilePeiCore) {
      peiCore = &e;
    }
  }
  ASSERT_NE(peiCore, nullptr);
  const uint64_t peiVolumeAddress = ImageAddressOf(*peiCore) - peiCore->Offset;
  EXPECT_EQ(ImageAddressOf(*peiFile) - peiFile->Offset, peiVolumeAddress);
  const std::vector<uint8_t> dxeFfs = *ReadBinaryFile(dxe);
  EXPECT_TRUE(std::equal(dxeFfs.begin() + kFileHeaderSize, dxeFfs.end(),
                         dxeFile->Bytes.begin() + kFileHeaderSize))
      << "a DXE driver is loaded by copying: its data is not touched";

  // A-priori lists: the old entries first, then ours, each on the list of its dispatcher.
  for (const auto &[volume, added] : {std::pair{v.Pei, std::vector<std::string>{"board_pei"}},
                                      std::pair{v.Dxe, std::vector<std::string>{"board_dxe"}}}) {
    const std::vector<Guid> oldList = AprioriList(before, volume);
    const std::vector<Guid> newList = AprioriList(after, volume);
    ASSERT_EQ(newList.size(), oldList.size() + 1);
    EXPECT_TRUE(std::equal(oldList.begin(), oldList.end(), newList.begin()));
    EXPECT_EQ(newList.back(), FindFile(after, volume, added[0])->File.Name);
  }

  // The added volume: in flash, never on a 4 KiB boundary, on its own alignment, its TE image
  // rebased to where it lies.
  const FlashEntry *added = nullptr;
  for (const FlashEntry &e : after) {
    if (e.What == FlashEntry::Kind::Volume && e.InFlash && e.Depth > 0) {
      added = &e;
    }
  }
  ASSERT_NE(added, nullptr);
  ASSERT_TRUE(added->Address.has_value());
  EXPECT_NE(*added->Address % 4096, 0u);
  EXPECT_EQ(*added->Address % added->Volume.Alignment(), 0u);
  const FlashEntry *xip = FindFile(after, *added->Volume.Name, "board_pei");
  ASSERT_NE(xip, nullptr);
  ASSERT_TRUE(xip->Address.has_value());
  EXPECT_EQ(ImageAddressOf(*xip), *xip->Address);

  const UefiExtractReading reading = ReadWithUefiExtract(modified);
  EXPECT_TRUE(reading.Messages.empty()) << reading.Messages.front();
  for (const char *name : {"board_pei", "board_dxe", "board_smm"}) {
    EXPECT_NE(reading.Report.find(std::string("| ") + name), std::string::npos) << name;
  }
  EXPECT_EQ(reading.Report.find("nvalid"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Debian, DebianImageTest,
                         testing::Values("OVMF_CODE_4M.fd", "OVMF_CODE_4M.secboot.fd",
                                         "OVMF32_CODE_4M.secboot.fd"),
                         [](const auto &info) {
                           std::string name = info.param;
                           name = name.substr(0, name.find('.')) +
                                  (name.find("secboot") != std::string::npos ? "_secboot" : "");
                           return name;
                         });

TEST(DebianImage, FileThatDoesNotFitIsRefusedAndNothingWritten) {
  const std::string source = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  if (!std::filesystem::exists(source)) {
    GTEST_SKIP() << source << " not installed";
  }
  const std::vector<FlashEntry> entries = Read(*ReadBinaryFile(source));
  // The SEC volume is full: its last file ends at the top of the flash.
  Guid full;
  for (const FlashEntry &e : entries) {
    if (e.What == FlashEntry::Kind::Volume && e.Volume.Name &&
        e.Volume.FreeSpaceOffset == e.Volume.Length) {
      full = *e.Volume.Name;
    }
  }
  TempDir dir;
  const CommandResult r =
      RunCapture(FwimagePath() + " insert " + source + " --volume " + full.ToString() + " --out " +
                 (dir / "out.fd") + " " + ShellWord(ImageDir()) + "/board_pei.ffs");
  EXPECT_EQ(r.Status, 2);
  EXPECT_NE(r.Err.find("does not fit in volume " + full.ToString()), std::string::npos) << r.Err;
  EXPECT_FALSE(std::filesystem::exists(dir / "out.fd"));
}

} // namespace
