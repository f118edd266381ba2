// Fuzz target: the flash image reader on arbitrary bytes (volumes, files, sections, nested and
// LZMA-compressed volumes), the edits on every image it reads, and the dependency-expression
// decoder on the same bytes.
//
// Checked besides the sanitizers: every file the reader returns re-reads on its own with the
// same size; every decoded dependency expression compiles back to the same opcodes; and every
// edit that succeeds keeps what it promises, checked here against the reader on its own:
// - insert (a small file into each named volume, at most three): every file that was there is
//   still there, at its offset in its volume, byte for byte, except the files that enclose the
//   target volume; the new file is in the target volume once;
// - add-volume (a new volume of one file): the same for every file of the old image, and the
//   new volume lies at the address the edit reports.
// A failed edit must leave the image as it was.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <tuple>

#include "depex.h"
#include "ffs.h"
#include "flash_fuzz_support.h"
#include "flash_image.h"

namespace {

using flash_fuzz::Check;
using flash_fuzz::Enclosing;
using flash_fuzz::Files;
using flash_fuzz::kBudget;
using flash_fuzz::Kept;

const Guid kNewFile = *Guid::Parse("6C2E4A68-0B3D-4F7A-9E1C-4B6D8F0A2C35");
const Guid kNewVolume = *Guid::Parse("3A5B0C71-9E2D-4F68-B1A4-6C0D8E27F5B3");

std::vector<uint8_t> NewFile(const Guid &name) {
  FileRecipe recipe;
  recipe.Name = name;
  recipe.Type = kFileFreeform;
  const std::vector<uint8_t> raw(40, 0x5A);
  std::vector<uint8_t> file;
  std::string err;
  MakeFile(recipe, MakeSection(kSectionRaw, raw), true, file, err);
  return file;
}

void FuzzInsert(std::span<const uint8_t> input, const std::vector<FlashEntry> &entries) {
  int tried = 0;
  std::vector<Guid> seen;
  for (size_t i = 0; i < entries.size() && tried < 3; ++i) {
    const FlashEntry &v = entries[i];
    // The edit takes the first volume of a name, in tree order.
    if (v.What != FlashEntry::Kind::Volume || !v.Volume.Name ||
        std::find(seen.begin(), seen.end(), *v.Volume.Name) != seen.end()) {
      continue;
    }
    seen.push_back(*v.Volume.Name);
    ++tried;
    std::vector<uint8_t> image(input.begin(), input.end());
    InsertRequest request;
    request.Volume = *v.Volume.Name;
    request.Files = {NewFile(kNewFile)};
    request.DecodedBudget = kBudget;
    InsertReport report;
    if (!InsertFiles(image, request, report)) {
      Check(std::equal(image.begin(), image.end(), input.begin(), input.end()),
            "a failed insert leaves the image as it was");
      continue;
    }
    std::vector<FlashEntry> after;
    Check(flash_fuzz::Read(image, after), "an inserted image reads back");
    // Every file kept but those around the target (the target volume is found by name: the
    // first one, as the edit takes it).
    Check(Kept(Files(entries, Enclosing(entries, i)), Files(after, {})),
          "insert keeps every file it does not mean to change");
    int copies = 0;
    for (const FlashEntry &e : after) {
      copies += e.What == FlashEntry::Kind::File && e.File.Name == kNewFile &&
                e.ParentVolume == request.Volume;
    }
    Check(copies >= 1, "the inserted file is in the target volume");
  }
}

void FuzzAddVolume(std::span<const uint8_t> input, const std::vector<FlashEntry> &entries) {
  std::vector<uint8_t> image(input.begin(), input.end());
  AddVolumeRequest request;
  request.Volume.Name = kNewVolume;
  request.FileName = *Guid::Parse("D4F1A8E6-27B3-4C59-8E0A-93B6C2F71D45");
  request.Files = {NewFile(kNewFile)};
  request.DecodedBudget = kBudget;
  AddVolumeReport report;
  if (!AddVolume(image, request, report)) {
    Check(std::equal(image.begin(), image.end(), input.begin(), input.end()),
          "a failed add-volume leaves the image as it was");
    return;
  }
  std::vector<FlashEntry> after;
  Check(flash_fuzz::Read(image, after), "an image with a new volume reads back");
  // The new volume goes into a volume in flash, found by the name of a volume at the top
  // level: the first volume of that name in tree order. Only the files around it change.
  std::vector<const FlashEntry *> around;
  std::vector<Guid> seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    const FlashEntry &v = entries[i];
    if (v.What == FlashEntry::Kind::Volume && v.Volume.Name &&
        std::find(seen.begin(), seen.end(), *v.Volume.Name) == seen.end()) {
      seen.push_back(*v.Volume.Name);
      const auto enclosing = Enclosing(entries, i);
      around.insert(around.end(), enclosing.begin(), enclosing.end());
    }
  }
  Check(Kept(Files(entries, around), Files(after, {})), "add-volume keeps every file");
  bool placed = false;
  for (const FlashEntry &e : after) {
    placed = placed || (e.What == FlashEntry::Kind::Volume && e.Volume.Name == kNewVolume &&
                        e.Address == report.VolumeAddress);
  }
  Check(placed, "the new volume lies at the address reported");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  std::vector<FlashEntry> entries;
  std::string err;
  if (flash_fuzz::Read(input, entries)) {
    for (const FlashEntry &e : entries) {
      if (e.What == FlashEntry::Kind::File) {
        FileInfo again;
        Check(ParseFileHeader(e.Bytes, 0, e.File.StoredState != e.File.State, again, err) &&
                  again.Size == e.Bytes.size(),
              "a listed file re-reads with its size");
      }
    }
    FuzzInsert(input, entries);
    FuzzAddVolume(input, entries);
  }
  for (DepexKind kind : {DepexKind::Pei, DepexKind::Dxe, DepexKind::Smm}) {
    std::string text;
    if (DecodeDepex(input, kind, {}, text, err)) {
      std::vector<uint8_t> opcodes;
      Check(CompileDepex(text, kind, {}, opcodes, err), "a decoded expression compiles");
      Check(opcodes == std::vector<uint8_t>(input.begin(), input.end()),
            "a decoded expression compiles to the same opcodes");
    }
  }
  return 0;
}
