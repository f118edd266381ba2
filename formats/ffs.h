// Firmware file system: files and sections as the PI firmware-volume format lays them out.
//
// A section is a 4-byte header (24-bit size, type) or, when the size does not fit 24 bits, the
// same header with size 0xFFFFFF followed by a 32-bit extended size; sections follow one
// another 4-byte aligned from the start of the file data. A file is a 24-byte header (name,
// header and data checksums, type, attributes, 24-bit size, state) or a 32-byte one with a
// 64-bit size (FFS_ATTRIB_LARGE_FILE); files follow one another 8-byte aligned in a volume.
#pragma once

#include "guid.h"
#include "host_result.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Section types.
inline constexpr uint8_t kSectionCompression = 0x01;
inline constexpr uint8_t kSectionGuidDefined = 0x02;
inline constexpr uint8_t kSectionDisposable = 0x03;
inline constexpr uint8_t kSectionPe32 = 0x10;
inline constexpr uint8_t kSectionPic = 0x11;
inline constexpr uint8_t kSectionTe = 0x12;
inline constexpr uint8_t kSectionDxeDepex = 0x13;
inline constexpr uint8_t kSectionVersion = 0x14;
inline constexpr uint8_t kSectionUserInterface = 0x15;
inline constexpr uint8_t kSectionCompatibility16 = 0x16;
inline constexpr uint8_t kSectionFvImage = 0x17;
inline constexpr uint8_t kSectionFreeformSubtypeGuid = 0x18;
inline constexpr uint8_t kSectionRaw = 0x19;
inline constexpr uint8_t kSectionPeiDepex = 0x1B;
inline constexpr uint8_t kSectionSmmDepex = 0x1C;

// GUID-defined section attributes.
inline constexpr uint16_t kGuidedProcessingRequired = 0x01;
inline constexpr uint16_t kGuidedAuthStatusValid = 0x02;

// File types.
inline constexpr uint8_t kFileRaw = 0x01;
inline constexpr uint8_t kFileFreeform = 0x02;
inline constexpr uint8_t kFileSecurityCore = 0x03;
inline constexpr uint8_t kFilePeiCore = 0x04;
inline constexpr uint8_t kFileDxeCore = 0x05;
inline constexpr uint8_t kFilePeim = 0x06;
inline constexpr uint8_t kFileDriver = 0x07;
inline constexpr uint8_t kFileCombinedPeimDriver = 0x08;
inline constexpr uint8_t kFileApplication = 0x09;
inline constexpr uint8_t kFileSmm = 0x0A;
inline constexpr uint8_t kFileFvImage = 0x0B;
inline constexpr uint8_t kFileCombinedSmmDxe = 0x0C;
inline constexpr uint8_t kFileSmmCore = 0x0D;
inline constexpr uint8_t kFilePad = 0xF0;

// File attributes.
inline constexpr uint8_t kFfsAttribLargeFile = 0x01;
inline constexpr uint8_t kFfsAttribDataAlignment2 = 0x02;
inline constexpr uint8_t kFfsAttribFixed = 0x04;
inline constexpr uint8_t kFfsAttribDataAlignment = 0x38; // 3 bits at bit 3
inline constexpr uint8_t kFfsAttribChecksum = 0x40;

// File state bits, as set when erase polarity is 0 (inverted in the stored byte otherwise).
inline constexpr uint8_t kFileHeaderConstruction = 0x01;
inline constexpr uint8_t kFileHeaderValid = 0x02;
inline constexpr uint8_t kFileDataValid = 0x04;
inline constexpr uint8_t kFileMarkedForUpdate = 0x08;
inline constexpr uint8_t kFileDeleted = 0x10;
inline constexpr uint8_t kFileHeaderInvalid = 0x20;

// Data checksum of a file without FFS_ATTRIB_CHECKSUM.
inline constexpr uint8_t kFfsFixedChecksum = 0xAA;

// The largest data alignment a file's attributes can express.
inline constexpr uint32_t kMaxFileAlignment = 16u << 20;

inline constexpr size_t kFileHeaderSize = 24;
inline constexpr size_t kLargeFileHeaderSize = 32;
inline constexpr size_t kSectionHeaderSize = 4;
inline constexpr size_t kLargeSectionHeaderSize = 8;
inline constexpr size_t kGuidedSectionHeaderSize = 24; // common header, GUID, offset, attributes

const char *FileTypeName(uint8_t type);
const char *SectionTypeName(uint8_t type);

// ---- Sections ----------------------------------------------------------------------------------

struct SectionInfo {
  uint8_t Type = 0;
  size_t Offset = 0;     // of the header, in the section stream
  size_t HeaderSize = 0; // 4 or 8, plus the GUID-defined header fields for those sections
  size_t Size = 0;       // header and body
  // GUID-defined sections only.
  Guid DefinitionGuid;
  uint16_t DataOffset = 0;
  uint16_t GuidedAttributes = 0;

  size_t BodyOffset() const { return Offset + HeaderSize; }
  size_t BodySize() const { return Size - HeaderSize; }
};

