/*
 * Reads and builds the sections and files of a PI firmware volume as plain byte buffers. The
 * parsing side turns bytes into SectionInfo and FileInfo records holding offsets and sizes, and
 * the rebuild functions take such a record with the original bytes to wrap new contents in the old
 * header. The make functions start from nothing: section bodies are wrapped, joined into a stream,
 * and that stream becomes the data of a file. Size fields are written before the checksums,
 * because the header checksum covers them. State is passed through arguments, so the functions
 * share nothing between calls.
 */
#include "ffs.h"

#include "format_error.h"
#include "byte_order.h"
#include "lzma_section.h"
#include "pe_image.h"
#include "te_image.h"

#include <algorithm>

// Returns a string literal for any value, with UNKNOWN for types not listed, so callers can print
// the result without a null test and must not free it.
const char *FileTypeName(uint8_t type) {
  switch (type) {
  case kFileRaw:
    return "RAW";
  case kFileFreeform:
    return "FREEFORM";
  case kFileSecurityCore:
    return "SECURITY_CORE";
  case kFilePeiCore:
    return "PEI_CORE";
  case kFileDxeCore:
    return "DXE_CORE";
  case kFilePeim:
    return "PEIM";
  case kFileDriver:
    return "DRIVER";
  case kFileCombinedPeimDriver:
    return "COMBINED_PEIM_DRIVER";
  case kFileApplication:
    return "APPLICATION";
  case kFileSmm:
    return "SMM";
  case kFileFvImage:
    return "FIRMWARE_VOLUME_IMAGE";
  case kFileCombinedSmmDxe:
    return "COMBINED_SMM_DXE";
  case kFileSmmCore:
    return "SMM_CORE";
  case kFilePad:
    return "PAD";
  default:
    return "UNKNOWN";
  }
}

// RAW and FIRMWARE_VOLUME_IMAGE are also file type names, so a listing has to show whether it is
// naming a file or a section.
const char *SectionTypeName(uint8_t type) {
  switch (type) {
  case kSectionCompression:
    return "COMPRESSION";
  case kSectionGuidDefined:
    return "GUID_DEFINED";
  case kSectionDisposable:
    return "DISPOSABLE";
  case kSectionPe32:
    return "PE32";
  case kSectionPic:
    return "PIC";
  case kSectionTe:
    return "TE";
  case kSectionDxeDepex:
    return "DXE_DEPEX";
  case kSectionVersion:
    return "VERSION";
  case kSectionUserInterface:
    return "USER_INTERFACE";
  case kSectionCompatibility16:
    return "COMPATIBILITY16";
  case kSectionFvImage:
    return "FIRMWARE_VOLUME_IMAGE";
  case kSectionFreeformSubtypeGuid:
    return "FREEFORM_SUBTYPE_GUID";
  case kSectionRaw:
    return "RAW";
  case kSectionPeiDepex:
    return "PEI_DEPEX";
  case kSectionSmmDepex:
    return "SMM_DEPEX";
  default:
    return "UNKNOWN";
  }
}

using format_error::Fail;
using format_error::Fault;
using format_error::Hex;
using format_error::Limit;
using format_error::Status;

// ---- Sections ----------------------------------------------------------------------------------

