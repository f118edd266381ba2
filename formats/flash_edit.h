// Edits of one file in a volume of a flash image, wherever the volume sits (also inside
// compressed sections): replacing a file by a new build of it and removing a file. Every
// other file keeps its bytes and its place; enclosing sections, files and checksums are
// rebuilt and the result read back, as for insertions.
#pragma once

#include "flash_image.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct FileEditRequest {
  size_t VolumeIndex = 0;       // position of the volume in the listing
  Guid File;                    // the file to replace or remove
  std::vector<uint8_t> NewFile; // replace: the complete new FFS file (same GUID)
  RebaseChoice Rebase;
  std::optional<uint64_t> FlashBase;
  uint64_t DecodedBudget = kDefaultDecodedBudget;
};

struct FileEditReport {
  size_t OldOffset = 0, NewOffset = 0; // in the volume
  bool Moved = false;                  // replace: the new file did not fit at the old place
  std::optional<uint64_t> RebasedTo;   // address of the new file's header its images run at
  bool Compressed = false;
  size_t CompressedBefore = 0, CompressedAfter = 0;
};

// The file with the same GUID goes at the place of the old one when it fits there (its data
// alignment holds and it ends before the next file); otherwise the old one becomes a pad file
// and the new one is appended to the free space. A file that executes in place is rebased for
// the address it lands at, or refused when that address is unknown.
host_result::Status ReplaceFile(std::vector<uint8_t> &image, const FileEditRequest &request,
                                FileEditReport &report);

// The file becomes a pad file of the same size (the last file of a volume becomes free space).
host_result::Status RemoveFile(std::vector<uint8_t> &image, const FileEditRequest &request,
                               FileEditReport &report);
