#include "pe_dos_program.h"

#include "format_error.h"
#include "pe_image.h"

#include <algorithm>

namespace {

using format_error::Fail;

// DOS header fields (offsets in bytes) and the header's size.
constexpr uint32_t kDosHeaderSize = 64;
constexpr uint32_t kDosBytesInLastPage = 0x02;  // e_cblp
constexpr uint32_t kDosPagesInFile = 0x04;      // e_cp
constexpr uint32_t kDosHeaderParagraphs = 0x08; // e_cparhdr
constexpr uint32_t kDosRelocationTable = 0x18;  // e_lfarlc
constexpr uint32_t kDosNewHeaderOffset = 0x3C;  // e_lfanew
// Optional header fields that hold file offsets or depend on the file's bytes.
constexpr uint32_t kOptSizeOfHeaders = 60;
constexpr uint32_t kOptCheckSum = 64;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kSectionPointerToRawData = 20;
// Debug directory entries: 28 bytes each, the file offset of their data at 24.
constexpr uint32_t kDebugEntrySize = 28;
constexpr uint32_t kDebugEntryPointerToRawData = 24;

uint32_t Read32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) |
         (static_cast<uint32_t>(b[at + 3]) << 24);
}
void Write16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Write32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  Write16(b, at, static_cast<uint16_t>(v));
  Write16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

} // namespace

bool DropDosProgram(std::span<const uint8_t> pe, std::vector<uint8_t> &out, std::string &err) {
  PeImageInfo info;
  if (!ParsePeImage(pe, info, err)) {
    return false;
  }
  if (info.SectionAlignment == info.FileAlignment) {
    return Fail(err, "sections lie at their addresses in the file (execute in place)");
  }
  if (info.DataDirectory[kPeDirSecurity].Size != 0) {
    return Fail(err, "a certificate table holds file offsets");
  }
  // The debug directory's entries hold the file offset of their data, which moves with its
  // section: the directory must lie in a section's file bytes to be rewritten.
  const PeDataDirectory debug = info.DataDirectory[kPeDirDebug];
  const PeSection *debugSection =
      debug.Size != 0 ? FindPeSection(info, debug.VirtualAddress) : nullptr;
  if (debug.Size != 0 &&
      (debug.Size % kDebugEntrySize != 0 || debugSection == nullptr ||
       debug.VirtualAddress - debugSection->VirtualAddress + uint64_t{debug.Size} >
           std::min(debugSection->VirtualSize, debugSection->SizeOfRawData))) {
    return Fail(err, "debug directory not inside a section's file bytes");
  }
  if (Read32(pe, info.OptionalHeaderOffset + kOptCheckSum) != 0) {
    return Fail(err, "the image has a checksum");
  }
  for (const PeSection &s : info.Sections) {
    if (s.SizeOfRawData != 0 && s.PointerToRawData < info.SizeOfHeaders) {
      return Fail(err, "raw data of section " + s.Name + " inside the headers");
    }
  }

  // The PE headers: signature, file header, optional header and section table.
  const uint32_t peOffset = Read32(pe, kDosNewHeaderOffset);
  const uint32_t peEnd = info.SectionTableOffset + kSectionHeaderSize * info.NumberOfSections;
  if (peOffset < kDosHeaderSize) {
    return Fail(err, "PE headers overlap the DOS header");
  }
  const uint32_t align = info.FileAlignment;
  const uint32_t newHeaders = (kDosHeaderSize + (peEnd - peOffset) + align - 1) / align * align;
  if (newHeaders > info.SizeOfHeaders) {
    return Fail(err, "headers would grow");
  }
  const uint32_t saved = info.SizeOfHeaders - newHeaders;

  // A DOS header that describes a DOS image of the header alone, and points at offset 64.
  out.assign(newHeaders, 0);
  out[0] = 'M';
  out[1] = 'Z';
  Write16(out, kDosBytesInLastPage, kDosHeaderSize);
  Write16(out, kDosPagesInFile, 1);
  Write16(out, kDosHeaderParagraphs, kDosHeaderSize / 16);
  Write16(out, kDosRelocationTable, kDosHeaderSize);
  Write32(out, kDosNewHeaderOffset, kDosHeaderSize);
  std::copy(pe.begin() + peOffset, pe.begin() + peEnd, out.begin() + kDosHeaderSize);
  // Everything behind the old headers (the sections' raw data) moves down by the bytes saved.
  out.insert(out.end(), pe.begin() + info.SizeOfHeaders, pe.end());
  const uint32_t moved = peOffset - kDosHeaderSize;
  Write32(out, info.OptionalHeaderOffset - moved + kOptSizeOfHeaders, newHeaders);
  for (uint32_t i = 0; i < info.NumberOfSections; ++i) {
    const uint32_t pointer =
        info.SectionTableOffset - moved + kSectionHeaderSize * i + kSectionPointerToRawData;
    if (info.Sections[i].SizeOfRawData != 0) {
      Write32(out, pointer, info.Sections[i].PointerToRawData - saved);
    }
  }
  if (debug.Size != 0) {
    const uint32_t directory = debugSection->PointerToRawData - saved +
                               (debug.VirtualAddress - debugSection->VirtualAddress);
    for (uint32_t e = directory; e < directory + debug.Size; e += kDebugEntrySize) {
      const uint32_t data = Read32(out, e + kDebugEntryPointerToRawData);
      if (data != 0) {
        if (data < info.SizeOfHeaders) {
          return Fail(err, "debug data inside the headers");
        }
        Write32(out, e + kDebugEntryPointerToRawData, data - saved);
      }
    }
  }
  return true;
}
