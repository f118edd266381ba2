/*
 * Finds, checks and rewrites the one debug directory entry of a PE or TE image and the CodeView
 * record it points to. ReadLayout reduces either format to section ranges plus the debug
 * directory's range, and FileOffset turns addresses into file offsets through them; reading and
 * both kinds of stamping rest on these two. Stamping an image redirects the entry to the module's
 * record template and derives the GUID from the resulting bytes. Stamping a symbol file takes the
 * GUID and age as arguments, so its image has to be stamped first.
 */
#include "debug_record.h"

#include "byte_order.h"
#include "format_error.h"
#include "host_text.h"
#include "pe_image.h"
#include "sha256.h"
#include "te_image.h"

#include <algorithm>
#include <cstring>

namespace {

using format_error::Fail;

// Four characters without a terminating NUL, because the signature is compared and copied as
// exactly four bytes.
constexpr char kRsds[4] = {'R', 'S', 'D', 'S'};

struct Section {
  uint32_t Address = 0;   // relative virtual address
  // The smaller of the virtual and the raw size, so neither a zero-filled tail in memory nor
  // padding in the file counts as section content.
  uint32_t Size = 0;      // bytes present both in memory and in the file
  uint32_t FileStart = 0; // offset in the bytes at hand
};

// What the debug directory needs of a PE or TE file.
struct Layout {
  std::vector<Section> Sections;
  uint32_t DebugAddress = 0;
  uint32_t DebugSize = 0;
  uint32_t FileDelta = 0; // PE file offset minus offset in these bytes (TE: StrippedSize - 40)
  uint32_t BodyStart = 0; // the section table: where the bytes common to PE and TE begin
};

// Fills `l` from scratch, choosing the format by the first two bytes: "VZ" means TE, and anything
// else has to parse as PE.
bool ReadLayout(std::span<const uint8_t> image, Layout &l, std::string &err) {
  l = Layout{};
  if (image.size() >= 2 && image[0] == 'V' && image[1] == 'Z') {
    TeImageInfo te;
    if (!ParseTeImage(image, te, err)) {
      return false;
    }
    // A TE image keeps the file offsets of the PE image it came from, though the headers in front
    // were cut. With StrippedSize 0x200 the delta is 0x200 - 40 = 0x1D8, so a section recorded at
    // 0x400 starts at 0x228 in these bytes.
    l.FileDelta = te.Adjust();
    l.BodyStart = kTeImageHeaderSize;
    l.DebugAddress = te.Debug.VirtualAddress;
    l.DebugSize = te.Debug.Size;
    for (const TeSectionHeader &s : te.Sections) {
      l.Sections.push_back({s.VirtualAddress, std::min(s.VirtualSize, s.SizeOfRawData),
                            s.PointerToRawData - te.Adjust()});
    }
    return true;
  }
  PeImageInfo pe;
  if (!ParsePeImage(image, pe, err)) {
    return false;
  }
  // FileDelta stays 0 for a PE image, whose recorded offsets already are offsets in these bytes.
  l.BodyStart = pe.SectionTableOffset;
  l.DebugAddress = pe.DataDirectory[kPeDirDebug].VirtualAddress;
  l.DebugSize = pe.DataDirectory[kPeDirDebug].Size;
  for (const PeSection &s : pe.Sections) {
    l.Sections.push_back(
        {s.VirtualAddress, std::min(s.VirtualSize, s.SizeOfRawData), s.PointerToRawData});
  }
  return true;
}

// Offset in the file of [address, address + size) when it lies inside one section's file
// bytes.
std::optional<uint32_t> FileOffset(const Layout &l, uint32_t address, uint32_t size) {
  for (const Section &s : l.Sections) {
    // Compares by subtraction after the lower bound is known, so a huge address or size cannot
    // wrap around 32 bits. For a section at 0x1000 of size 0x200 and file start 0x400, a 28-byte
    // range at 0x11E4 ends exactly at the section's end and gives 0x5E4.
    if (address >= s.Address && address - s.Address <= s.Size &&
        size <= s.Size - (address - s.Address)) {
      return s.FileStart + (address - s.Address);
    }
  }
  return std::nullopt;
}

// The one debug directory entry's offset in the file.
bool OneEntry(const Layout &l, uint32_t &entry, std::string &err) {
  // The size alone tells the number of entries: 56 bytes would be two, and they are refused rather
  // than the first one taken.
  if (l.DebugSize != kDebugEntrySize) {
    return Fail(err, "debug directory of " + std::to_string(l.DebugSize) +
                         " bytes: expected one entry of 28");
  }
  const auto at = FileOffset(l, l.DebugAddress, kDebugEntrySize);
  if (!at) {
    return Fail(err, "debug directory not inside a section");
  }
  entry = *at;
  return true;
}

// Accepts 0x20 to 0x7E. An empty name is refused here, so a caller that allows one has to test for
// it first.
bool PrintableName(std::span<const uint8_t> name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
}

} // namespace

