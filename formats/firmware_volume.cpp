/*
 * Reads, checks, extends and builds firmware volumes held in byte buffers. ParseVolume turns raw
 * bytes into a VolumeInfo, whose FreeSpaceOffset and erase polarity then steer AppendFileToVolume.
 * Both appending and BuildVolume leave the choice of a file's place to PlaceFile, so the alignment
 * and pad file rules live in one spot. BuildVolume lays out the files first, writes the header
 * once the length is known, and passes its result through ParseVolume before handing it out. File
 * offsets count from the first byte of the volume, not from the container around it.
 */
#include "firmware_volume.h"

#include "format_error.h"
#include "byte_order.h"
#include "image_rebase.h"

#include <algorithm>
#include <cstdio>

namespace {

using format_error::Fail;
using format_error::Fault;
using format_error::Hex;
using format_error::Limit;
using format_error::Status;

constexpr size_t kFileSystemGuidOffset = 16;
constexpr size_t kLengthOffset = 32;
constexpr size_t kAttributesOffset = 44;
constexpr size_t kHeaderLengthOffset = 48;
constexpr size_t kChecksumOffset = 50;
constexpr size_t kExtHeaderOffsetOffset = 52;
constexpr size_t kRevisionOffset = 55;
constexpr size_t kExtHeaderSize = 20;

// The sum wraps modulo 0x10000. A trailing odd byte would be left out, which is why ParseVolume
// refuses an odd header length before summing.
uint16_t Sum16(std::span<const uint8_t> b) {
  uint16_t s = 0;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    s = static_cast<uint16_t>(s + LoadLe16(b, i));
  }
  return s;
}

} // namespace

// Falls back to the file system GUID while Name is unset, either because the volume has no
// extended header or because parsing has not reached it yet.
std::string VolumeInfo::Describe() const {
  return "volume " + (Name ? Name->ToString() : "(file system " + FileSystem.ToString() + ")") +
         " at " + Hex(Offset);
}

// The size test has to come first: it keeps the signature load in range, and it also covers the
// fixed header fields ParseVolume reads right after this check.
bool LooksLikeVolume(std::span<const uint8_t> bytes) {
  return bytes.size() >= kVolumeHeaderSize &&
         LoadLe32(bytes, kVolumeSignatureOffset) == kVolumeSignature;
}

