/*
 * Parses a TE file into a TeImageInfo, compares it with the PE it came from, lists its relocation
 * fixups and builds the memory image for a load address. Parsing comes first: it proves the
 * section and directory ranges on which the later reads and the address helpers rely, so a
 * TeImageInfo must come from a successful parse of the same bytes. Addresses stay in PE numbering
 * and lose Adjust() only where they index the file or the mapped image.
 */
#include "te_image.h"

#include "byte_order.h"
#include "format_error.h"
#include "pe_image.h"
#include "pe_layout.h"

#include <algorithm>
#include <cstring>

namespace {

using format_error::Fail;

using pe_layout::kDebugEntrySize;
using pe_layout::kRelocBlockHeaderSize;
using pe_layout::kSectionHeaderSize;
constexpr uint32_t kSectionExecute = kPeSectionMemExecute;

// Compares as uint64_t so that fields of different widths compare by value; a mismatch puts both
// numbers in err.
template <typename A, typename B>
bool Same(std::string &err, const char *field, A teValue, B peValue) {
  if (static_cast<uint64_t>(teValue) == static_cast<uint64_t>(peValue)) {
    return true;
  }
  return Fail(err, std::string(field) + ": TE has " + std::to_string(teValue) + ", PE has " +
                       std::to_string(peValue));
}

// Matches by size in memory, so an address in a zero-filled tail is found too. The subtraction
// cannot wrap after the first test, whereas VirtualAddress + VirtualSize could. With
// VirtualAddress 0x1000 and VirtualSize 0x200, 0x11FF is inside and 0x1200 is not.
const TeSectionHeader *SectionAt(const TeImageInfo &info, uint32_t rva) {
  for (const TeSectionHeader &s : info.Sections) {
    if (rva >= s.VirtualAddress && rva - s.VirtualAddress < s.VirtualSize) {
      return &s;
    }
  }
  return nullptr;
}

// True when [rva, rva + size) lies inside one section's file bytes.
bool InsideOneSection(const TeImageInfo &info, uint32_t rva, uint32_t size) {
  const TeSectionHeader *s = SectionAt(info, rva);
  // The smaller size is the limit: bytes past SizeOfRawData are absent from the file, and bytes
  // past VirtualSize are not mapped.
  return s != nullptr &&
         RangeInside(rva - s->VirtualAddress, size, std::min(s->VirtualSize, s->SizeOfRawData));
}

// TE file offset of a relative virtual address inside a section's file bytes.
uint32_t FileOffsetOfRva(const TeImageInfo &info, uint32_t rva) {
  // No null test here: InsideOneSection must have accepted the address before. With VirtualAddress
  // and PointerToRawData both 0x1000 and Adjust() 0x1D0, address 0x1010 gives file offset 0xE40.
  const TeSectionHeader *s = SectionAt(info, rva);
  return s->PointerToRawData + (rva - s->VirtualAddress) - info.Adjust();
}

bool CheckDebugDirectory(std::span<const uint8_t> te, const TeImageInfo &info, std::string &err) {
  if (info.Debug.Size == 0) {
    return true;
  }
  // The size must be whole 28-byte entries, so 56 is two entries and 60 is refused; the loop can
  // then read each entry in full.
  if (info.Debug.Size % kDebugEntrySize != 0 ||
      !InsideOneSection(info, info.Debug.VirtualAddress, info.Debug.Size)) {
    return Fail(err, "debug directory not inside a section");
  }
  const uint32_t dir = FileOffsetOfRva(info, info.Debug.VirtualAddress);
  for (uint32_t e = dir; e < dir + info.Debug.Size; e += kDebugEntrySize) {
    const uint32_t size = LoadLe32(te, e + pe_layout::kDebugEntrySizeOfData);
    const uint32_t rva = LoadLe32(te, e + pe_layout::kDebugEntryAddressOfRawData);
    const uint32_t fileOffset = LoadLe32(te, e + pe_layout::kDebugEntryPointerToRawData);
    if (size == 0) {
      continue;
    }
    // The file offset keeps its PE value, like every other offset in the image body.
    if (fileOffset < info.StrippedSize ||
        !RangeInside(fileOffset - info.Adjust(), size, te.size())) {
      return Fail(err, "debug data outside the file");
    }
    // An address of 0 marks data that is not mapped, leaving only the file offset to check.
    // Otherwise both routes must reach the same bytes.
    if (rva != 0) {
      if (!InsideOneSection(info, rva, size)) {
        return Fail(err, "debug data not inside a section");
      }
      if (std::memcmp(&te[FileOffsetOfRva(info, rva)], &te[fileOffset - info.Adjust()], size) !=
          0) {
        return Fail(err, "debug data differs between its address and its file offset");
      }
    }
  }
  return true;
}

} // namespace