bool ReadDebugRecord(std::span<const uint8_t> image, std::optional<CodeViewRecord> &record,
                     std::string &err) {
  // Emptied first and set only at the very end, so on failure the caller never sees an earlier or
  // half-read record.
  record.reset();
  Layout l;
  if (!ReadLayout(image, l, err)) {
    return false;
  }
  if (l.DebugSize == 0) {
    return true;
  }
  uint32_t entry = 0;
  if (!OneEntry(l, entry, err)) {
    return false;
  }
  const uint32_t type = LoadLe32(image, entry + pe_layout::kDebugEntryType);
  const uint32_t size = LoadLe32(image, entry + pe_layout::kDebugEntrySizeOfData);
  const uint32_t address = LoadLe32(image, entry + pe_layout::kDebugEntryAddressOfRawData);
  const uint32_t pointer = LoadLe32(image, entry + pe_layout::kDebugEntryPointerToRawData);
  if (type != kDebugTypeCodeView) {
    return Fail(err,
                "debug directory entry of type " + std::to_string(type) + ", not CodeView (2)");
  }
  // The header takes 24 bytes (4 + 16 + 4), and at least one more is needed for the NUL of even an
  // empty name.
  if (size <= kCodeViewHeaderSize) {
    return Fail(err, "CodeView record of " + std::to_string(size) + " bytes holds no name");
  }
  const auto at = FileOffset(l, address, size);
  if (!at) {
    return Fail(err, "CodeView record not inside a section");
  }
  // The entry gives the place twice, as address and as file offset, and both must agree. The first
  // comparison keeps the subtraction from wrapping when the offset is smaller than the TE delta.
  if (pointer < l.FileDelta || pointer - l.FileDelta != *at) {
    return Fail(err, "CodeView record's file offset " + host_text::Hex(pointer) +
                         " is not where its address " + host_text::Hex(address) + " lies");
  }
  const std::span<const uint8_t> r = image.subspan(*at, size);
  if (std::memcmp(r.data(), kRsds, 4) != 0) {
    return Fail(err, "CodeView record without the RSDS signature (a placeholder?)");
  }
  const std::span<const uint8_t> text = r.subspan(kCodeViewHeaderSize);
  const auto nul = std::find(text.begin(), text.end(), 0);
  // A NUL at the very start is a valid empty name and skips the printable check, which would
  // refuse it.
  if (nul == text.end() || (nul != text.begin() &&
                            !PrintableName(text.first(static_cast<size_t>(nul - text.begin()))))) {
    return Fail(err, "CodeView record's name is not printable text ending in NUL inside it");
  }
  CodeViewRecord c;
  c.Signature = Guid::FromBytes(r.subspan(pe_layout::kCodeViewGuid, 16));
  c.Age = LoadLe32(r, pe_layout::kCodeViewAge);
  c.Name.assign(text.begin(), nul);
  c.Offset = *at;
  // The size from the entry, which may include bytes after the name's NUL.
  c.Size = size;
  record = c;
  return true;
}