// Splits a stream of sections (a file's data or a decoded encapsulation). Every section must
// lie inside the stream; the gaps between sections are the alignment padding only.
// More than `maxSections` sections is refused as a limit (a reader's bound on what it keeps).
host_result::Status ParseSections(std::span<const uint8_t> stream,
                                  std::vector<SectionInfo> &sections,
                                  size_t maxSections = SIZE_MAX);

// A CRC32-guided section (guids::kCrc32Section) carries the CRC32 of its data in 4 bytes behind
// the GUID-defined header fields.
inline constexpr size_t kCrc32SectionHeaderExtra = 4;

// The section `original` (whole, as it stands) around a new body: its header kept byte for
// byte, its header form (4-byte or extended size) included, and for a GUID-defined section its
// DataOffset and header data, with a CRC32-guided section's CRC recomputed over the new body.
// Fails when the new size no longer fits the header form.
bool RebuildSection(std::span<const uint8_t> original, const SectionInfo &info,
                    std::span<const uint8_t> body, std::vector<uint8_t> &section, std::string &err);

// A section of the given type around `body` (with the extended size when it needs one).
std::vector<uint8_t> MakeSection(uint8_t type, std::span<const uint8_t> body);
// A GUID-defined section: `body` is the data behind the header (DataOffset = header size).
std::vector<uint8_t> MakeGuidedSection(const Guid &definition, uint16_t attributes,
                                       std::span<const uint8_t> body);
std::vector<uint8_t> MakeUserInterfaceSection(const std::string &name);
std::vector<uint8_t> MakeVersionSection(uint16_t buildNumber, const std::string &version);
// Appends a section to a stream, 4-byte aligned (zero padding).
void AppendSection(std::vector<uint8_t> &stream, std::span<const uint8_t> section);
// Reads the UTF-16 text of a user-interface or version section body as 8-bit text.
std::string SectionText(std::span<const uint8_t> utf16);

// ---- Files -------------------------------------------------------------------------------------

struct FileInfo {
  Guid Name;
  uint8_t Type = 0;
  uint8_t Attributes = 0;
  uint8_t StoredState = 0; // as stored
  uint8_t State = 0;       // with erase polarity removed
  size_t Offset = 0;       // of the header, in the volume
  size_t HeaderSize = 0;
  size_t Size = 0; // header and data

  size_t DataOffset() const { return Offset + HeaderSize; }
  size_t DataSize() const { return Size - HeaderSize; }
  uint32_t Alignment() const;
  // A file whose most significant state bit is DATA_VALID or MARKED_FOR_UPDATE.
  bool Valid() const;
  bool Deleted() const;
};

// Required data alignment in bytes from the attributes (1 to 16 MiB).
uint32_t FileAlignmentFromAttributes(uint8_t attributes);
// Alignment attribute bits for the smallest encodable alignment at least `alignment`;
// false when there is none (above 16 MiB).
bool FileAlignmentAttributes(uint32_t alignment, uint8_t &bits, uint32_t &encoded);

// Reads and checks the file header at `offset` of a volume's bytes: size inside the volume,
// header checksum, data checksum (or the fixed value) for files whose data is valid.
bool ParseFileHeader(std::span<const uint8_t> volume, size_t offset, bool erasePolarity,
                     FileInfo &file, std::string &err);

struct FileRecipe {
  Guid Name;
  uint8_t Type = kFileRaw;
  uint32_t Alignment = 1;   // data alignment in bytes (rounded up to an encodable one)
  bool DataChecksum = true; // FFS_ATTRIB_CHECKSUM
  bool Fixed = false;       // FFS_ATTRIB_FIXED
};

// A complete file (header with checksums, state "data valid" for the erase polarity, data).
bool MakeFile(const FileRecipe &recipe, std::span<const uint8_t> data, bool erasePolarity,
              std::vector<uint8_t> &file, std::string &err);
// The file `original` (its header at least) around new data: the header kept byte for byte,
// its form (large-file attribute) and state byte included, size and checksums updated. Fails
// when the new size does not fit a header without the large-file attribute.
bool RebuildFile(std::span<const uint8_t> original, const FileInfo &info,
                 std::span<const uint8_t> data, std::vector<uint8_t> &file, std::string &err);
// Recomputes both checksums of a file in place (after its data changed). Keeps the size.
void RefreshFileChecksums(std::span<uint8_t> file, bool erasePolarity);
// A pad file of `size` bytes (at least a header), data erased.
std::vector<uint8_t> MakePadFile(size_t size, bool erasePolarity);

// Builds a module's file data: optional dependency section, then the image section placed so
// that the image is aligned as its sections require, then the other sections. Returns the
// stream and the offset of the image (its first byte) in the stream.
struct ImageAlignment {
  uint32_t Alignment = 1; // alignment of the image base
  uint32_t Skew = 0;      // image-relative offset of the base (TE: StrippedSize - 40)
};
bool ImageAlignmentOf(uint8_t sectionType, std::span<const uint8_t> image, ImageAlignment &a,
                      std::string &err);
