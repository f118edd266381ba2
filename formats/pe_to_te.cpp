#include "pe_to_te.h"

#include "format_error.h"
#include "byte_order.h"
#include "pe_image.h"
#include "te_layout.h"

namespace {

using format_error::Fail;

using namespace te_layout;

// Data directories that need loader support a TE image does not carry: refused.
constexpr PeDirectory kRefusedDirectories[] = {
    kPeDirImport, kPeDirTls,         kPeDirLoadConfig, kPeDirBoundImport,
    kPeDirIat,    kPeDirDelayImport, kPeDirClr,
};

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
  if (strippedSize < kHeaderSize || strippedSize > 0xFFFF) {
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

  te.assign(kHeaderSize, 0);
  te.reserve(kHeaderSize + pe.size() - strippedSize);
  StoreLe16(te, kSignature, kSignatureValue);
  StoreLe16(te, kMachine, info.Machine);
  te[kNumberOfSections] = static_cast<uint8_t>(info.NumberOfSections);
  te[kSubsystem] = static_cast<uint8_t>(info.Subsystem);
  StoreLe16(te, kStrippedSize, static_cast<uint16_t>(strippedSize));
  // Entry point and base of code keep their PE values (relative to the PE image base); the
  // loader adjusts them by StrippedSize - 40, as it does for every address in the image.
  StoreLe32(te, kAddressOfEntryPoint, info.AddressOfEntryPoint);
  StoreLe32(te, kBaseOfCode, info.BaseOfCode);
  StoreLe64(te, kImageBase, info.ImageBase);
  StoreLe32(te, kBaseRelocDirectory, reloc.VirtualAddress);
  StoreLe32(te, kBaseRelocDirectory + 4, reloc.Size);
  StoreLe32(te, kDebugDirectory, debug.VirtualAddress);
  StoreLe32(te, kDebugDirectory + 4, debug.Size);
  te.insert(te.end(), pe.begin() + strippedSize, pe.end());
  return true;
}
