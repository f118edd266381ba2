// Helpers of the FFS, volume and flash-image tests: running the image tool and Debian's
// UEFIExtract, temporary folders, and the files of a flash image keyed for comparison.
#pragma once

#include "flash_image.h"
#include "host_result.h"
#include "shell_word.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A format function's result as an assertion: its failure's message when it failed.
inline testing::AssertionResult Succeeded(const host_result::Status &status) {
  if (status) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << status.failure().message;
}

struct CommandResult {
  int Status = -1;
  std::string Out;
  std::string Err;
};
CommandResult RunCapture(const std::string &command);

std::string FwimagePath();     // the tool, quoted as one word for the shell
std::string UefiExtractPath(); // quoted as one word too
std::string ModuleFilesPath(); // firmware/module_files.txt

// A fresh temporary folder, removed by the destructor.
class TempDir {
public:
  TempDir();
  ~TempDir();
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

void WriteBinaryFile(const std::string &path, const std::vector<uint8_t> &bytes);

// UEFIExtract's reading of a file: its messages (it reports every fault it finds as a line on
// its output, and exits 0 all the same) and its report table.
struct UefiExtractReading {
  std::vector<std::string> Messages;
  std::string Report;
};
UefiExtractReading ReadWithUefiExtract(const std::vector<uint8_t> &bytes);

// Every file of a flash image that holds no nested volume, keyed by its volume's name, its
// own name and its occurrence, with its bytes; pad files and a-priori lists left out.
std::map<std::string, std::vector<uint8_t>> LeafFiles(const std::vector<FlashEntry> &entries);

// The GUIDs of a volume's a-priori list (PEI or DXE), empty when the volume has none.
std::vector<Guid> AprioriList(const std::vector<FlashEntry> &entries, const Guid &volume);