// `record->Offset` must refer to these same bytes. Only the GUID is blanked, in a copy; the age,
// the name and the directory entry count in the hash, so they must be final before this is called.
Guid DerivedDebugGuid(std::span<const uint8_t> image, const CodeViewRecord *record) {
  std::vector<uint8_t> copy(image.begin(), image.end());
  if (record != nullptr) {
    std::fill_n(copy.begin() + record->Offset + pe_layout::kCodeViewGuid, 16, 0);
  }
  Layout l;
  std::string err;
  // Bytes before the section table stay out of the hash. If the layout cannot be read, the whole
  // input is hashed instead of reporting an error.
  const uint32_t start = ReadLayout(image, l, err) ? l.BodyStart : 0;
  const auto digest = Sha256(std::span<const uint8_t>(copy).subspan(start));
  Guid g = Guid::FromBytes(std::span<const uint8_t>(digest).first(16));
  // Version 8 in the high nibble of the third field (byte 7 as stored), RFC 4122 variant.
  g.Bytes[7] = static_cast<uint8_t>((g.Bytes[7] & 0x0F) | 0x80);
  // Keeps the low six bits and sets the top two to binary 10: 0xF1 becomes 0xB1.
  g.Bytes[8] = static_cast<uint8_t>((g.Bytes[8] & 0x3F) | 0x80);
  return g;
}

namespace {

// The record template for `name` ("RSDS", zero GUID and age, the name and its NUL): its file
// offset and address; it must be there once, inside a section.
bool FindTemplate(const std::vector<uint8_t> &pe, const Layout &l, const std::string &name,
                  uint32_t &offset, uint32_t &address, uint32_t &size, std::string &err) {
  // For "board_pei.debug" the pattern is 24 + 15 + 1 = 40 bytes. Because it includes the zero GUID
  // and age, a record that has already been stamped no longer matches.
  std::vector<uint8_t> pattern(kRsds, kRsds + 4);
  pattern.resize(kCodeViewHeaderSize, 0);
  pattern.insert(pattern.end(), name.begin(), name.end());
  pattern.push_back(0);
  std::optional<uint32_t> found;
  // Searches the whole file, not just the sections, and resumes one byte after each hit, so a
  // second copy anywhere is noticed instead of one being picked by chance.
  for (auto at = std::search(pe.begin(), pe.end(), pattern.begin(), pattern.end()); at != pe.end();
       at = std::search(at + 1, pe.end(), pattern.begin(), pattern.end())) {
    if (found) {
      return Fail(err, "the CodeView record template for " + name + " is there twice");
    }
    found = static_cast<uint32_t>(at - pe.begin());
  }
  if (!found) {
    return Fail(err,
                "no CodeView record template for " + name + " (the module's codeview_record.cpp)");
  }
  // The reverse of FileOffset: the whole template must lie in one section's file bytes, and its
  // distance from the section start gives the address.
  for (const Section &s : l.Sections) {
    if (*found >= s.FileStart && *found - s.FileStart <= s.Size &&
        pattern.size() <= s.Size - (*found - s.FileStart)) {
      offset = *found;
      address = s.Address + (*found - s.FileStart);
      size = static_cast<uint32_t>(pattern.size());
      return true;
    }
  }
  return Fail(err, "the CodeView record template for " + name + " is not inside a section");
}

// The one debug directory entry, of type CodeView, of a PE image.
bool LinkerEntry(const std::vector<uint8_t> &pe, Layout &l, uint32_t &entry, std::string &err) {
  // The stamping functions use recorded file offsets as positions in the buffer without a delta,
  // which holds for PE images only.
  if (pe.size() >= 2 && pe[0] == 'V' && pe[1] == 'Z') {
    return Fail(err, "a TE image: stamp the PE image it is converted from");
  }
  if (!ReadLayout(pe, l, err) || !OneEntry(l, entry, err)) {
    return false;
  }
  if (LoadLe32(pe, entry + pe_layout::kDebugEntryType) != kDebugTypeCodeView) {
    return Fail(err, "the linker's debug directory entry is not of type CodeView");
  }
  return true;
}

// `record` is the record's file offset, not its address.
void SetGuid(std::vector<uint8_t> &pe, uint32_t record, const Guid &g) {
  std::copy(g.Bytes.begin(), g.Bytes.end(), pe.begin() + record + pe_layout::kCodeViewGuid);
}

} // namespace