// info is reset first and filled as parsing goes, so after a failure it may hold partial results
// and must not be used.
bool ParseTeImage(std::span<const uint8_t> te, TeImageInfo &info, std::string &err) {
  info = TeImageInfo{};
  if (te.size() < kTeImageHeaderSize || te[te_layout::kSignature] != 'V' ||
      te[te_layout::kSignature + 1] != 'Z') {
    return Fail(err, "no TE signature (VZ)");
  }
  info.Machine = LoadLe16(te, te_layout::kMachine);
  info.NumberOfSections = te[te_layout::kNumberOfSections];
  info.Subsystem = te[te_layout::kSubsystem];
  info.StrippedSize = LoadLe16(te, te_layout::kStrippedSize);
  info.AddressOfEntryPoint = LoadLe32(te, te_layout::kAddressOfEntryPoint);
  info.BaseOfCode = LoadLe32(te, te_layout::kBaseOfCode);
  info.ImageBase = LoadLe64(te, te_layout::kImageBase);
  info.BaseRelocation = {LoadLe32(te, te_layout::kBaseRelocDirectory),
                         LoadLe32(te, te_layout::kBaseRelocDirectory + 4)};
  info.Debug = {LoadLe32(te, te_layout::kDebugDirectory),
                LoadLe32(te, te_layout::kDebugDirectory + 4)};
  // Keeps Adjust() from wrapping: a stripped size of 40 gives 0, while 39 would give a huge
  // unsigned value.
  if (info.StrippedSize < kTeImageHeaderSize) {
    return Fail(err, "stripped size smaller than the TE header");
  }
  // Checked before the loop reads the table: three sections need 40 + 3 * 40 = 160 bytes.
  if (te.size() < info.HeaderBytes()) {
    return Fail(err, "section table outside the file");
  }
  for (uint32_t i = 0; i < info.NumberOfSections; ++i) {
    const size_t sh = kTeImageHeaderSize + size_t{kSectionHeaderSize} * i;
    TeSectionHeader s;
    const char *name = reinterpret_cast<const char *>(&te[sh]);
    s.Name.assign(name, strnlen(name, 8));
    s.VirtualSize = LoadLe32(te, sh + pe_layout::kSectionVirtualSize);
    s.VirtualAddress = LoadLe32(te, sh + pe_layout::kSectionVirtualAddress);
    s.SizeOfRawData = LoadLe32(te, sh + pe_layout::kSectionSizeOfRawData);
    s.PointerToRawData = LoadLe32(te, sh + pe_layout::kSectionPointerToRawData);
    s.Characteristics = LoadLe32(te, sh + pe_layout::kSectionCharacteristics);
    // A section must start behind the TE headers once the stripped bytes are accounted for.
    if (s.VirtualAddress < info.Adjust() + info.HeaderBytes()) {
      return Fail(err, "section " + s.Name + " overlaps the TE headers");
    }
    // A section without file bytes may have any PointerToRawData. For the rest, the lower bound is
    // tested first so that subtracting Adjust() cannot wrap.
    if (s.SizeOfRawData != 0 &&
        (s.PointerToRawData < info.Adjust() + info.HeaderBytes() ||
         !RangeInside(s.PointerToRawData - info.Adjust(), s.SizeOfRawData, te.size()))) {
      return Fail(err, "file bytes of section " + s.Name + " outside the file");
    }
    if (!info.Sections.empty()) {
      const TeSectionHeader &prev = info.Sections.back();
      // Sections must come in ascending address order; touching is allowed. The 64-bit sum keeps a
      // section that ends near 4 GiB from wrapping and hiding an overlap.
      if (s.VirtualAddress < uint64_t{prev.VirtualAddress} + prev.VirtualSize) {
        return Fail(err, "section " + s.Name + " overlaps the one before it");
      }
    }
    info.Sections.push_back(s);
  }
  const TeSectionHeader *entry = SectionAt(info, info.AddressOfEntryPoint);
  if (entry == nullptr || (entry->Characteristics & kSectionExecute) == 0) {
    return Fail(err, "entry point not inside an executable section");
  }
  if (info.BaseRelocation.Size != 0 &&
      !InsideOneSection(info, info.BaseRelocation.VirtualAddress, info.BaseRelocation.Size)) {
    return Fail(err, "relocation directory not inside a section");
  }
  return CheckDebugDirectory(te, info, err);
}

