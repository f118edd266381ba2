// The image tool on every firmware image Debian ships for QEMU (packages ovmf, ovmf-ia32,
// qemu-efi-aarch64, qemu-efi-arm): `list` finds the volumes and files that UEFIExtract finds,
// nested volumes included; each of our three modules goes into each x86 image, and a copy of
// one of an ARM image's own drivers under a new GUID into each ARM image, and UEFIExtract
// reads the result without a message, with the new file present and every old file kept byte
// for byte. Each image prints one line of the corpus table.
#include "ffs.h"
#include "flash_image.h"
#include "flash_test_support.h"
#include "image_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace {

using nlohmann::json;

struct CorpusImage {
  const char *Path;
  bool Arm = false;
  bool Code = true; // holds modules (a variable store holds none)
};

// Rows of UEFIExtract's report: volumes by name (or file system) and files by GUID ("pad"
// for padding files).
struct Found {
  std::multiset<std::string> Volumes, Files;
};

std::string Trim(const std::string &s) {
  const size_t b = s.find_first_not_of(" -");
  const size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

Found FromUefiExtract(const std::string &report) {
  Found f;
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> cols;
    std::stringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '|')) {
      cols.push_back(cell);
    }
    if (cols.size() < 6) {
      continue;
    }
    const std::string type = Trim(cols[0]);
    const std::string name = Trim(cols[5]);
    if (type == "Volume") {
      f.Volumes.insert(name);
    } else if (type == "File") {
      f.Files.insert(name == "Padding file" ? "pad" : name);
    }
  }
  return f;
}

json ListJson(const std::string &image) {
  const CommandResult r = RunCapture(FwimagePath() + " list --json " + image);
  EXPECT_EQ(r.Status, 0) << r.Err;
  return json::parse(r.Out);
}

// UEFIExtract counts the pad file that holds a volume's extended header (its name) as part of
// the volume header, so that one is left out here.
Found FromListing(const json &listing) {
  Found f;
  bool named = false;
  for (const json &e : listing["entries"]) {
    const bool extHeader = named && e["kind"] == "pad";
    named = e["kind"] == "volume" && !e["name"].is_null();
    if (extHeader) {
      continue;
    }
    if (e["kind"] == "volume") {
      f.Volumes.insert(e["name"].is_null() ? e["fileSystem"].get<std::string>()
                                           : e["name"].get<std::string>());
    } else if (e["kind"] == "file") {
      f.Files.insert(e["name"].get<std::string>());
    } else if (e["kind"] == "pad") {
      f.Files.insert("pad");
    }
  }
  return f;
}

// Position of the volume holding the file of that type.
int VolumeOfType(const json &listing, const std::string &type) {
  for (const json &e : listing["entries"]) {
    if (e["kind"] == "file" && e["type"] == type) {
      return e["volume"].get<int>();
    }
  }
  ADD_FAILURE() << "no " << type << " file";
  return -1;
}

std::vector<FlashEntry> Read(const std::vector<uint8_t> &image) {
  std::vector<FlashEntry> entries;
  std::string err;
  EXPECT_TRUE(Succeeded(ReadFlashImage(image, entries)));
  return entries;
}

// Runs an insertion; a refusal over the machine type (our modules are 32-bit PEI and 64-bit
// DXE, the images differ) is checked and the insertion repeated with the override.
std::string InsertAllowingMachine(const std::string &command) {
  CommandResult r = RunCapture(command);
  if (r.Status == 2 && r.Err.find("--allow-machine") != std::string::npos) {
    EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
    r = RunCapture(command + " --allow-machine");
    EXPECT_EQ(r.Status, 0) << command << "\n" << r.Err;
    return "inserted with --allow-machine";
  }
  EXPECT_EQ(r.Status, 0) << command << "\n" << r.Err;
  return r.Status == 0 ? "inserted" : "refused";
}

class CorpusTest : public testing::TestWithParam<CorpusImage> {};

