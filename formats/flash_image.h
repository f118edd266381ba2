// A UEFI flash image as a tree: the volumes found in the image, their files, the files'
// sections, and the volumes nested in firmware-volume-image sections, also inside
// LZMA-compressed GUID-defined sections. Reading lists the tree; the edits put new files into
// a named volume wherever it sits, rebuilding every enclosing section, file and checksum while
// keeping every existing file where it was and every volume at its length.
#pragma once

#include "ffs.h"
#include "firmware_volume.h"
#include "guid.h"
#include "host_result.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Limits that no input can move. Nesting: volumes in sections in files, counted as the
// listing indents (a volume, its files, their sections, each one level). The decoded-data
// budget covers everything the reader holds for one image beyond the image itself: the bytes of
// every decompressed section, and the listing's entries (sizeof(FlashEntry) each).
inline constexpr int kMaxNestingDepth = 64;
inline constexpr uint64_t kDefaultDecodedBudget = uint64_t{256} << 20;

// The bytes of an entry: a view into the reader's copy of the image or into the decoded data
// of an LZMA section, which the entry keeps alive (`FlashEntry::Storage`). Converts to a vector
// where a copy is wanted.
struct ByteView : std::span<const uint8_t> {
  using std::span<const uint8_t>::span;
  ByteView() = default;
  ByteView(std::span<const uint8_t> s) : std::span<const uint8_t>(s) {}
  operator std::vector<uint8_t>() const { return std::vector<uint8_t>(begin(), end()); }
  friend bool operator==(const ByteView &a, const std::vector<uint8_t> &b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
};

struct FlashEntry {
  enum class Kind { Volume, File, Section };
  Kind What = Kind::Volume;
  int Depth = 0;
  // Where it is: offset in the flash image when outside any compressed section, and its
  // memory-mapped address then; inside compressed data only the offset in the decoded data.
  bool InFlash = true;
  size_t Offset = 0;
  std::optional<uint64_t> Address;
  VolumeInfo Volume;      // Kind::Volume
  FileInfo File;          // Kind::File
  SectionInfo Section;    // Kind::Section
  std::string Ui;         // Kind::File: the user-interface name, if any
  ByteView Bytes;         // Kind::File: the whole file; Kind::Section: the section
  size_t DecodedSize = 0; // LZMA sections: bytes after decompression
  Guid ParentVolume;      // Kind::File: name (or file system) of its volume
  std::shared_ptr<const std::vector<uint8_t>> Storage; // the buffer `Bytes` views
};

// The address `offset` bytes after `base`, when `base` is known.
std::optional<uint64_t> AddressPlus(std::optional<uint64_t> base, uint64_t offset);
// A firmware-volume-image section may hold more than one volume: the first at the start of
// its body, each other one at an 8-byte boundary behind the one before. The offset of the
// next volume signature at or behind `from` (8-byte aligned), or the body's size when none.
size_t NextVolumeInSection(std::span<const uint8_t> body, size_t from);
// The fault of an a-priori file (of either phase, with its data `data`) whose list of GUIDs
// does not end on a whole GUID: a core would read a GUID cut short.
host_result::Status CheckAprioriList(const FileInfo &f, std::span<const uint8_t> data);
// Files whose data is a section stream.
bool FileHoldsSections(const FileInfo &f);
// The entries that the reader and the survey of damaged images make: a file of the volume
// `volume` (at `offset`, `address`), and a section of the stream `stream` (at `offset`,
// `address`), both viewing `storage`.
FlashEntry MakeFileEntry(const FileInfo &f, std::span<const uint8_t> volume, size_t offset,
                         bool inFlash, std::optional<uint64_t> address, int depth,
                         const Guid &parentVolume,
                         std::shared_ptr<const std::vector<uint8_t>> storage);
FlashEntry MakeSectionEntry(const SectionInfo &s, std::span<const uint8_t> stream, size_t offset,
                            bool inFlash, std::optional<uint64_t> address, int depth,
                            std::shared_ptr<const std::vector<uint8_t>> storage);

struct FlashReadOptions {
  std::optional<uint64_t> FlashBase; // default: the image ends at 4 GiB
  uint64_t DecodedBudget = kDefaultDecodedBudget;
};

// What a walk of the image's tree does with a fault it finds: without a recorder it stops at
// the first and returns it, with where it lies in front of its message; with one, it hands each
// fault to the recorder with the index of the entry it belongs to and reads on as far as the
// image can be read. A limit (nesting deeper than kMaxNestingDepth, decoded data past the
// budget) ends every walk.
using FaultRecorder = std::function<void(size_t entry, host_result::Failure fault)>;

// Reads every volume of the image and everything inside them. The entries stay valid on their
// own (they share the walk's copy of the image and the decoded buffers). Refused without a
// volume, or for a flash base that puts the image past the end of the address space.
host_result::Status WalkFlashImage(std::span<const uint8_t> image, std::vector<FlashEntry> &entries,
                                   const FlashReadOptions &options, const FaultRecorder &record);

// The flash base (default: the image ends at 4 GiB) must leave the whole image below 2^64.
host_result::Status CheckFlashBase(size_t imageSize, std::optional<uint64_t> flashBase);

// The strict read: fails on the first fault (checksum, length, a compressed section that does
// not decompress) or limit, with what and where; `entries` is then empty.
host_result::Status ReadFlashImage(std::span<const uint8_t> image, std::vector<FlashEntry> &entries,
                                   const FlashReadOptions &options = {});

// Rebasing of inserted images: none, for a given volume address, or automatic (the volume's
// address inferred from the images already in it, when they all agree; nothing otherwise).
struct RebaseChoice {
  enum class Mode { None, Auto, Address };
  Mode How = Mode::Auto;
  uint64_t VolumeAddress = 0;
};

// Rebasing of files that execute in place: to the address the target volume runs at (its
// flash address when it lies in flash, otherwise the address that the images already in it
// were linked for), or for a given volume address. A file that executes in place is refused
// when that address cannot be determined, and under Mode::None when it is not already linked
// for where it would lie.
struct InsertRequest {
  Guid Volume;                       // name of the target volume
  std::optional<size_t> VolumeIndex; // or its position in the listing (depth first), if set
  // A volume nested in a compressed section may grow (in whole blocks) when the files do not
  // fit; the decompressed payload grows with it. Only where nothing behind it moves.
  bool Grow = false;
  std::vector<std::vector<uint8_t>> Files;
  bool Apriori = false; // also add the files to the volume's a-priori list
  RebaseChoice Rebase;
  std::optional<uint64_t> FlashBase;
  uint64_t DecodedBudget = kDefaultDecodedBudget;
};

struct InsertReport {
  bool Compressed = false;                          // the volume sits inside an LZMA section
  std::optional<uint64_t> RebasedTo;                // volume address the images were rebased for
  std::vector<size_t> FileOffsets;                  // in the target volume
  size_t CompressedBefore = 0, CompressedAfter = 0; // LZMA data of the enclosing section
  size_t DecodedSize = 0;
  size_t GrownFrom = 0, GrownTo = 0; // volume length, when it grew
  bool NoRoom = false;               // refused: the files do not fit in the volume's free space
};

// Every edit keeps every byte it does not mean to change (section and file header forms, file
// states, GUID-defined header data, with a CRC32-guided section's CRC recomputed), gives an
// inserted file the state bits of the target volume's erase polarity, and re-reads its result:
// every file that was there is still there at its offset, byte for byte, unless the edit is
// meant to change it, and every image that executes in place lies at the address it was
// linked or rebased for. Otherwise it fails and `image` is left as it was.
host_result::Status InsertFiles(std::vector<uint8_t> &image, const InsertRequest &request,
                                InsertReport &report);

// Adds a new uncompressed volume made of `Files`, wrapped in a firmware-volume-image file, to
// the free space of a volume in flash (by default the first one with an FFS file system and
// room), its images rebased for the address where it lands. The new volume never starts on
// a 4 KiB boundary: the SEC phase looks for its main volume on those.
struct AddVolumeRequest {
  std::optional<Guid> Into;
  // Or the enclosing volume's position in the listing.
  std::optional<size_t> IntoIndex;
  VolumeRecipe Volume; // Base is set by the edit
  std::vector<std::vector<uint8_t>> Files;
  Guid FileName; // name of the firmware-volume-image file
  std::optional<uint64_t> FlashBase;
  uint64_t DecodedBudget = kDefaultDecodedBudget;
};

struct AddVolumeReport {
  uint64_t VolumeAddress = 0;
  size_t VolumeLength = 0;
  size_t FileOffset = 0;      // in the enclosing volume
  bool ImagesRebased = false; // some file holds an image that executes in place
};

host_result::Status AddVolume(std::vector<uint8_t> &image, const AddVolumeRequest &request,
                              AddVolumeReport &report);

// The address a volume runs at according to the images in it that execute in place (all
// must agree); none when it holds no such image.
std::optional<uint64_t> VolumeRunAddress(std::span<const uint8_t> volume);
// The address of the file header that the images of a file executing in place (SEC, PEI core,
// PEIM) were linked for; none for other files or files without an image.
std::optional<uint64_t> FileLinkedAddress(std::span<const uint8_t> file);

// A change to one volume (chosen by its position in the listing) at its place in the image:
// `Apply` gets the volume's bytes, its description and the address it runs at (flash address,
// or inferred from its images inside compressed data; none when unknown) and must keep its
// length. The enclosing sections, files and checksums are rebuilt and the image read back.
struct VolumeEdit {
  size_t VolumeIndex = 0;
  std::optional<uint64_t> FlashBase;
  uint64_t DecodedBudget = kDefaultDecodedBudget;
  std::vector<Guid> Changes; // files the edit means to change (the re-read check spares them)
  // Files `Apply` wrote, as written: each must read back as a valid file of the volume.
  std::vector<std::vector<uint8_t>> Written;
  std::function<bool(std::vector<uint8_t> &fv, const VolumeInfo &info,
                     std::optional<uint64_t> runsAt, std::string &err)>
      Apply;
};
struct VolumeEditReport {
  bool Compressed = false;
  size_t CompressedBefore = 0, CompressedAfter = 0;
};
host_result::Status EditFlashVolume(std::vector<uint8_t> &image, const VolumeEdit &edit,
                                    VolumeEditReport &report);
