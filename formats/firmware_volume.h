// Firmware volumes: the PI firmware-volume header, its block map and extended header, the
// files of an FFS2/FFS3 file system, the free space behind them, and the builder of new
// volumes.
//
// Header (56 bytes, then the block map): ZeroVector[16], FileSystemGuid, FvLength (64-bit),
// Signature "_FVH", Attributes (32-bit), HeaderLength (16-bit), Checksum (16-bit, the header's
// 16-bit words sum to zero), ExtHeaderOffset (16-bit, 0 for none), Reserved, Revision (2),
// then {NumBlocks, Length} pairs ending with {0, 0}. The extended header (volume name GUID,
// its own size) lives in the data of a pad file, the first file of the volume.
#pragma once

#include "ffs.h"
#include "guid.h"
#include "host_result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

inline constexpr size_t kVolumeHeaderSize = 56;          // without the block map
inline constexpr uint32_t kVolumeSignature = 0x4856465F; // "_FVH"
inline constexpr size_t kVolumeSignatureOffset = 40;

// Volume attributes (EFI_FVB2_*).
inline constexpr uint32_t kFvbErasePolarity = 0x00000800;
inline constexpr uint32_t kFvbAlignmentMask = 0x001F0000; // log2 of the alignment at bit 16

struct VolumeInfo {
  size_t Offset = 0; // in the container it was read from
  uint64_t Length = 0;
  uint16_t HeaderLength = 0;
  uint32_t Attributes = 0;
  uint8_t Revision = 0;
  Guid FileSystem;
  std::optional<Guid> Name; // from the extended header
  uint16_t ExtHeaderOffset = 0;
  std::vector<std::pair<uint32_t, uint32_t>> BlockMap;
  bool ErasePolarity = true;
  bool HasFileSystem = false;  // FFS2 or FFS3: files are listed
  std::vector<FileInfo> Files; // in order, pad files included
  size_t FreeSpaceOffset = 0;  // first erased byte behind the last file (= Length when full)

  uint32_t Alignment() const { return 1u << ((Attributes & kFvbAlignmentMask) >> 16); }
  uint8_t Erased() const { return ErasePolarity ? 0xFF : 0x00; }
  std::string Describe() const; // "volume <name or file system> at 0x..."
};

// True when `bytes` starts with something that claims to be a volume header (signature).
bool LooksLikeVolume(std::span<const uint8_t> bytes);

// Reads and checks a volume that starts at the first byte of `bytes` (which may extend beyond
// it): header checksum, length inside `bytes`, block map, extended header, and for an FFS
// file system every file header and checksum, and that the space behind the last file is
// erased. `offset` is only reported. More than `maxFiles` files is refused as a limit (a
// reader's bound on what it keeps), any other refusal is a fault.
host_result::Status ParseVolume(std::span<const uint8_t> bytes, size_t offset, VolumeInfo &volume,
                                size_t maxFiles = SIZE_MAX);

// Sets the 16-bit header checksum of a volume in place.
void RefreshVolumeChecksum(std::span<uint8_t> volume);

// Where a file with this data alignment and (if any) extra condition on its data offset can
// be placed at or behind `from` in the volume: returns the header offset, possibly behind a
// pad file. `dataOffsetAcceptable` may refuse offsets (used to keep a volume off page
// boundaries).
struct Placement {
  size_t PadOffset = 0; // where a pad file starts (== HeaderOffset when none is needed)
  size_t HeaderOffset = 0;
};
Placement PlaceFile(size_t from, size_t headerSize, uint32_t alignment,
                    bool (*dataOffsetAcceptable)(size_t dataOffset, void *context) = nullptr,
                    void *context = nullptr);

// Appends a file to the free space of a volume (bytes of the whole volume, modified in
// place): at the first place behind the last file where its data alignment holds, with a pad
// file in front when needed. `headerOffset` receives where it went. Fails when it does not
// fit before the end of the volume. `placeAlignment`, when not 0, is the alignment to place
// the data at instead of the file's own.
bool AppendFileToVolume(std::vector<uint8_t> &volume, const VolumeInfo &info,
                        std::span<const uint8_t> file, size_t &headerOffset, std::string &err,
                        bool (*dataOffsetAcceptable)(size_t, void *) = nullptr,
                        void *context = nullptr, uint32_t placeAlignment = 0);

// A file's alignment attribute may not promise more than its volume's alignment (a volume
// aligned to 16 bytes cannot keep a file aligned to 4 KiB in memory). Lowers the attribute of
// `file` to the largest encodable alignment the volume covers, refreshing the header
// checksum; returns the alignment the file asked for, to place it by.
uint32_t FitFileAlignment(std::vector<uint8_t> &file, const VolumeInfo &volume);

// The largest volume BuildVolume makes: a volume must fit below 4 GiB.
inline constexpr uint64_t kMaxVolumeLength = uint64_t{1} << 32;

struct VolumeRecipe {
  Guid Name;           // written to the extended header
  uint64_t Length = 0; // 0: smallest whole number of blocks that holds the files
  uint32_t BlockSize = 0x1000;
  uint32_t Alignment = 8; // at least every file's alignment; raised as the files need
  bool ErasePolarity = true;
  std::optional<uint64_t> Base; // rebase every PE32/TE image for a volume at this address
};

// Builds an FFS2 volume from complete FFS files (in the given order).
bool BuildVolume(const VolumeRecipe &recipe, const std::vector<std::vector<uint8_t>> &files,
                 std::vector<uint8_t> &volume, std::string &err);