TEST_P(CorpusTest, SameTreeAsUefiExtractAndInsertionsKeepEverything) {
  const CorpusImage c = GetParam();
  if (!std::filesystem::exists(c.Path)) {
    GTEST_SKIP() << c.Path << " not installed (scripts/setup-machine.sh installs it)";
  }
  const std::vector<uint8_t> original = *ReadBinaryFile(c.Path);
  const json listing = ListJson(c.Path);
  EXPECT_EQ(listing["faults"], 0);
  const Found ours = FromListing(listing);
  const UefiExtractReading stock = ReadWithUefiExtract(original);
  const Found theirs = FromUefiExtract(stock.Report);
  EXPECT_EQ(ours.Volumes, theirs.Volumes);
  EXPECT_EQ(ours.Files, theirs.Files);
  std::ostringstream row;
  row << "corpus | " << std::filesystem::path(c.Path).filename().string() << " | volumes "
      << ours.Volumes.size() << "/" << theirs.Volumes.size() << " | files " << ours.Files.size()
      << "/" << theirs.Files.size() << " |";
  if (!c.Code) {
    std::cout << row.str() << " no modules\n";
    return;
  }

  TempDir dir;
  const std::string tool = FwimagePath();
  std::vector<std::string> added;
  if (!c.Arm) {
    const int pei = VolumeOfType(listing, "PEI_CORE");
    const int dxe = VolumeOfType(listing, "DXE_CORE");
    for (const char *m : {"board_pei", "board_dxe", "board_smm"}) {
      const std::string in = std::filesystem::exists(dir / "out.fd") ? dir / "out.fd" : c.Path;
      const int volume = std::string(m) == "board_pei" ? pei : dxe;
      row << " " << m << ": "
          << InsertAllowingMachine(tool + " insert " + in + " --volume " + std::to_string(volume) +
                                   " --out " + (dir / "out.fd") + " " + ShellWord(ImageDir()) +
                                   "/" + m + ".ffs")
          << ";";
    }
    for (const char *g :
         {"E3CBCFD7-D611-4EE8-9DD5-0185DE19E017", "3F653D20-EE9C-404D-A657-158AC2D5B618",
          "2AE18FDA-72DC-4CC0-88AD-3EC49211EC88"}) {
      added.push_back(g);
    }
  } else {
    // A driver of the image's own DXE volume, under a new GUID; the volume is full, so it
    // grows inside its compressed section.
    const int dxe = VolumeOfType(listing, "DXE_CORE");
    std::string driver;
    for (const json &e : listing["entries"]) {
      if (e["kind"] == "file" && e["type"] == "DRIVER" && e["volume"] == dxe) {
        driver = e["name"];
        break;
      }
    }
    ASSERT_FALSE(driver.empty());
    const CommandResult x = RunCapture(tool + " extract " + c.Path + " --file " + driver +
                                       " --out " + (dir / "driver.ffs"));
    ASSERT_EQ(x.Status, 0) << x.Err;
    std::vector<uint8_t> file = *ReadBinaryFile(dir / "driver.ffs");
    const Guid fresh = *Guid::Parse("C0A1B2C3-D4E5-4F60-8172-93A4B5C6D7E8");
    std::copy(fresh.Bytes.begin(), fresh.Bytes.end(), file.begin());
    RefreshFileChecksums(file, true);
    WriteBinaryFile(dir / "copy.ffs", file);
    const std::string insert = tool + " insert " + c.Path + " --volume " + std::to_string(dxe) +
                               " --out " + (dir / "out.fd") + " " + (dir / "copy.ffs");
    const CommandResult full = RunCapture(insert);
    EXPECT_EQ(full.Status, 2);
    EXPECT_NE(full.Err.find("--grow"), std::string::npos) << full.Err;
    const CommandResult grown = RunCapture(insert + " --grow");
    EXPECT_EQ(grown.Status, 0) << grown.Err;
    const size_t grew = grown.Out.find("volume grown");
    row << " copy of driver " << driver << ": "
        << (grown.Status == 0 ? "inserted with --grow (" +
                                    grown.Out.substr(grew, grown.Out.find('\n', grew) - grew) + ")"
                              : std::string("refused"))
        << ";";
    added.push_back(fresh.ToString());
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "out.fd"));
  const std::vector<uint8_t> modified = *ReadBinaryFile(dir / "out.fd");
  EXPECT_EQ(modified.size(), original.size());

  // Every file that was there, byte for byte; the new ones present.
  const auto oldFiles = LeafFiles(Read(original));
  const auto newFiles = LeafFiles(Read(modified));
  for (const auto &[key, bytes] : oldFiles) {
    ASSERT_EQ(newFiles.count(key), 1u) << key;
    EXPECT_TRUE(newFiles.at(key) == bytes) << key;
  }
  EXPECT_EQ(newFiles.size(), oldFiles.size() + added.size());

  const UefiExtractReading reading = ReadWithUefiExtract(modified);
  EXPECT_TRUE(reading.Messages.empty()) << reading.Messages.front();
  const Found after = FromUefiExtract(reading.Report);
  for (const std::string &g : added) {
    EXPECT_EQ(after.Files.count(g), 1u) << g;
  }
  row << " UEFIExtract: " << reading.Messages.size() << " message(s), "
      << after.Files.size() - theirs.Files.size() << " more file row(s)";
  std::cout << row.str() << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Debian, CorpusTest,
    testing::Values(CorpusImage{"/usr/share/OVMF/OVMF_CODE.fd"},
                    CorpusImage{"/usr/share/OVMF/OVMF_CODE.secboot.fd"},
                    CorpusImage{"/usr/share/OVMF/OVMF_CODE_4M.fd"},
                    CorpusImage{"/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"},
                    CorpusImage{"/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"},
                    CorpusImage{"/usr/share/OVMF/OVMF_VARS_4M.fd", false, false},
                    CorpusImage{"/usr/share/OVMF/OVMF_VARS.fd", false, false},
                    CorpusImage{"/usr/share/qemu-efi-aarch64/QEMU_EFI.fd", true},
                    CorpusImage{"/usr/share/AAVMF/AAVMF_CODE.fd", true},
                    CorpusImage{"/usr/share/AAVMF/AAVMF32_CODE.fd", true}),
    [](const auto &info) {
      std::string name = std::filesystem::path(info.param.Path).filename().string();
      name = name.substr(0, name.size() - 3);
      std::replace(name.begin(), name.end(), '.', '_');
      return name;
    });

} // namespace