// On a refusal `v` keeps whatever was read up to that point, so callers should use it only after
// success.
Status ParseVolume(std::span<const uint8_t> bytes, size_t offset, VolumeInfo &v, size_t maxFiles) {
  v = VolumeInfo{};
  v.Offset = offset;
  const std::string where = "volume at " + Hex(offset);
  if (!LooksLikeVolume(bytes)) {
    return Fault(where + ": no volume signature");
  }
  v.FileSystem = Guid::FromBytes(bytes.subspan(kFileSystemGuidOffset));
  v.Length = LoadLe64(bytes, kLengthOffset);
  v.Attributes = LoadLe32(bytes, kAttributesOffset);
  v.HeaderLength = LoadLe16(bytes, kHeaderLengthOffset);
  v.ExtHeaderOffset = LoadLe16(bytes, kExtHeaderOffsetOffset);
  v.Revision = bytes[kRevisionOffset];
  v.ErasePolarity = (v.Attributes & kFvbErasePolarity) != 0;
  // The smallest header is 64 bytes: the 56 fixed ones and the 8-byte block map terminator. The
  // upper bound is what allows bytes.first(HeaderLength) below.
  if (v.HeaderLength < kVolumeHeaderSize + 8 || v.HeaderLength % 2 != 0 ||
      v.HeaderLength > bytes.size()) {
    return Fault(where + ": header length " + Hex(v.HeaderLength) + " invalid");
  }
  // From here on Length lies inside `bytes`, so the later subspans and subtractions can rely on
  // it.
  if (v.Length < v.HeaderLength || v.Length > bytes.size()) {
    return Fault(where + ": length " + Hex(v.Length) + " runs past the end of its container (" +
                 Hex(bytes.size()) + " bytes)");
  }
  // The stored checksum is part of the sum, so an intact header adds up to zero.
  if (Sum16(bytes.first(v.HeaderLength)) != 0) {
    return Fault(where + ": header checksum wrong");
  }
  uint64_t mapped = 0;
  for (size_t at = kVolumeHeaderSize;; at += 8) {
    // An entry must lie wholly inside the header. With a header length of 72, entries are read at
    // 56 and 64; reaching 72 without a {0, 0} pair is a fault.
    if (at + 8 > v.HeaderLength) {
      return Fault(where + ": block map has no terminating entry");
    }
    const uint32_t blocks = LoadLe32(bytes, at);
    const uint32_t length = LoadLe32(bytes, at + 4);
    // Both halves must be zero to end the map. An entry with just one zero is kept and adds no
    // bytes.
    if (blocks == 0 && length == 0) {
      break;
    }
    v.BlockMap.emplace_back(blocks, length);
    // Each run is at most 2^64 - 2^33; the sum is checked against the length on every step so
    // that it cannot wrap around to a small total.
    const uint64_t run = uint64_t{blocks} * length;
    // `mapped` never exceeds Length here, so the subtraction cannot go below zero. With a length
    // of 0x10000 and 0xF000 already mapped, a run of 0x2000 is refused because 0x1000 bytes
    // remain.
    if (run > v.Length - mapped) {
      return Fault(where + ": block map covers more than the length " + Hex(v.Length));
    }
    mapped += run;
  }
  if (mapped != v.Length) {
    return Fault(where + ": block map covers " + Hex(mapped) + " bytes, length is " +
                 Hex(v.Length));
  }
  const std::span<const uint8_t> fv = bytes.first(v.Length);
  if (v.ExtHeaderOffset != 0) {
    // The fixed 20 bytes are checked before the GUID and the size field are read; the size they
    // hold then gets a range check of its own.
    if (!RangeInside(v.ExtHeaderOffset, kExtHeaderSize, v.Length)) {
      return Fault(where + ": extended header outside the volume");
    }
    v.Name = Guid::FromBytes(fv.subspan(v.ExtHeaderOffset));
    const uint32_t extSize = LoadLe32(fv, v.ExtHeaderOffset + 16);
    if (extSize < kExtHeaderSize || !RangeInside(v.ExtHeaderOffset, extSize, v.Length)) {
      return Fault(where + ": extended header size " + Hex(extSize) + " invalid");
    }
  }
  v.HasFileSystem =
      v.FileSystem == guids::kFfs2FileSystem || v.FileSystem == guids::kFfs3FileSystem;
  // Without a known file system the contents stay unread, and a free space offset equal to the
  // length reports no room.
  if (!v.HasFileSystem) {
    v.FreeSpaceOffset = v.Length;
    return {};
  }
  const std::string named = v.Describe();
  size_t at = AlignUp(v.HeaderLength, 8);
  // This value stands when the files reach the end, or when the tail is too short for another file
  // header.
  v.FreeSpaceOffset = v.Length;
  while (at + kFileHeaderSize <= v.Length) {
    const std::span<const uint8_t> header = fv.subspan(at, kFileHeaderSize);
    // A file header made up wholly of erased bytes marks the end of the files.
    if (std::all_of(header.begin(), header.end(), [&](uint8_t b) { return b == v.Erased(); })) {
      v.FreeSpaceOffset = at;
      break;
    }
    FileInfo file;
    std::string err;
    if (!ParseFileHeader(fv, at, v.ErasePolarity, file, err)) {
      return Fault(named + ": " + err, offset + at);
    }
    // Exactly `maxFiles` files are accepted; the refusal comes when one more header has been read.
    if (v.Files.size() >= maxFiles) {
      return Limit("more than " + std::to_string(maxFiles) + " files in " + named, offset + at);
    }
    v.Files.push_back(file);
    // Files start on 8-byte boundaries counted from the volume start: one at 72 with 44 bytes ends
    // at 116, and the next is looked for at 120.
    at = AlignUp(at + file.Size, 8);
  }
  if (v.FreeSpaceOffset < v.Length) {
    // The walk looked at one header's worth of erased bytes. The rest needs checking too, since
    // AppendFileToVolume writes only the pad file and the file and expects erased bytes around
    // them.
    const auto rest = fv.subspan(v.FreeSpaceOffset);
    const auto bad =
        std::find_if(rest.begin(), rest.end(), [&](uint8_t b) { return b != v.Erased(); });
    if (bad != rest.end()) {
      return Fault(named + ": free space at " + Hex(v.FreeSpaceOffset) + " is not erased at " +
                   Hex(v.FreeSpaceOffset + (bad - rest.begin())));
    }
  }
  return {};
}

