/*
 * Moves the executable images of a firmware file to the address where they will run in place.
 * RebaseFileImages walks the file's sections through RebaseStream, which hands each PE32 or TE
 * body to RebaseImageInPlace and repairs CRC32 sections on the way out; the file checksums come
 * last. InPlaceImages and ImageLinkedAddress only read, giving where the images lie and what
 * address they were linked for. Rebasing edits the caller's buffer directly, so after a failure it
 * may be partly changed.
 */
#include "image_rebase.h"

#include "format_error.h"
#include "byte_order.h"
#include "ffs.h"
#include "pe_image.h"
#include "pe_layout.h"
#include "te_image.h"
#include "guid.h"
#include "lzma_section.h"

#include <vector>

namespace {

using format_error::Fail;

// Encapsulations an in-place image may sit in; deeper ones are refused, not followed.
constexpr int kMaxInPlaceDepth = 64;

// With the processing bit clear, the body is itself a readable section stream. Sections that need
// processing, such as compressed ones, are passed over by both walks.
bool StoredAsIs(const SectionInfo &s) {
  return s.Type == kSectionGuidDefined && !(s.GuidedAttributes & kGuidedProcessingRequired);
}

// The sections of a stream `depth` encapsulations below the file, refused past the depth limit.
bool SectionsAt(std::span<const uint8_t> stream, int depth, std::vector<SectionInfo> &sections,
                std::string &err) {
  // The file's own sections are depth 0, so depth 64 is still read and 65 is refused. This bounds
  // the recursion of both walks.
  if (depth > kMaxInPlaceDepth) {
    return Fail(err, "sections nested deeper than " + std::to_string(kMaxInPlaceDepth) + " levels");
  }
  return format_error::Ok(ParseSections(stream, sections), err);
}

// `base` is the offset of `stream` in the outermost stream, so recorded offsets count from there:
// a guided body at 0x40 holding an image body at 0x4 gives 0x44. On failure, images found earlier
// remain in the list.
bool CollectImages(std::span<const uint8_t> stream, size_t base, int depth,
                   std::vector<InPlaceImage> &images, std::string &err) {
  std::vector<SectionInfo> sections;
  if (!SectionsAt(stream, depth, sections, err)) {
    return false;
  }
  for (const SectionInfo &s : sections) {
    if (s.Type == kSectionPe32 || s.Type == kSectionTe) {
      images.push_back({base + s.BodyOffset(), s.BodySize(), s.Type});
    } else if (StoredAsIs(s) && !CollectImages(stream.subspan(s.BodyOffset(), s.BodySize()),
                                               base + s.BodyOffset(), depth + 1, images, err)) {
      return false;
    }
  }
  return true;
}

// Rebases the images of `stream` (whose first byte lies at `address`) and, inner first,
// recomputes the CRC32 of each CRC32-guided section on the way.
bool RebaseStream(std::span<uint8_t> stream, uint64_t address, int depth, std::string &err) {
  std::vector<SectionInfo> sections;
  if (!SectionsAt(stream, depth, sections, err)) {
    return false;
  }
  // Rebasing changes bytes but no sizes, so the section offsets parsed above stay valid throughout
  // the loop.
  for (const SectionInfo &s : sections) {
    const std::span<uint8_t> body = stream.subspan(s.BodyOffset(), s.BodySize());
    if (s.Type == kSectionPe32 || s.Type == kSectionTe) {
      if (!RebaseImageInPlace(body, s.Type, address + s.BodyOffset(), err)) {
        return false;
      }
    } else if (StoredAsIs(s)) {
      if (!RebaseStream(body, address + s.BodyOffset(), depth + 1, err)) {
        return false;
      }
      // The checksum covers the body, so it is computed only after the nested images have been
      // rebased.
      const std::span<uint8_t> whole = stream.subspan(s.Offset, s.Size);
      // A 24-bit size of 0xFFFFFF marks the longer header. With the usual 4-byte header the CRC32
      // lies at 24: 4, then 16 for the GUID and 2 each for data offset and attributes. The
      // DataOffset test keeps the store out of the body.
      const size_t common =
          LoadLe24(whole, 0) == 0xFFFFFF ? kLargeSectionHeaderSize : kSectionHeaderSize;
      if (s.DefinitionGuid == guids::kCrc32Section &&
          s.DataOffset >= common + 20 + kCrc32SectionHeaderExtra) {
        StoreLe32(whole, common + 20, Crc32(body));
      }
    }
  }
  return true;
}

} // namespace

