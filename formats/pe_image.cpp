#include "pe_image.h"

#include "format_error.h"
#include <algorithm>
#include <cstring>

namespace {

using format_error::Fail;

// Header layout of the PE/COFF format (offsets in bytes).
constexpr uint32_t kDosMagicOffset = 0x00;     // "MZ"
constexpr uint32_t kDosNewHeaderOffset = 0x3C; // e_lfanew
constexpr uint32_t kPeSignatureSize = 4;       // "PE\0\0"
constexpr uint32_t kFileHeaderSize = 20;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kBaseRelocBlockHeaderSize = 8;

// Optional header fields; the offsets that differ between PE32 and PE32+ are given for both.
constexpr uint32_t kOptMagic = 0;
constexpr uint32_t kOptAddressOfEntryPoint = 16;
constexpr uint32_t kOptBaseOfCode = 20;
constexpr uint32_t kOptImageBase32 = 28;
constexpr uint32_t kOptImageBase64 = 24;
constexpr uint32_t kOptSectionAlignment = 32;
constexpr uint32_t kOptFileAlignment = 36;
constexpr uint32_t kOptSizeOfImage = 56;
constexpr uint32_t kOptSizeOfHeaders = 60;
constexpr uint32_t kOptSubsystem = 68;
constexpr uint32_t kOptDllCharacteristics = 70;
constexpr uint32_t kOptNumberOfRvaAndSizes32 = 92;
constexpr uint32_t kOptNumberOfRvaAndSizes64 = 108;

uint16_t Read16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t Read32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(Read16(b, at)) | (static_cast<uint32_t>(Read16(b, at + 2)) << 16);
}
uint64_t Read64(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint64_t>(Read32(b, at)) | (static_cast<uint64_t>(Read32(b, at + 4)) << 32);
}
void Write32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
void Write64(std::vector<uint8_t> &b, size_t at, uint64_t v) {
  Write32(b, at, static_cast<uint32_t>(v));
  Write32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

bool Fits(uint64_t offset, uint64_t size, uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

bool IsPowerOfTwo(uint32_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}

} // namespace

bool ParsePeImage(std::span<const uint8_t> file, PeImageInfo &info, std::string &err) {
  info = PeImageInfo{};
  if (file.size() < kDosNewHeaderOffset + 4 || file[kDosMagicOffset] != 'M' ||
      file[kDosMagicOffset + 1] != 'Z') {
    return Fail(err, "no DOS header (MZ)");
  }
  const uint32_t peOffset = Read32(file, kDosNewHeaderOffset);
  if (!Fits(peOffset, kPeSignatureSize + kFileHeaderSize, file.size()) ||
      std::memcmp(&file[peOffset], "PE\0\0", 4) != 0) {
    return Fail(err, "no PE signature");
  }
  const uint32_t fh = peOffset + kPeSignatureSize;
  info.Machine = Read16(file, fh + 0);
  info.NumberOfSections = Read16(file, fh + 2);
  info.SizeOfOptionalHeader = Read16(file, fh + 16);
  info.Characteristics = Read16(file, fh + 18);
  info.OptionalHeaderOffset = fh + kFileHeaderSize;
  const uint32_t opt = info.OptionalHeaderOffset;
  if (!Fits(opt, info.SizeOfOptionalHeader, file.size()) || info.SizeOfOptionalHeader < 2) {
    return Fail(err, "optional header outside the file");
  }
  const uint16_t magic = Read16(file, opt + kOptMagic);
  if (magic != kPeMagicPe32 && magic != kPeMagicPe32Plus) {
    return Fail(err, "optional header magic is neither PE32 nor PE32+");
  }
  info.Pe32Plus = magic == kPeMagicPe32Plus;
  const uint32_t rvaCountOffset =
      info.Pe32Plus ? kOptNumberOfRvaAndSizes64 : kOptNumberOfRvaAndSizes32;
  if (info.SizeOfOptionalHeader < rvaCountOffset + 4) {
    return Fail(err, "optional header too small");
  }
  info.AddressOfEntryPoint = Read32(file, opt + kOptAddressOfEntryPoint);
  info.BaseOfCode = Read32(file, opt + kOptBaseOfCode);
  info.ImageBase =
      info.Pe32Plus ? Read64(file, opt + kOptImageBase64) : Read32(file, opt + kOptImageBase32);
  info.SectionAlignment = Read32(file, opt + kOptSectionAlignment);
  info.FileAlignment = Read32(file, opt + kOptFileAlignment);
  info.SizeOfImage = Read32(file, opt + kOptSizeOfImage);
  info.SizeOfHeaders = Read32(file, opt + kOptSizeOfHeaders);
  info.Subsystem = Read16(file, opt + kOptSubsystem);
  info.DllCharacteristics = Read16(file, opt + kOptDllCharacteristics);
  info.NumberOfRvaAndSizes = Read32(file, opt + rvaCountOffset);
  const uint32_t dirOffset = rvaCountOffset + 4;
  if (info.NumberOfRvaAndSizes > kPeDirCount ||
      dirOffset + 8ull * info.NumberOfRvaAndSizes > info.SizeOfOptionalHeader) {
    return Fail(err, "data directories do not fit the optional header");
  }
  for (uint32_t i = 0; i < info.NumberOfRvaAndSizes; ++i) {
    info.DataDirectory[i].VirtualAddress = Read32(file, opt + dirOffset + 8 * i);
    info.DataDirectory[i].Size = Read32(file, opt + dirOffset + 8 * i + 4);
  }
  if (!IsPowerOfTwo(info.SectionAlignment) || !IsPowerOfTwo(info.FileAlignment) ||
      info.FileAlignment > info.SectionAlignment) {
    return Fail(err, "section or file alignment is not a power of two, or file > section");
  }
  info.SectionTableOffset = opt + info.SizeOfOptionalHeader;
  const uint64_t sectionTableEnd =
      info.SectionTableOffset + uint64_t{kSectionHeaderSize} * info.NumberOfSections;
  if (sectionTableEnd > file.size() || sectionTableEnd > info.SizeOfHeaders ||
      info.SizeOfHeaders > file.size() || info.SizeOfHeaders > info.SizeOfImage) {
    return Fail(err, "section table or headers outside the file");
  }
  for (uint32_t i = 0; i < info.NumberOfSections; ++i) {
    const size_t sh = info.SectionTableOffset + size_t{kSectionHeaderSize} * i;
    PeSection s;
    const char *name = reinterpret_cast<const char *>(&file[sh]);
    s.Name.assign(name, strnlen(name, 8));
    s.VirtualSize = Read32(file, sh + 8);
    s.VirtualAddress = Read32(file, sh + 12);
    s.SizeOfRawData = Read32(file, sh + 16);
    s.PointerToRawData = Read32(file, sh + 20);
    s.Characteristics = Read32(file, sh + 36);
    if (s.VirtualAddress < info.SizeOfHeaders ||
        !Fits(s.VirtualAddress, s.VirtualSize, info.SizeOfImage)) {
      return Fail(err, "section " + s.Name + " outside the image");
    }
    if (s.SizeOfRawData != 0 && !Fits(s.PointerToRawData, s.SizeOfRawData, file.size())) {
      return Fail(err, "raw data of section " + s.Name + " outside the file");
    }
    if (!info.Sections.empty()) {
      const PeSection &prev = info.Sections.back();
      if (s.VirtualAddress < prev.VirtualAddress + prev.VirtualSize) {
        return Fail(err, "section " + s.Name + " overlaps the one before it");
      }
    }
    info.Sections.push_back(s);
  }
  if (info.AddressOfEntryPoint >= info.SizeOfImage) {
    return Fail(err, "entry point outside the image");
  }
  return true;
}

const PeSection *FindPeSection(const PeImageInfo &info, uint32_t rva) {
  for (const PeSection &s : info.Sections) {
    if (rva >= s.VirtualAddress && rva - s.VirtualAddress < s.VirtualSize) {
      return &s;
    }
  }
  return nullptr;
}

namespace {

// Copies the headers and the sections to their relative virtual addresses.
void MapSections(std::span<const uint8_t> file, const PeImageInfo &info,
                 std::vector<uint8_t> &mapped) {
  mapped.assign(info.SizeOfImage, 0);
  std::memcpy(mapped.data(), file.data(), info.SizeOfHeaders);
  for (const PeSection &s : info.Sections) {
    const uint32_t n = std::min(s.SizeOfRawData, s.VirtualSize);
    if (n != 0) {
      std::memcpy(&mapped[s.VirtualAddress], &file[s.PointerToRawData], n);
    }
  }
}

} // namespace

bool ReadPeBaseRelocations(std::span<const uint8_t> file, const PeImageInfo &info,
                           std::vector<PeBaseRelocation> &relocations, std::string &err) {
  relocations.clear();
  const PeDataDirectory dir = info.DataDirectory[kPeDirBaseReloc];
  if (dir.Size == 0) {
    return true;
  }
  // The directory is gathered from the sections' file bytes at its relative virtual address.
  // Only the directory is copied, never the whole image: SizeOfImage is the header's claim and
  // may be far larger than the file. Relocation blocks are data of the file, so a directory
  // larger than the file, or reaching into bytes that the file does not hold, is refused.
  if (!Fits(dir.VirtualAddress, dir.Size, info.SizeOfImage) || dir.Size > file.size()) {
    return Fail(err, "relocation directory outside the image");
  }
  std::vector<uint8_t> directory(dir.Size, 0);
  for (uint32_t done = 0; done < dir.Size;) {
    const uint32_t rva = dir.VirtualAddress + done;
    const PeSection *s = FindPeSection(info, rva);
    if (s == nullptr || rva - s->VirtualAddress >= s->SizeOfRawData) {
      return Fail(err, "relocation directory outside the file bytes of a section");
    }
    const uint32_t inSection = rva - s->VirtualAddress;
    const uint32_t n =
        std::min({dir.Size - done, s->SizeOfRawData - inSection, s->VirtualSize - inSection});
    std::memcpy(&directory[done], &file[s->PointerToRawData + inSection], n);
    done += n;
  }
  const std::span<const uint8_t> image(directory);
  const uint8_t pointerType = info.Pe32Plus ? kPeRelDir64 : kPeRelHighLow;
  const uint32_t pointerSize = info.Pe32Plus ? 8 : 4;
  uint32_t at = 0;
  const uint32_t end = dir.Size;
  while (at < end) {
    if (end - at < kBaseRelocBlockHeaderSize) {
      return Fail(err, "truncated relocation block header");
    }
    const uint32_t page = Read32(image, at);
    const uint32_t blockSize = Read32(image, at + 4);
    if (blockSize < kBaseRelocBlockHeaderSize || blockSize % 2 != 0 || blockSize > end - at) {
      return Fail(err, "relocation block size invalid");
    }
    for (uint32_t e = at + kBaseRelocBlockHeaderSize; e < at + blockSize; e += 2) {
      const uint16_t entry = Read16(image, e);
      const uint8_t type = static_cast<uint8_t>(entry >> 12);
      if (type == kPeRelAbsolute) {
        continue;
      }
      const uint64_t rva = uint64_t{page} + (entry & 0x0FFF);
      if (type != pointerType) {
        return Fail(err, "relocation type " + std::to_string(type) + " not supported");
      }
      if (!Fits(rva, pointerSize, info.SizeOfImage)) {
        return Fail(err, "relocation outside the image");
      }
      relocations.push_back({static_cast<uint32_t>(rva), type});
    }
    at += blockSize;
  }
  return true;
}

bool LoadPeImage(std::span<const uint8_t> file, uint64_t loadAddress, std::vector<uint8_t> &mapped,
                 std::string &err, uint64_t *entryPoint) {
  PeImageInfo info;
  if (!ParsePeImage(file, info, err)) {
    return false;
  }
  if (!info.Pe32Plus && loadAddress + info.SizeOfImage > (uint64_t{1} << 32)) {
    return Fail(err, "a PE32 image must be loaded below 4 GiB");
  }
  std::vector<PeBaseRelocation> relocations;
  if (!ReadPeBaseRelocations(file, info, relocations, err)) {
    return false;
  }
  MapSections(file, info, mapped);
  const uint64_t delta = loadAddress - info.ImageBase;
  const std::span<const uint8_t> image(mapped);
  for (const PeBaseRelocation &r : relocations) {
    if (r.Type == kPeRelDir64) {
      Write64(mapped, r.Rva, Read64(image, r.Rva) + delta);
    } else {
      Write32(mapped, r.Rva, Read32(image, r.Rva) + static_cast<uint32_t>(delta));
    }
  }
  if (info.Pe32Plus) {
    Write64(mapped, info.OptionalHeaderOffset + kOptImageBase64, loadAddress);
  } else {
    Write32(mapped, info.OptionalHeaderOffset + kOptImageBase32,
            static_cast<uint32_t>(loadAddress));
  }
  if (entryPoint != nullptr) {
    *entryPoint = loadAddress + info.AddressOfEntryPoint;
  }
  return true;
}
