/*
 * Runs programs through the shell and turns flash images into forms that tests can compare.
 * RunCapture sends a command's two output streams into files in a TempDir and reads them back
 * before that folder goes. ReadWithUefiExtract builds on it: it writes the bytes to a file, runs
 * the program, then collects the messages and the report. LeafFiles and AprioriList work on
 * entries already read and start no program.
 */
#include "flash_test_support.h"

#include "ffs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

std::string FwimagePath() {
  return ShellWord(FWIMAGE);
}
std::string UefiExtractPath() {
  return ShellWord(UEFIEXTRACT);
}
std::string ModuleFilesPath() {
  return std::string(BOARD_SOURCE_DIR) + "/firmware/module_files.txt";
}

namespace {

std::string Slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fwimage-test-XXXXXX").string();
  path_ = mkdtemp(pattern.data());
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

CommandResult RunCapture(const std::string &command) {
  TempDir dir;
  const std::string out = dir / "out";
  const std::string err = dir / "err";
  // Standard input comes from /dev/null, so a command that reads it gets end of file instead of
  // waiting.
  const int raw = std::system(
      (command + " >" + ShellWord(out) + " 2>" + ShellWord(err) + " </dev/null").c_str());
  CommandResult r;
  // -1 stands for a shell that did not exit normally; real exit codes are 0 to 255.
  r.Status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.Out = Slurp(out);
  r.Err = Slurp(err);
  return r;
}

void WriteBinaryFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

UefiExtractReading ReadWithUefiExtract(const std::vector<uint8_t> &bytes) {
  TempDir dir;
  const std::string file = dir / "image.bin";
  WriteBinaryFile(file, bytes);
  const CommandResult r = RunCapture(UefiExtractPath() + " " + ShellWord(file) + " report");
  UefiExtractReading reading;
  std::istringstream lines(r.Out + r.Err);
  std::string line;
  while (std::getline(lines, line)) {
    // A volume on its own has no reset-vector file; UEFIExtract notes that for every input
    // that is not a whole flash image.
    if (!line.empty() && line.find("not a single Volume Top File is found") == std::string::npos) {
      reading.Messages.push_back(line);
    }
  }
  // The report lies beside the input file, so it has to be read before dir is destroyed.
  reading.Report = Slurp(file + ".report.txt");
  return reading;
}

std::map<std::string, std::vector<uint8_t>> LeafFiles(const std::vector<FlashEntry> &entries) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const FlashEntry &e : entries) {
    if (e.What != FlashEntry::Kind::File || e.File.Type == kFilePad ||
        e.File.Type == kFileFvImage || e.File.Name == guids::kPeiAprioriFile ||
        e.File.Name == guids::kDxeAprioriFile) {
      continue;
    }
    const std::string base = e.ParentVolume.ToString() + "/" + e.File.Name.ToString();
    int n = 0;
    // Equal names in one volume are numbered in entry order, #0, #1 and so on, so a duplicate does
    // not overwrite the first.
    while (files.count(base + "#" + std::to_string(n)) != 0) {
      ++n;
    }
    files[base + "#" + std::to_string(n)] = e.Bytes;
  }
  return files;
}

std::vector<Guid> AprioriList(const std::vector<FlashEntry> &entries, const Guid &volume) {
  std::vector<Guid> list;
  for (const FlashEntry &e : entries) {
    if (e.What != FlashEntry::Kind::File || e.ParentVolume != volume || !e.File.Valid() ||
        (e.File.Name != guids::kPeiAprioriFile && e.File.Name != guids::kDxeAprioriFile)) {
      continue;
    }
    const std::span<const uint8_t> data =
        std::span<const uint8_t>(e.Bytes).subspan(e.File.HeaderSize);
    std::vector<SectionInfo> sections;
    std::string err;
    EXPECT_TRUE(Succeeded(ParseSections(data, sections)));
    for (const SectionInfo &s : sections) {
      // The type test sits in the loop condition, so sections of other types add nothing. Each
      // step takes one whole 16-byte GUID: a body of 40 bytes gives two, and the last 8 bytes are
      // ignored.
      for (size_t at = s.BodyOffset(); s.Type == kSectionRaw && at + 16 <= s.Offset + s.Size;
           at += 16) {
        list.push_back(Guid::FromBytes(data.subspan(at)));
      }
    }
  }
  return list;
}