bool CheckTeAgainstPe(std::span<const uint8_t> te, std::span<const uint8_t> pe, std::string &err) {
  TeImageInfo t;
  if (!ParseTeImage(te, t, err)) {
    return false;
  }
  PeImageInfo p;
  if (!ParsePeImage(pe, p, err)) {
    return false;
  }
  const PeDataDirectory &reloc = p.DataDirectory[kPeDirBaseReloc];
  const PeDataDirectory &debug = p.DataDirectory[kPeDirDebug];
  if (!Same(err, "Machine", t.Machine, p.Machine) ||
      !Same(err, "NumberOfSections", t.NumberOfSections, p.NumberOfSections) ||
      !Same(err, "Subsystem", t.Subsystem, p.Subsystem) ||
      !Same(err, "StrippedSize", t.StrippedSize, p.SectionTableOffset) ||
      !Same(err, "AddressOfEntryPoint", t.AddressOfEntryPoint, p.AddressOfEntryPoint) ||
      !Same(err, "BaseOfCode", t.BaseOfCode, p.BaseOfCode) ||
      !Same(err, "ImageBase", t.ImageBase, p.ImageBase) ||
      !Same(err, "BaseRelocation.VirtualAddress", t.BaseRelocation.VirtualAddress,
            reloc.VirtualAddress) ||
      !Same(err, "BaseRelocation.Size", t.BaseRelocation.Size, reloc.Size) ||
      !Same(err, "Debug.VirtualAddress", t.Debug.VirtualAddress, debug.VirtualAddress) ||
      !Same(err, "Debug.Size", t.Debug.Size, debug.Size)) {
    return false;
  }
  // Section table and image body: the PE file from its section table on, byte for byte.
  if (!Same(err, "TE size - 40", te.size() - kTeImageHeaderSize,
            pe.size() - p.SectionTableOffset)) {
    return false;
  }
  // Equal lengths from the section table on, and a TE long enough for its table, mean the PE holds
  // the whole table too, so the comparisons below stay inside both buffers.
  const size_t sectionTable = size_t{kSectionHeaderSize} * t.NumberOfSections;
  if (std::memcmp(&te[kTeImageHeaderSize], &pe[p.SectionTableOffset], sectionTable) != 0) {
    return Fail(err, "section table differs from the PE section table");
  }
  if (!std::equal(te.begin() + kTeImageHeaderSize + sectionTable, te.end(),
                  pe.begin() + p.SectionTableOffset + sectionTable)) {
    return Fail(err, "image body differs from the PE image body");
  }
  return true;
}

