#include "te_image.h"

#include "pe_image.h"

#include <algorithm>
#include <cstring>

namespace {

// TE header fields (offsets in bytes).
constexpr uint32_t kTeSignature = 0; // 'V', 'Z'
constexpr uint32_t kTeMachine = 2;
constexpr uint32_t kTeNumberOfSections = 4;
constexpr uint32_t kTeSubsystem = 5;
constexpr uint32_t kTeStrippedSize = 6;
constexpr uint32_t kTeAddressOfEntryPoint = 8;
constexpr uint32_t kTeBaseOfCode = 12;
constexpr uint32_t kTeImageBase = 16;
constexpr uint32_t kTeBaseRelocDirectory = 24;
constexpr uint32_t kTeDebugDirectory = 32;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kSectionExecute = 0x20000000;

// Base relocations: block header (page RVA, block size), then 16-bit entries (type:4, offset:12).
constexpr uint32_t kRelocBlockHeaderSize = 8;
constexpr uint8_t kRelocAbsolute = 0;
constexpr uint8_t kRelocHighLow = 3;
constexpr uint8_t kRelocDir64 = 10;
constexpr uint16_t kMachineX64 = 0x8664;

// Debug directory entry: 28 bytes; SizeOfData at 16, AddressOfRawData at 20,
// PointerToRawData at 24.
constexpr uint32_t kDebugEntrySize = 28;

uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return Get16(b, at) | (static_cast<uint32_t>(Get16(b, at + 2)) << 16);
}
uint64_t Get64(std::span<const uint8_t> b, size_t at) {
  return Get32(b, at) | (static_cast<uint64_t>(Get32(b, at + 4)) << 32);
}
void Set32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
void Set64(std::vector<uint8_t> &b, size_t at, uint64_t v) {
  Set32(b, at, static_cast<uint32_t>(v));
  Set32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

bool Inside(uint64_t offset, uint64_t size, uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

bool Error(std::string &err, const std::string &message) {
  err = message;
  return false;
}

template <typename A, typename B>
bool Same(std::string &err, const char *field, A teValue, B peValue) {
  if (static_cast<uint64_t>(teValue) == static_cast<uint64_t>(peValue)) {
    return true;
  }
  return Error(err, std::string(field) + ": TE has " + std::to_string(teValue) + ", PE has " +
                        std::to_string(peValue));
}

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
  return s != nullptr &&
         Inside(rva - s->VirtualAddress, size, std::min(s->VirtualSize, s->SizeOfRawData));
}

// TE file offset of a relative virtual address inside a section's file bytes.
uint32_t FileOffsetOfRva(const TeImageInfo &info, uint32_t rva) {
  const TeSectionHeader *s = SectionAt(info, rva);
  return s->PointerToRawData + (rva - s->VirtualAddress) - info.Adjust();
}

bool CheckDebugDirectory(std::span<const uint8_t> te, const TeImageInfo &info, std::string &err) {
  if (info.Debug.Size == 0) {
    return true;
  }
  if (info.Debug.Size % kDebugEntrySize != 0 ||
      !InsideOneSection(info, info.Debug.VirtualAddress, info.Debug.Size)) {
    return Error(err, "debug directory not inside a section");
  }
  const uint32_t dir = FileOffsetOfRva(info, info.Debug.VirtualAddress);
  for (uint32_t e = dir; e < dir + info.Debug.Size; e += kDebugEntrySize) {
    const uint32_t size = Get32(te, e + 16);
    const uint32_t rva = Get32(te, e + 20);
    const uint32_t fileOffset = Get32(te, e + 24);
    if (size == 0) {
      continue;
    }
    // The file offset keeps its PE value, like every other offset in the image body.
    if (fileOffset < info.StrippedSize || !Inside(fileOffset - info.Adjust(), size, te.size())) {
      return Error(err, "debug data outside the file");
    }
    if (rva != 0) {
      if (!InsideOneSection(info, rva, size)) {
        return Error(err, "debug data not inside a section");
      }
      if (std::memcmp(&te[FileOffsetOfRva(info, rva)], &te[fileOffset - info.Adjust()], size) !=
          0) {
        return Error(err, "debug data differs between its address and its file offset");
      }
    }
  }
  return true;
}

} // namespace