Status ParseSections(std::span<const uint8_t> stream, std::vector<SectionInfo> &sections,
                     size_t maxSections) {
  // On failure the vector keeps the sections read before the bad one.
  sections.clear();
  size_t at = 0;
  while (at < stream.size()) {
    // Tested before the next header is read, so the vector never grows past maxSections.
    if (sections.size() == maxSections) {
      return Limit("more than " + std::to_string(maxSections) + " sections at " + Hex(at), at);
    }
    // Too few bytes for a header are accepted only when they are zero. A 0x15-byte section in a
    // 0x1A-byte stream moves the position to 0x18, and the last two bytes must then be 0.
    if (stream.size() - at < kSectionHeaderSize) {
      // Alignment padding after the last section.
      if (std::all_of(stream.begin() + at, stream.end(), [](uint8_t b) { return b == 0; })) {
        break;
      }
      return Fault("section header at " + Hex(at) + " truncated");
    }
    SectionInfo s;
    s.Offset = at;
    s.Type = stream[at + 3];
    s.Size = LoadLe24(stream, at);
    s.HeaderSize = kSectionHeaderSize;
    // 0xFFFFFF is an escape value, not a size: the real size is the 32-bit field that follows, and
    // it counts the 8-byte header too.
    if (s.Size == 0xFFFFFF) {
      if (stream.size() - at < kLargeSectionHeaderSize) {
        return Fault("extended section header at " + Hex(at) + " truncated");
      }
      s.Size = LoadLe32(stream, at + 4);
      s.HeaderSize = kLargeSectionHeaderSize;
    }
    // The lower bound keeps BodySize() from wrapping below zero and makes the loop advance; a size
    // of 0 would otherwise read the same header forever.
    if (s.Size < s.HeaderSize || !RangeInside(at, s.Size, stream.size())) {
      return Fault("section at " + Hex(at) + " (size " + Hex(s.Size) +
                   ") runs past the end of its file or container");
    }
    if (s.Type == kSectionGuidDefined) {
      // The 20 bytes behind the common header are the GUID (16), the data offset (2) and the
      // attributes (2).
      const size_t h = at + s.HeaderSize;
      if (s.Size < s.HeaderSize + 20) {
        return Fault("GUID-defined section at " + Hex(at) + " too small for its header");
      }
      s.DefinitionGuid = Guid::FromBytes(stream.subspan(h, 16));
      s.DataOffset = LoadLe16(stream, h + 16);
      s.GuidedAttributes = LoadLe16(stream, h + 18);
      // The data offset counts from the start of the section, so it is at least 24 with the 4-byte
      // header and 28 with the extended one.
      if (s.DataOffset < s.HeaderSize + 20 || s.DataOffset > s.Size) {
        return Fault("GUID-defined section at " + Hex(at) + ": data offset " + Hex(s.DataOffset) +
                     " outside the section");
      }
      // From here the header reaches up to the data, so BodyOffset() and BodySize() also skip
      // GUID-specific header data such as a stored CRC32.
      s.HeaderSize = s.DataOffset;
    }
    sections.push_back(s);
    // Size excludes the padding, so the next position is rounded up here, counted from the start
    // of the stream.
    at = AlignUp(at + s.Size, 4);
  }
  return {};
}

bool RebuildSection(std::span<const uint8_t> original, const SectionInfo &info,
                    std::span<const uint8_t> body, std::vector<uint8_t> &section,
                    std::string &err) {
  // The form is read from the bytes because info.HeaderSize is the data offset for a GUID-defined
  // section and does not tell 4 from 8.
  const bool extended = LoadLe24(original, 0) == 0xFFFFFF;
  const uint64_t size = uint64_t{info.HeaderSize} + body.size();
  // The short form ends at 0xFFFFFE, since 0xFFFFFF would be read back as the mark of an extended
  // header.
  if (extended ? size > UINT32_MAX : size >= 0xFFFFFF) {
    return Fail(err, "section at " + Hex(info.Offset) + " would grow to " + Hex(size) +
                         " bytes, more than its " + (extended ? "extended" : "4-byte") +
                         " header can give");
  }
  section.assign(original.begin(), original.begin() + info.HeaderSize);
  if (extended) {
    // The copied 24-bit field already holds 0xFFFFFF and must stay that way.
    StoreLe32(section, 4, static_cast<uint32_t>(size));
  } else {
    StoreLe24(section, 0, static_cast<uint32_t>(size));
  }
  section.insert(section.end(), body.begin(), body.end());
  const size_t common = extended ? kLargeSectionHeaderSize : kSectionHeaderSize;
  // The CRC sits right behind the 20 GUID-defined bytes, at offset 24 in the short form. Requiring
  // a data offset of at least 28 there ensures the store hits header bytes and not the body.
  if (info.Type == kSectionGuidDefined && info.DefinitionGuid == guids::kCrc32Section &&
      info.DataOffset >= common + 20 + kCrc32SectionHeaderExtra) {
    StoreLe32(section, common + 20, Crc32(body));
  }
  return true;
}