bool ImageLinkedAddress(std::span<const uint8_t> image, uint8_t sectionType, uint64_t &address) {
  std::string err;
  if (sectionType == kSectionTe) {
    TeImageInfo te;
    if (!ParseTeImage(image, te, err)) {
      return false;
    }
    // A TE header keeps the base in the numbering of the PE it came from; Adjust() turns that into
    // the address of the first byte present. RebaseImageInPlace does the reverse.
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
    // For example, address 0xFFF00200 with an adjustment of 0x1C0 gives a recorded base of
    // 0xFFF00040.
    const uint64_t newBase = address - te.Adjust();
    const bool wide = te.Machine == kPeMachineX64;
    if (!wide && newBase + te.Adjust() > 0xFFFFFFFFull) {
      return Fail(err, "IA32 TE image cannot run above 4 GiB");
    }
    // Unsigned wrap-around is intended: moving down by 0x10000 gives 0xFFFFFFFFFFFF0000, and
    // adding that subtracts 0x10000. A zero delta needs no relocations, so a stripped image passes
    // at its link address.
    const uint64_t delta = newBase - te.ImageBase;
    if (delta != 0 && fixups.empty()) {
      return Fail(err, "TE image has no base relocations (stripped): it runs only at its link "
                       "address " +
                           format_error::Hex(te.ImageBase + te.Adjust()) +
                           " and cannot be moved to " + format_error::Hex(address));
    }
    std::vector<RelocationFixup> places;
    for (uint32_t rva : fixups) {
      // Relocations were checked to lie inside a section's file bytes by the reader.
      const TeSectionHeader *s = nullptr;
      for (const TeSectionHeader &c : te.Sections) {
        // Comparing first keeps the subtraction from wrapping.
        if (rva >= c.VirtualAddress && rva - c.VirtualAddress < c.SizeOfRawData) {
          s = &c;
        }
      }
      if (s == nullptr) {
        return Fail(err, "TE relocation outside the file bytes of a section");
      }
      // Section headers still count file offsets as in the PE. RVA 0x1010 in a section at 0x1000
      // with raw data at 0x400 and an adjustment of 0x1C0 lands at 0x250.
      places.push_back({s->PointerToRawData + (rva - s->VirtualAddress) - te.Adjust(), wide});
    }
    if (!ApplyBaseRelocations(image, places, delta)) {
      return Fail(err, "TE relocation outside the image");
    }
    StoreLe64(image, te_layout::kImageBase, newBase);
    return true;
  }
  PeImageInfo pe;
  std::vector<PeBaseRelocation> relocations;
  if (!ParsePeImage(image, pe, err) || !ReadPeBaseRelocations(image, pe, relocations, err)) {
    return false;
  }
  // No loader spreads the sections out, so each one with file bytes must already lie at its RVA.
  // The fixups below rely on this when they use an RVA as a file offset.
  for (const PeSection &s : pe.Sections) {
    if (s.SizeOfRawData != 0 && s.PointerToRawData != s.VirtualAddress) {
      return Fail(err, "PE section " + s.Name +
                           " lies at another file offset than its address: the image cannot "
                           "run in place");
    }
  }
  // The end is exclusive, so an image may finish exactly at 4 GiB. This also makes the 32-bit cast
  // of the address below lossless.
  if (!pe.Pe32Plus && address + pe.SizeOfImage > (uint64_t{1} << 32)) {
    return Fail(err, "PE32 image cannot run above 4 GiB");
  }
  const uint64_t delta = address - pe.ImageBase;
  if (delta != 0 &&
      ((pe.Characteristics & pe_layout::kFileRelocsStripped) || relocations.empty())) {
    return Fail(err, "PE image has no base relocations (stripped): it runs only at its link "
                     "address " +
                         format_error::Hex(pe.ImageBase) + " and cannot be moved to " +
                         format_error::Hex(address));
  }
  std::vector<RelocationFixup> places;
  for (const PeBaseRelocation &r : relocations) {
    places.push_back({r.Rva, r.Type == kPeRelDir64});
  }
  if (!ApplyBaseRelocations(image, places, delta)) {
    return Fail(err, "PE relocation outside the file bytes of the image");
  }
  if (pe.Pe32Plus) {
    StoreLe64(image, pe.OptionalHeaderOffset + pe_layout::kOptImageBase64, address);
  } else {
    StoreLe32(image, pe.OptionalHeaderOffset + pe_layout::kOptImageBase32,
              static_cast<uint32_t>(address));
  }
  return true;
}

bool ExecutesInPlace(uint8_t fileType) {
  return fileType == kFileSecurityCore || fileType == kFilePeiCore || fileType == kFilePeim ||
         fileType == kFileCombinedPeimDriver;
}

bool InPlaceImages(std::span<const uint8_t> stream, std::vector<InPlaceImage> &images,
                   std::string &err) {
  images.clear();
  return CollectImages(stream, 0, 0, images, err);
}

// Needs a buffer holding at least the file header: byte 18 is the type and byte 19 the attributes.
// Files of other types return unchanged, checksums included.
bool RebaseFileImages(std::span<uint8_t> file, uint64_t fileAddress, bool erasePolarity,
                      std::string &err) {
  if (!ExecutesInPlace(file[18])) {
    return true;
  }
  const size_t headerSize =
      (file[19] & kFfsAttribLargeFile) ? kLargeFileHeaderSize : kFileHeaderSize;
  if (!RebaseStream(file.subspan(headerSize), fileAddress + headerSize, 0, err)) {
    return false;
  }
  // Must follow the rebasing, since the checksums have to match the final bytes.
  RefreshFileChecksums(file, erasePolarity);
  return true;
}