void RefreshVolumeChecksum(std::span<uint8_t> volume) {
  const uint16_t headerLength = LoadLe16(volume, kHeaderLengthOffset);
  // The old checksum must be cleared first or it would be counted in the new sum. HeaderLength has
  // to be stored already, as it sets the range summed.
  StoreLe16(volume, kChecksumOffset, 0);
  // Storing the negated sum makes the total wrap to zero: words adding up to 0x1234 give 0xEDCC.
  StoreLe16(volume, kChecksumOffset,
            static_cast<uint16_t>(-Sum16(std::span<const uint8_t>(volume.first(headerLength)))));
}

// Alignment applies to the file's data, so the search steps over data offsets and derives the
// header offset from them. It has no upper bound: callers compare the result with the volume
// length, and a callback must accept some offset eventually.
Placement PlaceFile(size_t from, size_t headerSize, uint32_t alignment,
                    bool (*dataOffsetAcceptable)(size_t, void *), void *context) {
  from = AlignUp(from, 8);
  const uint64_t step = std::max<uint64_t>(alignment, 8);
  for (size_t data = AlignUp(from + headerSize, step);; data += step) {
    const size_t header = data - headerSize;
    // Either the file starts right here, or a pad file (a header at least) fills the gap.
    if (header != from && header < from + kFileHeaderSize) {
      continue;
    }
    if (dataOffsetAcceptable != nullptr && !dataOffsetAcceptable(data, context)) {
      continue;
    }
    return {from, header};
  }
}

// `info` must describe the current bytes of `volume` and is not updated here, so parse again
// before another append. The file is copied as it is, so its state byte must already suit the
// volume's erase polarity.
bool AppendFileToVolume(std::vector<uint8_t> &volume, const VolumeInfo &info,
                        std::span<const uint8_t> file, size_t &headerOffset, std::string &err,
                        bool (*dataOffsetAcceptable)(size_t, void *), void *context,
                        uint32_t placeAlignment) {
  if (!info.HasFileSystem) {
    return Fail(err, info.Describe() + " has no FFS file system");
  }
  const size_t headerSize =
      (file[19] & kFfsAttribLargeFile) ? kLargeFileHeaderSize : kFileHeaderSize;
  // The file's alignment is kept relative to the volume start. A volume that promises less
  // alignment than the file wants is taken as it is: its place in memory decides.
  const uint32_t alignment =
      placeAlignment != 0 ? placeAlignment : FileAlignmentFromAttributes(file[19]);
  const Placement p =
      PlaceFile(info.FreeSpaceOffset, headerSize, alignment, dataOffsetAcceptable, context);
  const size_t end = p.HeaderOffset + file.size();
  // Checked before the first write, so a refusal leaves the volume unchanged. The free bytes in
  // the message are counted before any padding and can therefore exceed the size of the refused
  // file.
  if (end > info.Length) {
    return Fail(err, "file of " + Hex(file.size()) + " bytes does not fit in " + info.Describe() +
                         ": " +
                         Hex(info.Length - std::min<size_t>(info.FreeSpaceOffset, info.Length)) +
                         " bytes free");
  }
  if (p.HeaderOffset != p.PadOffset) {
    const std::vector<uint8_t> pad = MakePadFile(p.HeaderOffset - p.PadOffset, info.ErasePolarity);
    std::copy(pad.begin(), pad.end(), volume.begin() + p.PadOffset);
  }
  std::copy(file.begin(), file.end(), volume.begin() + p.HeaderOffset);
  headerOffset = p.HeaderOffset;
  return true;
}

