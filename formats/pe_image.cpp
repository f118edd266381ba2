/*
 * Turns the bytes of a PE file into a checked description, and from that into a relocated memory
 * image. ParsePeImage comes first: the other steps index the file and the mapped buffer with its
 * offsets and sizes, relying on the checks made there. LoadPeImage runs the whole chain: parse,
 * read the relocations from the file, map headers and sections, add the load delta, then patch the
 * header. The functions keep no state between calls; the PeImageInfo passed along carries what
 * they share, and it must describe the same file bytes.
 */
#include "pe_image.h"

#include "byte_order.h"
#include "format_error.h"
#include "pe_layout.h"
#include <algorithm>
#include <cstring>

using namespace pe_layout;

namespace {

using format_error::Fail;

// A power of two has a single bit set, and v & (v - 1) clears the lowest set bit: 0x1000 & 0x0FFF
// is 0, while 0x1800 & 0x17FF leaves 0x1000. Zero would pass that test, so it is excluded first.
bool IsPowerOfTwo(uint32_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}

} // namespace

bool ParsePeImage(std::span<const uint8_t> file, PeImageInfo &info, std::string &err) {
  // Sections are appended below, so a reused `info` must start empty. After a failure it holds
  // whatever was read up to that point.
  info = PeImageInfo{};
  if (file.size() < kDosNewHeader + 4 || file[kDosMagic] != 'M' || file[kDosMagic + 1] != 'Z') {
    return Fail(err, "no DOS header (MZ)");
  }
  const uint32_t peOffset = LoadLe32(file, kDosNewHeader);
  if (!RangeInside(peOffset, kSignatureSize + kFileHeaderSize, file.size()) ||
      std::memcmp(&file[peOffset], "PE\0\0", 4) != 0) {
    return Fail(err, "no PE signature");
  }
  const uint32_t fh = peOffset + kSignatureSize;
  info.Machine = LoadLe16(file, fh + 0);
  info.NumberOfSections = LoadLe16(file, fh + 2);
  info.SizeOfOptionalHeader = LoadLe16(file, fh + 16);
  info.Characteristics = LoadLe16(file, fh + 18);
  info.OptionalHeaderOffset = fh + kFileHeaderSize;
  const uint32_t opt = info.OptionalHeaderOffset;
  // Two bytes are the least that lets the magic be read; the magic then decides how large the
  // header must really be.
  if (!RangeInside(opt, info.SizeOfOptionalHeader, file.size()) || info.SizeOfOptionalHeader < 2) {
    return Fail(err, "optional header outside the file");
  }
  const uint16_t magic = LoadLe16(file, opt + kOptMagic);
  if (magic != kPeMagicPe32 && magic != kPeMagicPe32Plus) {
    return Fail(err, "optional header magic is neither PE32 nor PE32+");
  }
  info.Pe32Plus = magic == kPeMagicPe32Plus;
  const uint32_t rvaCountOffset =
      info.Pe32Plus ? kOptNumberOfRvaAndSizes64 : kOptNumberOfRvaAndSizes32;
  // The directory count lies behind the other fixed fields read here, so a header that reaches
  // past it covers them all.
  if (info.SizeOfOptionalHeader < rvaCountOffset + 4) {
    return Fail(err, "optional header too small");
  }
  info.AddressOfEntryPoint = LoadLe32(file, opt + kOptAddressOfEntryPoint);
  info.BaseOfCode = LoadLe32(file, opt + kOptBaseOfCode);
  info.ImageBase =
      info.Pe32Plus ? LoadLe64(file, opt + kOptImageBase64) : LoadLe32(file, opt + kOptImageBase32);
  info.SectionAlignment = LoadLe32(file, opt + kOptSectionAlignment);
  info.FileAlignment = LoadLe32(file, opt + kOptFileAlignment);
  info.SizeOfImage = LoadLe32(file, opt + kOptSizeOfImage);
  info.SizeOfHeaders = LoadLe32(file, opt + kOptSizeOfHeaders);
  info.Subsystem = LoadLe16(file, opt + kOptSubsystem);
  info.DllCharacteristics = LoadLe16(file, opt + kOptDllCharacteristics);
  info.NumberOfRvaAndSizes = LoadLe32(file, opt + rvaCountOffset);
  const uint32_t dirOffset = rvaCountOffset + 4;
  // The count is bounded first because it indexes the fixed array DataDirectory. For PE32+ with 16
  // entries the directories start at 112 and end at 112 + 8 * 16 = 240, which SizeOfOptionalHeader
  // must cover.
  if (info.NumberOfRvaAndSizes > kPeDirCount ||
      dirOffset + 8ull * info.NumberOfRvaAndSizes > info.SizeOfOptionalHeader) {
    return Fail(err, "data directories do not fit the optional header");
  }
  for (uint32_t i = 0; i < info.NumberOfRvaAndSizes; ++i) {
    info.DataDirectory[i].VirtualAddress = LoadLe32(file, opt + dirOffset + 8 * i);
    info.DataDirectory[i].Size = LoadLe32(file, opt + dirOffset + 8 * i + 4);
  }
  if (!IsPowerOfTwo(info.SectionAlignment) || !IsPowerOfTwo(info.FileAlignment) ||
      info.FileAlignment > info.SectionAlignment) {
    return Fail(err, "section or file alignment is not a power of two, or file > section");
  }
  info.SectionTableOffset = opt + info.SizeOfOptionalHeader;
  const uint64_t sectionTableEnd =
      info.SectionTableOffset + uint64_t{kSectionHeaderSize} * info.NumberOfSections;
  // MapSections copies SizeOfHeaders bytes from the file into a buffer of SizeOfImage bytes, so
  // the headers must fit both. The table end is computed in 64 bits so that the sum cannot wrap.
  if (sectionTableEnd > file.size() || sectionTableEnd > info.SizeOfHeaders ||
      info.SizeOfHeaders > file.size() || info.SizeOfHeaders > info.SizeOfImage) {
    return Fail(err, "section table or headers outside the file");
  }
  for (uint32_t i = 0; i < info.NumberOfSections; ++i) {
    const size_t sh = info.SectionTableOffset + size_t{kSectionHeaderSize} * i;
    PeSection s;
    const char *name = reinterpret_cast<const char *>(&file[sh]);
    // A name that fills all 8 bytes has no terminator, hence the bounded length.
    s.Name.assign(name, strnlen(name, 8));
    s.VirtualSize = LoadLe32(file, sh + 8);
    s.VirtualAddress = LoadLe32(file, sh + 12);
    s.SizeOfRawData = LoadLe32(file, sh + 16);
    s.PointerToRawData = LoadLe32(file, sh + 20);
    s.Characteristics = LoadLe32(file, sh + 36);
    if (s.VirtualAddress < info.SizeOfHeaders ||
        !RangeInside(s.VirtualAddress, s.VirtualSize, info.SizeOfImage)) {
      return Fail(err, "section " + s.Name + " outside the image");
    }
    // A section without raw data, such as one holding only uninitialised data, may carry any file
    // pointer, as it is not used.
    if (s.SizeOfRawData != 0 && !RangeInside(s.PointerToRawData, s.SizeOfRawData, file.size())) {
      return Fail(err, "raw data of section " + s.Name + " outside the file");
    }
    // Sections must be listed by ascending address. Gaps between them are accepted, and the range
    // check above keeps the previous section's end from wrapping.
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

// Matches on VirtualSize, so the address found may lie in the zero-filled tail that has no file
// bytes; callers reading the file must also compare with SizeOfRawData. The result points into
// info.Sections and lasts only as long as that vector is unchanged.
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
    // Raw data is usually padded to the file alignment, so the smaller size counts: raw 0x200 with
    // virtual 0x180 copies 0x180 bytes, and raw 0x200 with virtual 0x1000 leaves 0xE00 bytes zero.
    const uint32_t n = std::min(s.SizeOfRawData, s.VirtualSize);
    // An empty section may start exactly at SizeOfImage, where indexing the buffer would be out of
    // range.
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
  if (!RangeInside(dir.VirtualAddress, dir.Size, info.SizeOfImage) || dir.Size > file.size()) {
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
    // Both sizes exceed inSection after the checks above, so n is at least 1 and the loop
    // advances. A directory that runs on into an adjoining section is continued there in the next
    // round.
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
    if (end - at < kRelocBlockHeaderSize) {
      return Fail(err, "truncated relocation block header");
    }
    const uint32_t page = LoadLe32(image, at);
    const uint32_t blockSize = LoadLe32(image, at + 4);
    // A size below the header's, zero included, could keep the walk from advancing properly; an
    // odd one would split the last 2-byte entry.
    if (blockSize < kRelocBlockHeaderSize || blockSize % 2 != 0 || blockSize > end - at) {
      return Fail(err, "relocation block size invalid");
    }
    for (uint32_t e = at + kRelocBlockHeaderSize; e < at + blockSize; e += 2) {
      const uint16_t entry = LoadLe16(image, e);
      // The top 4 bits are the type and the low 12 the offset in the page: entry 0xA010 in a block
      // for page 0x1000 is type 10 at address 0x1010.
      const uint8_t type = static_cast<uint8_t>(entry >> 12);
      if (type == kPeRelAbsolute) {
        continue;
      }
      // Added in 64 bits, so a page value near 4 GiB cannot wrap round to a low address that would
      // pass the range check.
      const uint64_t rva = uint64_t{page} + (entry & 0x0FFF);
      if (type != pointerType) {
        return Fail(err, "relocation type " + std::to_string(type) + " not supported");
      }
      if (!RangeInside(rva, pointerSize, info.SizeOfImage)) {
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
  // Relocations are read before anything is mapped, so a file refused up to here leaves `mapped`
  // as the caller passed it.
  std::vector<PeBaseRelocation> relocations;
  if (!ReadPeBaseRelocations(file, info, relocations, err)) {
    return false;
  }
  MapSections(file, info, mapped);
  std::vector<RelocationFixup> fixups;
  for (const PeBaseRelocation &r : relocations) {
    fixups.push_back({r.Rva, r.Type == kPeRelDir64});
  }
  // The delta is unsigned and wraps when the image loads below its base: with base 0x10000 and
  // load address 0x8000, a stored 0x11000 becomes 0x9000.
  if (!ApplyBaseRelocations(mapped, fixups, loadAddress - info.ImageBase)) {
    return Fail(err, "relocation outside the image");
  }
  // The headers were copied to the start of the buffer, so the optional header's file offset is
  // also its offset in `mapped`.
  if (info.Pe32Plus) {
    StoreLe64(mapped, info.OptionalHeaderOffset + kOptImageBase64, loadAddress);
  } else {
    StoreLe32(mapped, info.OptionalHeaderOffset + kOptImageBase32,
              static_cast<uint32_t>(loadAddress));
  }
  if (entryPoint != nullptr) {
    *entryPoint = loadAddress + info.AddressOfEntryPoint;
  }
  return true;
}

bool ApplyBaseRelocations(std::span<uint8_t> image, const std::vector<RelocationFixup> &fixups,
                          uint64_t delta) {
  // All places are checked before the first write, which is what leaves the image untouched on
  // failure. A place listed twice gets the delta twice.
  for (const RelocationFixup &f : fixups) {
    if (!RangeInside(f.At, f.Wide ? 8 : 4, image.size())) {
      return false;
    }
  }
  for (const RelocationFixup &f : fixups) {
    if (f.Wide) {
      StoreLe64(image, f.At, LoadLe64(image, f.At) + delta);
    } else {
      // Truncating the delta gives the right 32-bit result even for a downward move, since the
      // addition is modulo 2^32.
      StoreLe32(image, f.At, LoadLe32(image, f.At) + static_cast<uint32_t>(delta));
    }
  }
  return true;
}
