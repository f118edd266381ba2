// Fuzz target: `replace` and `remove` (ReplaceFile, RemoveFile) on every image the reader
// reads, for files of its volumes wherever they sit (also inside compressed sections).
//
// Checked besides the sanitizers, against the reader on its own:
// - every other file (name, offset in its volume, bytes) is still there, except the files
//   that enclose the target volume (rebuilt around it);
// - remove: no valid file of that name is left in the target volume;
// - replace: the target volume holds one valid file of that name, and it is the replacement
//   byte for byte (but its state byte, which the volume's erase polarity sets);
// - a failed edit leaves the image as it was.
// The replacement keeps the old file's name and type and carries a raw section of a length
// taken from the input, smaller or larger than the old file, so that both the edit in place
// and the move to the free space are reached.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <tuple>

#include "ffs.h"
#include "flash_edit.h"
#include "flash_fuzz_support.h"
#include "flash_image.h"

namespace {

using flash_fuzz::Check;
using flash_fuzz::Enclosing;
using flash_fuzz::Files;
using flash_fuzz::kBudget;
using flash_fuzz::Kept;

constexpr size_t kMaxVolumes = 3;
constexpr size_t kMaxFilesPerVolume = 2;

// The files directly in the volume at entry `volume` (not in volumes nested in it).
std::vector<const FlashEntry *> OwnFiles(const std::vector<FlashEntry> &entries, size_t volume) {
  std::vector<const FlashEntry *> out;
  for (size_t i = volume + 1; i < entries.size() && entries[i].Depth > entries[volume].Depth; ++i) {
    if (entries[i].What == FlashEntry::Kind::File &&
        entries[i].Depth == entries[volume].Depth + 1) {
      out.push_back(&entries[i]);
    }
  }
  return out;
}

// Entry index of volume #position.
size_t VolumeEntry(const std::vector<FlashEntry> &entries, size_t position) {
  size_t seen = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].What == FlashEntry::Kind::Volume && seen++ == position) {
      return i;
    }
  }
  return entries.size();
}

std::vector<uint8_t> Replacement(const FileInfo &old, size_t length) {
  FileRecipe recipe;
  recipe.Name = old.Name;
  recipe.Type = old.Type;
  std::vector<uint8_t> file;
  std::string err;
  MakeFile(recipe, MakeSection(kSectionRaw, std::vector<uint8_t>(length, 0x5A)), true, file, err);
  return file;
}

void EditOne(std::span<const uint8_t> input, const std::vector<FlashEntry> &entries,
             size_t position, size_t volumeEntry, const FlashEntry &target, bool replace,
             size_t length) {
  std::vector<uint8_t> image(input.begin(), input.end());
  FileEditRequest request;
  request.VolumeIndex = position;
  request.File = target.File.Name;
  request.DecodedBudget = kBudget;
  if (replace) {
    request.NewFile = Replacement(target.File, length);
  }
  FileEditReport report;
  const bool done =
      (replace ? ReplaceFile(image, request, report) : RemoveFile(image, request, report)).ok();
  if (!done) {
    Check(std::equal(image.begin(), image.end(), input.begin(), input.end()),
          "a failed edit leaves the image as it was");
    return;
  }
  std::vector<FlashEntry> after;
  Check(flash_fuzz::Read(image, after), "an edited image reads back");
  std::vector<const FlashEntry *> skip = Enclosing(entries, volumeEntry);
  // The edited file and everything inside it (a volume-image file holds volumes of its own).
  for (const FlashEntry *f : OwnFiles(entries, volumeEntry)) {
    if (f->File.Name == target.File.Name) {
      const size_t at = static_cast<size_t>(f - entries.data());
      for (size_t i = at; i < entries.size() && (i == at || entries[i].Depth > f->Depth); ++i) {
        skip.push_back(&entries[i]);
      }
    }
  }
  Check(Kept(Files(entries, skip), Files(after, {})), "the edit keeps every other file");
  const size_t edited = VolumeEntry(after, position);
  Check(edited < after.size(), "the edited volume is still there");
  int valid = 0;
  bool same = false;
  for (const FlashEntry *f : OwnFiles(after, edited)) {
    if (f->File.Name == target.File.Name && f->File.Type != kFilePad && f->File.Valid() &&
        !f->File.Deleted()) {
      ++valid;
      std::vector<uint8_t> bytes(f->Bytes);
      if (bytes.size() == request.NewFile.size()) {
        bytes[23] = request.NewFile[23];
        same = bytes == request.NewFile;
      }
    }
  }
  if (replace) {
    Check(valid == 1 && same, "the replacement is in the volume once, valid, byte for byte");
  } else {
    Check(valid == 0, "a removed file is no longer a valid file of its volume");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  std::vector<FlashEntry> entries;
  if (!flash_fuzz::Read(input, entries)) {
    return 0;
  }
  // The length of each replacement's raw section: from the input's last byte.
  const size_t base = size == 0 ? 0 : data[size - 1];
  size_t position = 0;
  for (size_t v = 0; v < entries.size() && position < kMaxVolumes; ++v) {
    if (entries[v].What != FlashEntry::Kind::Volume) {
      continue;
    }
    size_t tried = 0;
    for (const FlashEntry *f : OwnFiles(entries, v)) {
      if (tried == kMaxFilesPerVolume) {
        break;
      }
      if (f->File.Type == kFilePad || !f->File.Valid() || f->File.Deleted()) {
        continue;
      }
      ++tried;
      EditOne(input, entries, position, v, *f, false, 0);
      EditOne(input, entries, position, v, *f, true, (base * (tried + 1)) % 300);
      EditOne(input, entries, position, v, *f, true, f->File.Size + 64);
    }
    ++position;
  }
  return 0;
}