// `volume` is assigned only at the very end, so it keeps its old contents on failure.
bool BuildVolume(const VolumeRecipe &recipe, const std::vector<std::vector<uint8_t>> &files,
                 std::vector<uint8_t> &volume, std::string &err) {
  // A volume is mapped below 4 GiB and counts its blocks in 32 bits: larger requests are
  // refused before anything is allocated.
  if (recipe.BlockSize == 0 || recipe.Length > kMaxVolumeLength ||
      recipe.Length / recipe.BlockSize > UINT32_MAX) {
    return Fail(err, "volume length " + Hex(recipe.Length) + " in blocks of " +
                         Hex(recipe.BlockSize) + " bytes is out of range (at most " +
                         Hex(kMaxVolumeLength) + " bytes)");
  }
  uint32_t alignment = std::max<uint32_t>(recipe.Alignment, 8);
  for (const std::vector<uint8_t> &f : files) {
    // Must precede the reads of attribute byte 19 here and state byte 23 further down.
    if (f.size() < kFileHeaderSize) {
      return Fail(err, "an input file is shorter than a file header");
    }
    alignment = std::max(alignment, FileAlignmentFromAttributes(f[19]));
  }
  uint32_t log2 = 0;
  // Finds the exponent for the attribute field: alignment 16 gives 4, stored as 0x40000.
  while ((1u << log2) < alignment) {
    ++log2;
  }
  // Read, write, lock and their status bits, sticky write, memory mapped; erase polarity; the
  // alignment of the volume as a power of two.
  const uint32_t attributes =
      0x0000F6FF | (recipe.ErasePolarity ? kFvbErasePolarity : 0) | (log2 << 16);
  const uint8_t erased = recipe.ErasePolarity ? 0xFF : 0x00;
  const size_t headerLength = kVolumeHeaderSize + 16; // one block-map run and the terminator

  // Lay the files out in a growing buffer, then size the volume.
  std::vector<uint8_t> body(headerLength, 0);
  // The extended header, inside a pad file right behind the header.
  std::vector<uint8_t> ext(kExtHeaderSize);
  std::copy(recipe.Name.Bytes.begin(), recipe.Name.Bytes.end(), ext.begin());
  StoreLe32(ext, 16, kExtHeaderSize);
  std::vector<uint8_t> extFile;
  FileRecipe padRecipe;
  padRecipe.Name.Bytes.fill(0xFF);
  padRecipe.Type = kFilePad;
  padRecipe.DataChecksum = false;
  MakeFile(padRecipe, ext, recipe.ErasePolarity, extFile, err);
  // The header takes 72 bytes and the pad file's own header 24, so the extended header lies at 96.
  // This holds only while that pad file is the first thing behind the header.
  const size_t extHeaderOffset = AlignUp(headerLength, 8) + kFileHeaderSize;
  body.resize(AlignUp(headerLength, 8), erased);
  body.insert(body.end(), extFile.begin(), extFile.end());
  std::vector<size_t> fileOffsets;
  for (const std::vector<uint8_t> &f : files) {
    const size_t headerSize =
        (f[19] & kFfsAttribLargeFile) ? kLargeFileHeaderSize : kFileHeaderSize;
    const Placement p = PlaceFile(body.size(), headerSize, FileAlignmentFromAttributes(f[19]));
    // Fills the bytes up to the next 8-byte boundary, so that body.size() equals PadOffset before
    // anything is appended.
    body.resize(p.PadOffset, erased);
    if (p.HeaderOffset != p.PadOffset) {
      const std::vector<uint8_t> pad =
          MakePadFile(p.HeaderOffset - p.PadOffset, recipe.ErasePolarity);
      body.insert(body.end(), pad.begin(), pad.end());
    }
    // Recorded after any pad file, so entry i is where files[i] itself starts; rebasing and the
    // read-back both depend on it.
    fileOffsets.push_back(body.size());
    body.insert(body.end(), f.begin(), f.end());
    // Input files carry the state bits for erase polarity 1; the header checksum leaves the
    // state byte out, so only that byte changes for polarity 0.
    if (!recipe.ErasePolarity) {
      body[fileOffsets.back() + 23] = static_cast<uint8_t>(~body[fileOffsets.back() + 23]);
    }
  }
  uint64_t length = recipe.Length;
  // A body of 0x1234 bytes in blocks of 0x1000 gives a length of 0x2000.
  if (length == 0) {
    length = AlignUp(body.size(), recipe.BlockSize);
  }
  // Needed again because a length derived from the files was not known at the first check.
  if (length > kMaxVolumeLength) {
    return Fail(err, "volume length " + Hex(length) + " is out of range (at most " +
                         Hex(kMaxVolumeLength) + " bytes)");
  }
  if (length % recipe.BlockSize != 0) {
    return Fail(err, "volume length " + Hex(length) + " is not a whole number of " +
                         Hex(recipe.BlockSize) + "-byte blocks");
  }
  if (body.size() > length) {
    return Fail(err, "files take " + Hex(body.size()) + " bytes, more than the volume length " +
                         Hex(length));
  }
  // A file with the large-file header is read only by an FFS3 file system; without one the
  // volume stays FFS2, which every core reads.
  const bool large = std::any_of(files.begin(), files.end(), [](const std::vector<uint8_t> &f) {
    return (f[19] & kFfsAttribLargeFile) != 0;
  });
  const Guid &fileSystem = large ? guids::kFfs3FileSystem : guids::kFfs2FileSystem;
  std::vector<uint8_t> built = std::move(body);
  // The added tail is erased bytes, which ParseVolume demands of free space.
  built.resize(length, erased);
  std::fill(built.begin(), built.begin() + kVolumeHeaderSize, 0);
  std::copy(fileSystem.Bytes.begin(), fileSystem.Bytes.end(),
            built.begin() + kFileSystemGuidOffset);
  StoreLe64(built, kLengthOffset, length);
  StoreLe32(built, kVolumeSignatureOffset, kVolumeSignature);
  StoreLe32(built, kAttributesOffset, attributes);
  StoreLe16(built, kHeaderLengthOffset, static_cast<uint16_t>(headerLength));
  StoreLe16(built, kExtHeaderOffsetOffset, static_cast<uint16_t>(extHeaderOffset));
  built[kRevisionOffset] = 2;
  StoreLe32(built, kVolumeHeaderSize, static_cast<uint32_t>(length / recipe.BlockSize));
  StoreLe32(built, kVolumeHeaderSize + 4, recipe.BlockSize);
  StoreLe64(built, kVolumeHeaderSize + 8, 0);
  // Has to follow the last header store. Rebasing afterwards touches only file bytes, which this
  // checksum does not cover.
  RefreshVolumeChecksum(built);
  if (recipe.Base) {
    for (size_t i = 0; i < files.size(); ++i) {
      const std::span<uint8_t> f(built.data() + fileOffsets[i], files[i].size());
      // Each file runs at the volume's base plus its offset, so this can happen only once the
      // layout is final.
      if (!RebaseFileImages(f, *recipe.Base + fileOffsets[i], recipe.ErasePolarity, err)) {
        err = "file " + Guid::FromBytes(f).ToString() + ": " + err;
        return false;
      }
    }
  }
  // Read back: every file where it was put, valid for the volume's polarity.
  VolumeInfo check;
  if (auto read = ParseVolume(built, 0, check); !read) {
    return Fail(err, "internal: the new volume does not read back: " + read.failure().message);
  }
  size_t next = 0;
  for (const FileInfo &f : check.Files) {
    // The listing also holds the pad files added here, which match no recorded offset and are
    // passed over. Both lists ascend, so a single cursor is enough.
    if (next < fileOffsets.size() && f.Offset == fileOffsets[next]) {
      if (!f.Valid() || f.Deleted() || f.Size != files[next].size()) {
        return Fail(err, "internal: file " + f.Name.ToString() +
                             " does not read back as a valid file of the new volume");
      }
      ++next;
    }
  }
  if (next != files.size()) {
    return Fail(err, "internal: the new volume does not hold all of its files");
  }
  volume = std::move(built);
  return true;
}

// With a volume aligned to 16, a file asking for 4096 gets the attribute for 16, yet 4096 is
// returned so the caller can still place its data on that boundary within the volume.
uint32_t FitFileAlignment(std::vector<uint8_t> &file, const VolumeInfo &volume) {
  const uint32_t wanted = FileAlignmentFromAttributes(file[19]);
  if (wanted <= volume.Alignment()) {
    return wanted;
  }
  uint8_t bits = 0;
  // Candidates rise in alignment, so the last one that passes is the largest the volume covers.
  for (uint8_t index = 0; index < 8; ++index) {
    const uint8_t candidate = static_cast<uint8_t>(index << 3);
    if (FileAlignmentFromAttributes(candidate) <= volume.Alignment()) {
      bits = candidate;
    }
  }
  // Both alignment fields are cleared, since a leftover kFfsAttribDataAlignment2 bit would change
  // what the new bits mean.
  file[19] = static_cast<uint8_t>(
      (file[19] & ~(kFfsAttribDataAlignment | kFfsAttribDataAlignment2)) | bits);
  RefreshFileChecksums(file, volume.ErasePolarity);
  return wanted;
}