// Relies on ParseTeImage having placed the directory inside a section's file bytes. An empty
// directory gives an empty list and success; after a failure fixupRvas may hold the entries read
// so far.
bool ReadTeBaseRelocations(std::span<const uint8_t> te, const TeImageInfo &info,
                           std::vector<uint32_t> &fixupRvas, std::string &err) {
  fixupRvas.clear();
  if (info.BaseRelocation.Size == 0) {
    return true;
  }
  // One fixup width per image: 8 bytes for x64, 4 for every other machine.
  const uint8_t fixupType = info.Machine == kPeMachineX64 ? kPeRelDir64 : kPeRelHighLow;
  const uint32_t fixupSize = fixupType == kPeRelDir64 ? 8 : 4;
  const uint32_t start = FileOffsetOfRva(info, info.BaseRelocation.VirtualAddress);
  const uint32_t end = start + info.BaseRelocation.Size;
  for (uint32_t block = start; block < end;) {
    if (end - block < kRelocBlockHeaderSize) {
      return Fail(err, "truncated relocation block");
    }
    const uint32_t page = LoadLe32(te, block);
    const uint32_t blockSize = LoadLe32(te, block + 4);
    // The minimum of 8 makes every pass move forward; a block size of 0 would loop forever.
    // Comparing with end - block avoids adding an unchecked size to the offset.
    if (blockSize < kRelocBlockHeaderSize || blockSize % 2 != 0 || blockSize > end - block) {
      return Fail(err, "relocation block size invalid");
    }
    for (uint32_t e = block + kRelocBlockHeaderSize; e < block + blockSize; e += 2) {
      const uint16_t entry = LoadLe16(te, e);
      const uint8_t type = static_cast<uint8_t>(entry >> 12);
      if (type == kPeRelAbsolute) {
        continue;
      }
      if (type != fixupType) {
        return Fail(err, "relocation type " + std::to_string(type) + " not supported");
      }
      // Page 0x1000 with entry 0xA010 is type 10, offset 0x010, address 0x1010. The sum is 64-bit
      // so that a page near 4 GiB is refused below instead of wrapping to a low address.
      const uint64_t rva = uint64_t{page} + (entry & 0xFFF);
      // A fixup in the stripped headers has nothing to land on.
      if (rva < uint64_t{info.Adjust()} + info.HeaderBytes() || rva > UINT32_MAX ||
          !InsideOneSection(info, static_cast<uint32_t>(rva), fixupSize)) {
        return Fail(err, "relocation outside the sections");
      }
      fixupRvas.push_back(static_cast<uint32_t>(rva));
    }
    block += blockSize;
  }
  return true;
}

// The parse, relocation list and address range are checked before mapped is touched; only a
// failure in ApplyBaseRelocations comes after it has been overwritten. entryPoint is written on
// success alone.
bool LoadTeImage(std::span<const uint8_t> te, uint32_t loadAddress, std::vector<uint8_t> &mapped,
                 std::string &err, uint32_t *entryPoint) {
  TeImageInfo info;
  if (!ParseTeImage(te, info, err)) {
    return false;
  }
  std::vector<uint32_t> fixups;
  if (!ReadTeBaseRelocations(te, info, fixups, err)) {
    return false;
  }
  const uint32_t adjust = info.Adjust();
  // Below this, the base computed as loadAddress - adjust would wrap.
  if (loadAddress < adjust) {
    return Fail(err, "load address below the stripped size");
  }
  uint64_t size = te.size();
  for (const TeSectionHeader &s : info.Sections) {
    size = std::max<uint64_t>(size, uint64_t{s.VirtualAddress} + s.VirtualSize - adjust);
  }
  // Tested before the allocation. Ending exactly at 4 GiB is accepted: 0xFFFF0000 + 0x10000
  // passes, one byte more fails.
  if (uint64_t{loadAddress} + size > (uint64_t{1} << 32)) {
    return Fail(err, "image does not fit below 4 GiB at this load address");
  }
  // The zero fill supplies the uninitialised tails and the gaps between sections; the copies below
  // write only bytes the file holds.
  mapped.assign(size, 0);
  std::memcpy(mapped.data(), te.data(), info.HeaderBytes());
  for (const TeSectionHeader &s : info.Sections) {
    const uint32_t n = std::min(s.SizeOfRawData, s.VirtualSize);
    if (n != 0) {
      std::memcpy(&mapped[s.VirtualAddress - adjust], &te[s.PointerToRawData - adjust], n);
    }
  }
  // The image behaves as the PE image loaded at loadAddress - adjust.
  const uint32_t newBase = loadAddress - adjust;
  std::vector<RelocationFixup> places;
  for (uint32_t rva : fixups) {
    places.push_back({rva - adjust, info.Machine == kPeMachineX64});
  }
  // The difference wraps modulo 2^64 when the new base is below ImageBase, and adding it still
  // gives the right address: base 0x1000 against 0x3000 turns 0x3010 into 0x1010.
  if (!ApplyBaseRelocations(mapped, places, uint64_t{newBase} - info.ImageBase)) {
    return Fail(err, "relocation outside the image");
  }
  StoreLe64(mapped, te_layout::kImageBase, newBase);
  if (entryPoint != nullptr) {
    *entryPoint = loadAddress + info.AddressOfEntryPoint - adjust;
  }
  return true;
}
