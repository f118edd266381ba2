#include "pe_dos_program.h"

#include "byte_order.h"
#include "format_error.h"
#include "pe_layout.h"
#include "pe_image.h"

#include <algorithm>

using namespace pe_layout;

namespace {

using format_error::Fail;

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
  if (LoadLe32(pe, info.OptionalHeaderOffset + kOptCheckSum) != 0) {
    return Fail(err, "the image has a checksum");
  }
  for (const PeSection &s : info.Sections) {
    if (s.SizeOfRawData != 0 && s.PointerToRawData < info.SizeOfHeaders) {
      return Fail(err, "raw data of section " + s.Name + " inside the headers");
    }
  }

  // The PE headers: signature, file header, optional header and section table.
  const uint32_t peOffset = LoadLe32(pe, kDosNewHeader);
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
  StoreLe16(out, kDosBytesInLastPage, kDosHeaderSize);
  StoreLe16(out, kDosPagesInFile, 1);
  StoreLe16(out, kDosHeaderParagraphs, kDosHeaderSize / 16);
  StoreLe16(out, kDosRelocationTable, kDosHeaderSize);
  StoreLe32(out, kDosNewHeader, kDosHeaderSize);
  std::copy(pe.begin() + peOffset, pe.begin() + peEnd, out.begin() + kDosHeaderSize);
  // Everything behind the old headers (the sections' raw data) moves down by the bytes saved.
  out.insert(out.end(), pe.begin() + info.SizeOfHeaders, pe.end());
  const uint32_t moved = peOffset - kDosHeaderSize;
  StoreLe32(out, info.OptionalHeaderOffset - moved + kOptSizeOfHeaders, newHeaders);
  for (uint32_t i = 0; i < info.NumberOfSections; ++i) {
    const uint32_t pointer =
        info.SectionTableOffset - moved + kSectionHeaderSize * i + kSectionPointerToRawData;
    if (info.Sections[i].SizeOfRawData != 0) {
      StoreLe32(out, pointer, info.Sections[i].PointerToRawData - saved);
    }
  }
  if (debug.Size != 0) {
    const uint32_t directory = debugSection->PointerToRawData - saved +
                               (debug.VirtualAddress - debugSection->VirtualAddress);
    for (uint32_t e = directory; e < directory + debug.Size; e += kDebugEntrySize) {
      const uint32_t data = LoadLe32(out, e + kDebugEntryPointerToRawData);
      if (data != 0) {
        if (data < info.SizeOfHeaders) {
          return Fail(err, "debug data inside the headers");
        }
        StoreLe32(out, e + kDebugEntryPointerToRawData, data - saved);
      }
    }
  }
  return true;
}