// The extended form starts when header and body reach 0xFFFFFF bytes. A body of 0xFFFFFB bytes is
// the first to need it, and the section then takes 0x1000003 bytes.
std::vector<uint8_t> MakeSection(uint8_t type, std::span<const uint8_t> body) {
  std::vector<uint8_t> s;
  const size_t small = kSectionHeaderSize + body.size();
  if (small < 0xFFFFFF) {
    s.resize(kSectionHeaderSize);
    StoreLe24(s, 0, static_cast<uint32_t>(small));
  } else {
    s.resize(kLargeSectionHeaderSize);
    StoreLe24(s, 0, 0xFFFFFF);
    StoreLe32(s, 4, static_cast<uint32_t>(kLargeSectionHeaderSize + body.size()));
  }
  // The type is byte 3 in both header forms.
  s[3] = type;
  s.insert(s.end(), body.begin(), body.end());
  return s;
}

// Passes the 20 GUID-defined bytes plus the body to MakeSection as one body, which adds the common
// header in front.
std::vector<uint8_t> MakeGuidedSection(const Guid &definition, uint16_t attributes,
                                       std::span<const uint8_t> body) {
  std::vector<uint8_t> fields(20);
  std::copy(definition.Bytes.begin(), definition.Bytes.end(), fields.begin());
  // This must predict the header form MakeSection will pick, because the data offset includes that
  // header: 4 + 20 = 24 or 8 + 20 = 28.
  const bool large = kGuidedSectionHeaderSize + body.size() >= 0xFFFFFF;
  StoreLe16(fields, 16, static_cast<uint16_t>(large ? 28 : 24));
  StoreLe16(fields, 18, attributes);
  fields.insert(fields.end(), body.begin(), body.end());
  return MakeSection(kSectionGuidDefined, fields);
}

