#include "pe_to_te.h"

#include "format_error.h"
#include "pe_image.h"

namespace {

using format_error::Fail;

// TE header: "VZ", Machine, NumberOfSections, Subsystem, StrippedSize, AddressOfEntryPoint,
// BaseOfCode, ImageBase, then the base relocation and debug data directories.
constexpr uint32_t kTeHeaderSize = 40;
constexpr uint16_t kTeSignature = 0x5A56; // "VZ" in file byte order

// Data directories that need loader support a TE image does not carry: refused.
constexpr PeDirectory kRefusedDirectories[] = {
    kPeDirImport, kPeDirTls,         kPeDirLoadConfig, kPeDirBoundImport,
    kPeDirIat,    kPeDirDelayImport, kPeDirClr,
};

void Put16(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t> &b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v));
  Put16(b, static_cast<uint16_t>(v >> 16));
}
void Put64(std::vector<uint8_t> &b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v));
  Put32(b, static_cast<uint32_t>(v >> 32));
}

// Checks that the image runs in place: every section's bytes sit in the file at the offset
// equal to its relative virtual address, with nothing that a loader would have to zero.
bool CheckExecuteInPlaceLayout(const PeImageInfo &pe, std::string &err) {
  if (pe.SectionAlignment != pe.FileAlignment) {
    return Fail(err, "section alignment " + std::to_string(pe.SectionAlignment) +
                         " differs from file alignment " + std::to_string(pe.FileAlignment) +
                         "; the image cannot execute in place");
  }
  for (const PeSection &s : pe.Sections) {
    if (s.VirtualSize > s.SizeOfRawData) {
      return Fail(err, "section " + s.Name +
                           " has uninitialised data beyond its file bytes; the image cannot "
                           "execute in place");
    }
    if (s.PointerToRawData != s.VirtualAddress) {
      return Fail(err, "section " + s.Name +
                           " is not at its virtual address in the file; the image cannot "
                           "execute in place");
    }
  }
  return true;
}

} // namespace

bool ConvertPeToTe(std::span<const uint8_t> pe, std::vector<uint8_t> &te, std::string &err) {
  PeImageInfo info;
  if (!ParsePeImage(pe, info, err)) {
    return false;
  }
  const uint32_t strippedSize = info.SectionTableOffset;
  if (strippedSize < kTeHeaderSize || strippedSize > 0xFFFF) {
    return Fail(err, "PE headers of " + std::to_string(strippedSize) +
                         " bytes do not fit the TE stripped size");
  }
  if (info.NumberOfSections > 0xFF || info.Subsystem > 0xFF) {
    return Fail(err, "section count or subsystem does not fit its 8-bit TE field");
  }
  for (PeDirectory d : kRefusedDirectories) {
    if (info.DataDirectory[d].Size != 0) {
      return Fail(err, "data directory " + std::to_string(d) +
                           " needs loader support that a TE image does not carry");
    }
  }
  // Everything the TE header points to must survive the stripping.
  const PeDataDirectory reloc = info.DataDirectory[kPeDirBaseReloc];
  const PeDataDirectory debug = info.DataDirectory[kPeDirDebug];
  for (const PeDataDirectory &d : {reloc, debug}) {
    if (d.Size != 0 && d.VirtualAddress < strippedSize) {
      return Fail(err, "data directory inside the stripped headers");
    }
  }
  const PeSection *entry = FindPeSection(info, info.AddressOfEntryPoint);
  if (entry == nullptr || (entry->Characteristics & kPeSectionMemExecute) == 0) {
    return Fail(err, "entry point not inside an executable section");
  }
  if (!CheckExecuteInPlaceLayout(info, err)) {
    return false;
  }

  te.clear();
  te.reserve(kTeHeaderSize + pe.size() - strippedSize);
  Put16(te, kTeSignature);
  Put16(te, info.Machine);
  te.push_back(static_cast<uint8_t>(info.NumberOfSections));
  te.push_back(static_cast<uint8_t>(info.Subsystem));
  Put16(te, static_cast<uint16_t>(strippedSize));
  // Entry point and base of code keep their PE values (relative to the PE image base); the
  // loader adjusts them by StrippedSize - 40, as it does for every address in the image.
  Put32(te, info.AddressOfEntryPoint);
  Put32(te, info.BaseOfCode);
  Put64(te, info.ImageBase);
  Put32(te, reloc.VirtualAddress);
  Put32(te, reloc.Size);
  Put32(te, debug.VirtualAddress);
  Put32(te, debug.Size);
  te.insert(te.end(), pe.begin() + strippedSize, pe.end());
  return true;
}