bool ParseTeImage(std::span<const uint8_t> te, TeImageInfo &info, std::string &err) {
  info = TeImageInfo{};
  if (te.size() < kTeImageHeaderSize || te[kTeSignature] != 'V' || te[kTeSignature + 1] != 'Z') {
    return Error(err, "no TE signature (VZ)");
  }
  info.Machine = Get16(te, kTeMachine);
  info.NumberOfSections = te[kTeNumberOfSections];
  info.Subsystem = te[kTeSubsystem];
  info.StrippedSize = Get16(te, kTeStrippedSize);
  info.AddressOfEntryPoint = Get32(te, kTeAddressOfEntryPoint);
  info.BaseOfCode = Get32(te, kTeBaseOfCode);
  info.ImageBase = Get64(te, kTeImageBase);
  info.BaseRelocation = {Get32(te, kTeBaseRelocDirectory), Get32(te, kTeBaseRelocDirectory + 4)};
  info.Debug = {Get32(te, kTeDebugDirectory), Get32(te, kTeDebugDirectory + 4)};
  if (info.StrippedSize < kTeImageHeaderSize) {
    return Error(err, "stripped size smaller than the TE header");
  }
  if (te.size() < info.HeaderBytes()) {
    return Error(err, "section table outside the file");
  }
  for (uint32_t i = 0; i < info.NumberOfSections; ++i) {
    const size_t sh = kTeImageHeaderSize + size_t{kSectionHeaderSize} * i;
    TeSectionHeader s;
    const char *name = reinterpret_cast<const char *>(&te[sh]);
    s.Name.assign(name, strnlen(name, 8));
    s.VirtualSize = Get32(te, sh + 8);
    s.VirtualAddress = Get32(te, sh + 12);
    s.SizeOfRawData = Get32(te, sh + 16);
    s.PointerToRawData = Get32(te, sh + 20);
    s.Characteristics = Get32(te, sh + 36);
    // A section must start behind the TE headers once the stripped bytes are accounted for.
    if (s.VirtualAddress < info.Adjust() + info.HeaderBytes()) {
      return Error(err, "section " + s.Name + " overlaps the TE headers");
    }
    if (s.SizeOfRawData != 0 &&
        (s.PointerToRawData < info.Adjust() + info.HeaderBytes() ||
         !Inside(s.PointerToRawData - info.Adjust(), s.SizeOfRawData, te.size()))) {
      return Error(err, "file bytes of section " + s.Name + " outside the file");
    }
    if (!info.Sections.empty()) {
      const TeSectionHeader &prev = info.Sections.back();
      if (s.VirtualAddress < uint64_t{prev.VirtualAddress} + prev.VirtualSize) {
        return Error(err, "section " + s.Name + " overlaps the one before it");
      }
    }
    info.Sections.push_back(s);
  }
  const TeSectionHeader *entry = SectionAt(info, info.AddressOfEntryPoint);
  if (entry == nullptr || (entry->Characteristics & kSectionExecute) == 0) {
    return Error(err, "entry point not inside an executable section");
  }
  if (info.BaseRelocation.Size != 0 &&
      !InsideOneSection(info, info.BaseRelocation.VirtualAddress, info.BaseRelocation.Size)) {
    return Error(err, "relocation directory not inside a section");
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
  const size_t sectionTable = size_t{kSectionHeaderSize} * t.NumberOfSections;
  if (std::memcmp(&te[kTeImageHeaderSize], &pe[p.SectionTableOffset], sectionTable) != 0) {
    return Error(err, "section table differs from the PE section table");
  }
  if (!std::equal(te.begin() + kTeImageHeaderSize + sectionTable, te.end(),
                  pe.begin() + p.SectionTableOffset + sectionTable)) {
    return Error(err, "image body differs from the PE image body");
  }
  return true;
}

bool ReadTeBaseRelocations(std::span<const uint8_t> te, const TeImageInfo &info,
                           std::vector<uint32_t> &fixupRvas, std::string &err) {
  fixupRvas.clear();
  if (info.BaseRelocation.Size == 0) {
    return true;
  }
  const uint8_t fixupType = info.Machine == kMachineX64 ? kRelocDir64 : kRelocHighLow;
  const uint32_t fixupSize = fixupType == kRelocDir64 ? 8 : 4;
  const uint32_t start = FileOffsetOfRva(info, info.BaseRelocation.VirtualAddress);
  const uint32_t end = start + info.BaseRelocation.Size;
  for (uint32_t block = start; block < end;) {
    if (end - block < kRelocBlockHeaderSize) {
      return Error(err, "truncated relocation block");
    }
    const uint32_t page = Get32(te, block);
    const uint32_t blockSize = Get32(te, block + 4);
    if (blockSize < kRelocBlockHeaderSize || blockSize % 2 != 0 || blockSize > end - block) {
      return Error(err, "relocation block size invalid");
    }
    for (uint32_t e = block + kRelocBlockHeaderSize; e < block + blockSize; e += 2) {
      const uint16_t entry = Get16(te, e);
      const uint8_t type = static_cast<uint8_t>(entry >> 12);
      if (type == kRelocAbsolute) {
        continue;
      }
      if (type != fixupType) {
        return Error(err, "relocation type " + std::to_string(type) + " not supported");
      }
      const uint64_t rva = uint64_t{page} + (entry & 0xFFF);
      // A fixup in the stripped headers has nothing to land on.
      if (rva < uint64_t{info.Adjust()} + info.HeaderBytes() || rva > UINT32_MAX ||
          !InsideOneSection(info, static_cast<uint32_t>(rva), fixupSize)) {
        return Error(err, "relocation outside the sections");
      }
      fixupRvas.push_back(static_cast<uint32_t>(rva));
    }
    block += blockSize;
  }
  return true;
}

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
  if (loadAddress < adjust) {
    return Error(err, "load address below the stripped size");
  }
  uint64_t size = te.size();
  for (const TeSectionHeader &s : info.Sections) {
    size = std::max<uint64_t>(size, uint64_t{s.VirtualAddress} + s.VirtualSize - adjust);
  }
  if (uint64_t{loadAddress} + size > (uint64_t{1} << 32)) {
    return Error(err, "image does not fit below 4 GiB at this load address");
  }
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
  const uint64_t delta = uint64_t{newBase} - info.ImageBase;
  const std::span<const uint8_t> image(mapped);
  for (uint32_t rva : fixups) {
    const uint32_t at = rva - adjust;
    if (info.Machine == kMachineX64) {
      Set64(mapped, at, Get64(image, at) + delta);
    } else {
      Set32(mapped, at, Get32(image, at) + static_cast<uint32_t>(delta));
    }
  }
  Set64(mapped, kTeImageBase, newBase);
  if (entryPoint != nullptr) {
    *entryPoint = loadAddress + info.AddressOfEntryPoint - adjust;
  }
  return true;
}