namespace {

// Widens each char to a little-endian unit with a zero high byte, which suits ASCII text, and adds
// a zero terminator. "PE" becomes 50 00 45 00 00 00.
std::vector<uint8_t> Utf16(const std::string &text) {
  std::vector<uint8_t> out;
  for (char c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

} // namespace

std::vector<uint8_t> MakeUserInterfaceSection(const std::string &name) {
  return MakeSection(kSectionUserInterface, Utf16(name));
}

// The body is the 16-bit build number followed directly by the terminated text.
std::vector<uint8_t> MakeVersionSection(uint16_t buildNumber, const std::string &version) {
  std::vector<uint8_t> body(2);
  StoreLe16(body, 0, buildNumber);
  const std::vector<uint8_t> text = Utf16(version);
  body.insert(body.end(), text.begin(), text.end());
  return MakeSection(kSectionVersion, body);
}

// Pads before the new section rather than after it, so the stream ends without padding: 0x15 bytes
// grow to 0x18 before the next header. `section` must not view `stream`, since the resize may move
// its storage.
void AppendSection(std::vector<uint8_t> &stream, std::span<const uint8_t> section) {
  stream.resize(AlignUp(stream.size(), 4), 0);
  stream.insert(stream.end(), section.begin(), section.end());
}

// Stops at the first zero unit or the end, whichever comes first, and ignores an odd last byte.
// Each unit from 0x80 up becomes one '?', so a surrogate pair gives two.
std::string SectionText(std::span<const uint8_t> utf16) {
  std::string s;
  for (size_t i = 0; i + 1 < utf16.size(); i += 2) {
    const uint16_t c = LoadLe16(utf16, i);
    if (c == 0) {
      break;
    }
    s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return s;
}

// ---- Files -------------------------------------------------------------------------------------

uint32_t FileAlignmentFromAttributes(uint8_t attributes) {
  // The steps are uneven (16, 128, 512), so the values come from a table rather than a shift.
  static constexpr uint32_t kAlign[8] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  // Continues where the first table ends, at 128 KiB, and doubles up to 16 MiB.
  static constexpr uint32_t kAlign2[8] = {131072,  262144,  524288,  1048576,
                                          2097152, 4194304, 8388608, 16777216};
  // Attributes 0x18 give index 3 and 512 bytes; 0x1A has the second-table bit as well and gives 1
  // MiB.
  const uint8_t index = (attributes & kFfsAttribDataAlignment) >> 3;
  return (attributes & kFfsAttribDataAlignment2) ? kAlign2[index] : kAlign[index];
}

// Candidates are tried in ascending order, so the first one large enough is the smallest. A
// request for 32 skips 16 and returns bits 0x10 with 128. On failure both outputs are left
// unchanged.
bool FileAlignmentAttributes(uint32_t alignment, uint8_t &bits, uint32_t &encoded) {
  for (uint8_t two = 0; two < 2; ++two) {
    for (uint8_t index = 0; index < 8; ++index) {
      const uint8_t candidate =
          static_cast<uint8_t>(index << 3 | (two ? kFfsAttribDataAlignment2 : 0));
      if (FileAlignmentFromAttributes(candidate) >= alignment) {
        bits = candidate;
        encoded = FileAlignmentFromAttributes(candidate);
        return true;
      }
    }
  }
  return false;
}

uint32_t FileInfo::Alignment() const {
  return FileAlignmentFromAttributes(Attributes);
}

namespace {

// The most significant state bit decides the state.
uint8_t TopStateBit(uint8_t state) {
  // Lower bits stay set as a file moves on through its states, so 0x07 means data valid (0x04) and
  // 0x17 means deleted (0x10).
  for (int bit = 7; bit >= 0; --bit) {
    if (state & (1u << bit)) {
      return static_cast<uint8_t>(1u << bit);
    }
  }
  return 0;
}

} // namespace

// A file marked for update still counts, because its data holds until the replacement is complete.
bool FileInfo::Valid() const {
  const uint8_t top = TopStateBit(State);
  return top == kFileDataValid || top == kFileMarkedForUpdate;
}

// Not the opposite of Valid(): a file whose header or data is still being written is neither.
bool FileInfo::Deleted() const {
  const uint8_t top = TopStateBit(State);
  return top == kFileDeleted || top == kFileHeaderInvalid;
}

// Success does not mean the file is usable: deleted and unfinished files also return true, so
// callers need Valid(). On failure `file` may be partly filled.
bool ParseFileHeader(std::span<const uint8_t> volume, size_t offset, bool erasePolarity,
                     FileInfo &file, std::string &err) {
  file = FileInfo{};
  if (!RangeInside(offset, kFileHeaderSize, volume.size())) {
    return Fail(err, "file header at " + Hex(offset) + " runs past the end of the volume");
  }
  const std::span<const uint8_t> h = volume.subspan(offset);
  file.Offset = offset;
  file.Name = Guid::FromBytes(h);
  file.Type = h[18];
  file.Attributes = h[19];
  file.StoredState = h[23];
  // With erase polarity 1, flash erases to ones and a state bit is set by clearing it, so a stored
  // 0xF8 means 0x07.
  file.State = erasePolarity ? static_cast<uint8_t>(~h[23]) : h[23];
  file.HeaderSize = kFileHeaderSize;
  file.Size = LoadLe24(h, 20);
  // The 64-bit size replaces the 24-bit one, and the header checksum then covers 32 bytes.
  if (file.Attributes & kFfsAttribLargeFile) {
    if (!RangeInside(offset, kLargeFileHeaderSize, volume.size())) {
      return Fail(err, "large file header at " + Hex(offset) + " runs past the end of the volume");
    }
    file.HeaderSize = kLargeFileHeaderSize;
    file.Size = LoadLe64(h, 24);
  }
  const std::string where = "file " + file.Name.ToString() + " at " + Hex(offset);
  // Comes before the state test, so the size of a deleted file is bounded too and can be used to
  // step over it.
  if (file.Size < file.HeaderSize || !RangeInside(offset, file.Size, volume.size())) {
    return Fail(err, where + ": size " + Hex(file.Size) + " runs past the end of the volume");
  }
  if (file.Deleted() || !(file.State & kFileHeaderValid)) {
    return true; // a deleted or unfinished file keeps its size only
  }
  // Header checksum: sum of the header with the state and the data checksum taken as zero.
  const uint8_t headerSum = static_cast<uint8_t>(Sum8(h.first(file.HeaderSize)) - h[17] - h[23]);
  // Byte 16, the header checksum itself, stays in the sum, so a correct header adds up to 0 modulo
  // 256.
  if (headerSum != 0) {
    return Fail(err, where + ": header checksum wrong");
  }
  // With only the header valid, the data may be half written, so its checksum is left unchecked.
  if (file.Valid()) {
    if (file.Attributes & kFfsAttribChecksum) {
      const uint8_t dataSum = static_cast<uint8_t>(
          Sum8(h.subspan(file.HeaderSize, file.Size - file.HeaderSize)) + h[17]);
      if (dataSum != 0) {
        return Fail(err, where + ": data checksum wrong");
      }
    } else if (h[17] != kFfsFixedChecksum) {
      return Fail(err, where + ": data checksum byte is not 0xAA for a file without checksum");
    }
  }
  return true;
}

// `original` must hold at least info.HeaderSize bytes, and `data` must not view `file`, which is
// overwritten.
bool RebuildFile(std::span<const uint8_t> original, const FileInfo &info,
                 std::span<const uint8_t> data, std::vector<uint8_t> &file, std::string &err) {
  const uint64_t size = uint64_t{info.HeaderSize} + data.size();
  const bool large = (info.Attributes & kFfsAttribLargeFile) != 0;
  // Unlike a section, a file may use 0xFFFFFF as a size, because the large form is marked by an
  // attribute.
  if (!large && size > 0xFFFFFF) {
    return Fail(err, "file " + info.Name.ToString() + " would grow to " + Hex(size) +
                         " bytes, more than a header without the large-file attribute gives");
  }
  file.assign(original.begin(), original.begin() + info.HeaderSize);
  if (large) {
    StoreLe64(file, 24, size);
  } else {
    StoreLe24(file, 20, static_cast<uint32_t>(size));
  }
  file.insert(file.end(), data.begin(), data.end());
  RefreshFileChecksums(file, true);
  return true;
}

// Takes the header size from the attributes, so those and the size field must be final and the
// span must cover exactly the whole file.
void RefreshFileChecksums(std::span<uint8_t> file, bool erasePolarity) {
  const uint8_t attributes = file[19];
  const size_t headerSize =
      (attributes & kFfsAttribLargeFile) ? kLargeFileHeaderSize : kFileHeaderSize;
  const uint8_t state = file[23];
  // The checksum bytes and the state count as zero in the header sum, so they are cleared before
  // it is taken.
  file[16] = 0;
  file[17] = 0;
  file[23] = 0;
  // The negated sum brings the total to 0 modulo 256: a sum of 0x34 stores 0xCC.
  file[16] = static_cast<uint8_t>(-Sum8(std::span<const uint8_t>(file.first(headerSize))));
  if (attributes & kFfsAttribChecksum) {
    file[17] = static_cast<uint8_t>(-Sum8(std::span<const uint8_t>(file.subspan(headerSize))));
  } else {
    file[17] = kFfsFixedChecksum;
  }
  // Put back after the sums, so a later state change leaves the checksum correct.
  file[23] = state;
  (void)erasePolarity;
}

// Records the alignment in the attributes but does not place the data; whoever lays out the volume
// must honour it. Fails only for an alignment above 16 MiB.
bool MakeFile(const FileRecipe &recipe, std::span<const uint8_t> data, bool erasePolarity,
              std::vector<uint8_t> &file, std::string &err) {
  uint8_t attributes = 0;
  uint32_t encoded = 0;
  // Must come before the other flags, because it assigns `attributes` instead of adding bits.
  if (!FileAlignmentAttributes(recipe.Alignment, attributes, encoded)) {
    return Fail(err, "file alignment " + Hex(recipe.Alignment) + " cannot be expressed");
  }
  if (recipe.DataChecksum) {
    attributes |= kFfsAttribChecksum;
  }
  if (recipe.Fixed) {
    attributes |= kFfsAttribFixed;
  }
  size_t headerSize = kFileHeaderSize;
  // Up to 0xFFFFE7 data bytes fit the 24-byte header; one more needs the large form.
  if (kFileHeaderSize + data.size() > 0xFFFFFF) {
    attributes |= kFfsAttribLargeFile;
    headerSize = kLargeFileHeaderSize;
  }
  file.assign(headerSize, 0);
  std::copy(recipe.Name.Bytes.begin(), recipe.Name.Bytes.end(), file.begin());
  file[18] = recipe.Type;
  file[19] = attributes;
  if (headerSize == kLargeFileHeaderSize) {
    StoreLe64(file, 24, headerSize + data.size());
  } else {
    StoreLe24(file, 20, static_cast<uint32_t>(headerSize + data.size()));
  }
  // The three bits make 0x07, stored as 0xF8 when the erase polarity is 1.
  const uint8_t state = kFileHeaderConstruction | kFileHeaderValid | kFileDataValid;
  file[23] = erasePolarity ? static_cast<uint8_t>(~state) : state;
  file.insert(file.end(), data.begin(), data.end());
  // Runs last because the sums cover the name, type, attributes, size and data set above.
  RefreshFileChecksums(file, erasePolarity);
  return true;
}

// `size` includes the header and must be at least 24, or the subtraction wraps. Sizes from 24 to
// 0xFFFFFF give exactly that many bytes: 0x40 means 0x28 erased data bytes.
std::vector<uint8_t> MakePadFile(size_t size, bool erasePolarity) {
  const uint8_t erased = erasePolarity ? 0xFF : 0x00;
  std::vector<uint8_t> data(size - kFileHeaderSize, erased);
  FileRecipe recipe;
  recipe.Name.Bytes.fill(0xFF);
  recipe.Type = kFilePad;
  recipe.DataChecksum = false;
  std::vector<uint8_t> file;
  std::string err;
  // The result can be ignored, since the recipe's default alignment of 1 is always encodable.
  MakeFile(recipe, data, erasePolarity, file, err);
  return file;
}

// Any type other than PE32 is parsed as a TE image, so callers should pass just these two.
bool ImageAlignmentOf(uint8_t sectionType, std::span<const uint8_t> image, ImageAlignment &a,
                      std::string &err) {
  if (sectionType == kSectionPe32) {
    PeImageInfo info;
    if (!ParsePeImage(image, info, err)) {
      return false;
    }
    a.Alignment = info.SectionAlignment;
    a.Skew = 0;
    return true;
  }
  TeImageInfo info;
  if (!ParseTeImage(image, info, err)) {
    return false;
  }
  // A TE header does not carry the section alignment: the largest power of two that divides
  // every section address (at most a page) is what the image was linked with.
  uint32_t alignment = 4096;
  // Halving only ever lowers the value, so sections already tested still fit. Addresses 0x240 and
  // 0x1000 bring it from 4096 down to 64; an image without sections keeps 4096.
  for (const TeSectionHeader &s : info.Sections) {
    while (alignment > 1 && s.VirtualAddress % alignment != 0) {
      alignment /= 2;
    }
  }
  a.Alignment = alignment;
  // The stripped header bytes shift the image base against the first stored byte. With a
  // StrippedSize of 440 the adjustment is 400, which at alignment 64 leaves a skew of 16.
  a.Skew = info.Adjust() % alignment;
  return true;
}
