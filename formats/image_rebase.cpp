#include "image_rebase.h"

#include "format_error.h"
#include "byte_order.h"
#include "ffs.h"
#include "pe_image.h"
#include "te_image.h"

#include <vector>

namespace {

using format_error::Fail;

constexpr size_t kTeImageBaseOffset = 16;
constexpr size_t kPeImageBase32 = 28;
constexpr size_t kPeImageBase64 = 24;

void Relocate(std::span<uint8_t> image, size_t at, bool wide, uint64_t delta) {
  if (wide) {
    StoreLe64(image, at, LoadLe64(image, at) + delta);
  } else {
    StoreLe32(image, at, LoadLe32(image, at) + static_cast<uint32_t>(delta));
  }
}

} // namespace

bool ImageLinkedAddress(std::span<const uint8_t> image, uint8_t sectionType, uint64_t &address) {
  std::string err;
  if (sectionType == kSectionTe) {
    TeImageInfo te;
    if (!ParseTeImage(image, te, err)) {
      return false;
    }
    address = te.ImageBase + te.Adjust();
    return true;
  }
  if (sectionType == kSectionPe32) {
    PeImageInfo pe;
    if (!ParsePeImage(image, pe, err)) {
      return false;
    }
    address = pe.ImageBase;
    return true;
  }
  return false;
}

bool RebaseImageInPlace(std::span<uint8_t> image, uint8_t sectionType, uint64_t address,
                        std::string &err) {
  if (sectionType == kSectionTe) {
    TeImageInfo te;
    std::vector<uint32_t> fixups;
    if (!ParseTeImage(image, te, err) || !ReadTeBaseRelocations(image, te, fixups, err)) {
      return false;
    }
    const uint64_t newBase = address - te.Adjust();
    const bool wide = te.Machine == kPeMachineX64;
    if (!wide && newBase + te.Adjust() > 0xFFFFFFFFull) {
      return Fail(err, "IA32 TE image cannot run above 4 GiB");
    }
    const uint64_t delta = newBase - te.ImageBase;
    for (uint32_t rva : fixups) {
      // Relocations were checked to lie inside a section's file bytes by the reader.
      const TeSectionHeader *s = nullptr;
      for (const TeSectionHeader &c : te.Sections) {
        if (rva >= c.VirtualAddress && rva - c.VirtualAddress < c.SizeOfRawData) {
          s = &c;
        }
      }
      if (s == nullptr) {
        return Fail(err, "TE relocation outside the file bytes of a section");
      }
      const size_t at = s->PointerToRawData + (rva - s->VirtualAddress) - te.Adjust();
      if (!RangeInside(at, wide ? 8 : 4, image.size())) {
        return Fail(err, "TE relocation outside the image");
      }
      Relocate(image, at, wide, delta);
    }
    StoreLe64(image, kTeImageBaseOffset, newBase);
    return true;
  }
  PeImageInfo pe;
  std::vector<PeBaseRelocation> relocations;
  if (!ParsePeImage(image, pe, err) || !ReadPeBaseRelocations(image, pe, relocations, err)) {
    return false;
  }
  for (const PeSection &s : pe.Sections) {
    if (s.SizeOfRawData != 0 && s.PointerToRawData != s.VirtualAddress) {
      return Fail(err, "PE section " + s.Name +
                           " lies at another file offset than its address: the image cannot "
                           "run in place");
    }
  }
  if (!pe.Pe32Plus && address + pe.SizeOfImage > (uint64_t{1} << 32)) {
    return Fail(err, "PE32 image cannot run above 4 GiB");
  }
  const uint64_t delta = address - pe.ImageBase;
  for (const PeBaseRelocation &r : relocations) {
    if (!RangeInside(r.Rva, r.Type == kPeRelDir64 ? 8 : 4, image.size())) {
      return Fail(err, "PE relocation outside the file bytes of the image");
    }
    Relocate(image, r.Rva, r.Type == kPeRelDir64, delta);
  }
  if (pe.Pe32Plus) {
    StoreLe64(image, pe.OptionalHeaderOffset + kPeImageBase64, address);
  } else {
    StoreLe32(image, pe.OptionalHeaderOffset + kPeImageBase32, static_cast<uint32_t>(address));
  }
  return true;
}

bool ExecutesInPlace(uint8_t fileType) {
  return fileType == kFileSecurityCore || fileType == kFilePeiCore || fileType == kFilePeim ||
         fileType == kFileCombinedPeimDriver;
}

bool RebaseFileImages(std::span<uint8_t> file, uint64_t fileAddress, bool erasePolarity,
                      std::string &err) {
  if (!ExecutesInPlace(file[18])) {
    return true;
  }
  const size_t headerSize =
      (file[19] & kFfsAttribLargeFile) ? kLargeFileHeaderSize : kFileHeaderSize;
  const std::span<uint8_t> data = file.subspan(headerSize);
  std::vector<SectionInfo> sections;
  if (!ParseSections(data, sections, err)) {
    return false;
  }
  for (const SectionInfo &s : sections) {
    if (s.Type != kSectionPe32 && s.Type != kSectionTe) {
      continue;
    }
    const uint64_t imageAddress = fileAddress + headerSize + s.BodyOffset();
    if (!RebaseImageInPlace(data.subspan(s.BodyOffset(), s.BodySize()), s.Type, imageAddress,
                            err)) {
      return false;
    }
  }
  RefreshFileChecksums(file, erasePolarity);
  return true;
}