bool StampCodeViewRecord(std::vector<uint8_t> &pe, const std::string &name, std::string &err) {
  Layout l;
  uint32_t entry = 0, offset = 0, address = 0, size = 0;
  // Both lookups come before the first write, so a failure leaves the image unchanged.
  if (!LinkerEntry(pe, l, entry, err) || !FindTemplate(pe, l, name, offset, address, size, err)) {
    return false;
  }
  // The linker's record: cleared, when it lies in the file apart from the template.
  const uint32_t oldSize = LoadLe32(pe, entry + pe_layout::kDebugEntrySizeOfData);
  // The old size and address must be read before the entry is zeroed below.
  const auto old =
      FileOffset(l, LoadLe32(pe, entry + pe_layout::kDebugEntryAddressOfRawData), oldSize);
  // If the entry already points at the template, clearing would erase the very record that is
  // being completed.
  if (old && oldSize != 0 && *old != offset) {
    std::fill_n(pe.begin() + *old, oldSize, 0);
  }
  // Zeroing the whole entry also drops the linker's time stamp and version fields, which would
  // otherwise enter the derived GUID.
  std::fill_n(pe.begin() + entry, kDebugEntrySize, 0);
  StoreLe32(pe, entry + pe_layout::kDebugEntryType, kDebugTypeCodeView);
  StoreLe32(pe, entry + pe_layout::kDebugEntrySizeOfData, size);
  StoreLe32(pe, entry + pe_layout::kDebugEntryAddressOfRawData, address);
  StoreLe32(pe, entry + pe_layout::kDebugEntryPointerToRawData, offset);
  StoreLe32(pe, offset + pe_layout::kCodeViewAge, 1);
  CodeViewRecord record;
  record.Offset = offset;
  record.Size = size;
  // Must stay the last write, since the hash covers the entry, the age and the cleared old record.
  // The GUID field counts as zero, so deriving again from the stamped image gives the same value.
  SetGuid(pe, offset, DerivedDebugGuid(pe, &record));
  return true;
}

bool StampSymbolFileRecord(std::vector<uint8_t> &pe, const Guid &guid, uint32_t age,
                           const std::string &name, std::string &err) {
  Layout l;
  uint32_t entry = 0;
  if (!LinkerEntry(pe, l, entry, err)) {
    return false;
  }
  const uint32_t size = LoadLe32(pe, entry + pe_layout::kDebugEntrySizeOfData);
  const auto record =
      FileOffset(l, LoadLe32(pe, entry + pe_layout::kDebugEntryAddressOfRawData), size);
  // The record must have at least one byte after its header, and the file offset in the entry must
  // match the one found through its address.
  if (!record || size <= kCodeViewHeaderSize ||
      LoadLe32(pe, entry + pe_layout::kDebugEntryPointerToRawData) != *record) {
    return Fail(err, "the linker's CodeView record is not where its entry says");
  }
  // "RSDS", the GUID and age, and no name.
  std::copy(kRsds, kRsds + 4, pe.begin() + *record);
  SetGuid(pe, *record, guid);
  StoreLe32(pe, *record + pe_layout::kCodeViewAge, age);
  // Zeros from the header's end onwards make the first name byte a NUL, which ReadDebugRecord
  // reads as an empty name.
  std::fill_n(pe.begin() + *record + kCodeViewHeaderSize, size - kCodeViewHeaderSize, 0);
  if (!name.empty()) {
    uint32_t offset = 0, address = 0, templateSize = 0;
    // By now the linker's record has been rewritten, so a failure here returns false with `pe`
    // already changed.
    if (!FindTemplate(pe, l, name, offset, address, templateSize, err)) {
      return false;
    }
    SetGuid(pe, offset, guid);
    StoreLe32(pe, offset + pe_layout::kCodeViewAge, age);
  }
  return true;
}

std::string DebugRecordText(const CodeViewRecord &record) {
  return "CodeView " + (record.Name.empty() ? std::string("(no name)") : record.Name) + " " +
         record.Signature.ToString() + " age " + std::to_string(record.Age);
}
