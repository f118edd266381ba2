/*
 * Derives facts from a flash image's listing: its fault total, which volume holds each entry, and
 * a volume's boot phase, processor types and a-priori GUIDs. The listing is flat and depth first,
 * so an entry's subtree is the run of deeper entries behind it, and the functions taking an index
 * rely on that order. InferFlashBase needs no listing and works on the raw image.
 */
#include "flash_survey.h"

#include "pe_image.h"
#include "te_image.h"

#include <algorithm>

size_t FlashSurvey::FaultCount() const {
  size_t n = 0;
  for (const auto &[index, faults] : Faults) {
    // Adds up the list lengths, since one entry can carry several faults.
    n += faults.size();
  }
  return n;
}

std::optional<uint64_t> InferFlashBase(std::span<const uint8_t> image) {
  // Only the top-level volumes and the images right in their files: nothing is decompressed.
  std::optional<uint64_t> base;
  for (size_t at = 0; at + kVolumeHeaderSize <= image.size();) {
    VolumeInfo v;
    if (!LooksLikeVolume(image.subspan(at)) || !ParseVolume(image.subspan(at), at, v)) {
      // Volumes are looked for on 8-byte boundaries, so a failed match or parse moves on by one
      // step.
      at += 8;
      continue;
    }
    const auto runs = VolumeRunAddress(image.subspan(at, v.Length));
    at += (v.Length + 7) & ~uint64_t{7};
    if (!runs) {
      continue;
    }
    // With images linked for a volume address of 0xFFD00000 and a volume offset of 0x100000, the
    // base is 0xFFC00000. Volumes without such images have no say; two that disagree leave no
    // answer.
    const uint64_t candidate = *runs - v.Offset;
    if (base && *base != candidate) {
      return std::nullopt;
    }
    base = candidate;
  }
  return base;
}

// On a false return `facts` is left as it was. The entry point is stored as an absolute address,
// image base plus relative entry.
bool ReadImageFacts(std::span<const uint8_t> body, uint8_t sectionType, ImageFacts &facts) {
  std::string err;
  if (sectionType == kSectionPe32) {
    PeImageInfo pe;
    if (!ParsePeImage(body, pe, err)) {
      return false;
    }
    facts.Machine = pe.Machine;
    facts.ImageBase = pe.ImageBase;
    facts.EntryPoint = pe.ImageBase + pe.AddressOfEntryPoint;
    return true;
  }
  if (sectionType == kSectionTe) {
    TeImageInfo te;
    if (!ParseTeImage(body, te, err)) {
      return false;
    }
    facts.Machine = te.Machine;
    facts.ImageBase = te.ImageBase;
    facts.EntryPoint = te.ImageBase + te.AddressOfEntryPoint;
    return true;
  }
  return false;
}

const char *MachineName(uint16_t machine) {
  switch (machine) {
  case 0x014C:
    return "IA32";
  case 0x8664:
    return "X64";
  case 0xAA64:
    return "AARCH64";
  case 0x01C0:
  case 0x01C2:
  case 0x01C4:
    return "ARM";
  case 0x0EBC:
    return "EBC";
  case 0x5064:
    return "RISCV64";
  default:
    return "unknown";
  }
}

EntryIndex IndexEntries(const std::vector<FlashEntry> &entries) {
  EntryIndex x;
  x.Position.resize(entries.size(), 0);
  x.Owner.resize(entries.size(), 0);
  std::vector<size_t> open; // volumes enclosing the current entry, outermost first
  for (size_t i = 0; i < entries.size(); ++i) {
    const FlashEntry &e = entries[i];
    // An entry at the same or a lesser depth ends the volume, leaving the innermost encloser on
    // top.
    while (!open.empty() && entries[open.back()].Depth >= e.Depth) {
      open.pop_back();
    }
    // Owner 0 also stands for "no enclosing volume", so a top-level volume has it too.
    x.Owner[i] = open.empty() ? 0 : open.back();
    if (e.What == FlashEntry::Kind::Volume) {
      x.Position[i] = x.Volumes.size();
      x.Volumes.push_back(i);
      open.push_back(i);
    } else {
      // The owner comes earlier in the listing, so its position is already set. For depths volume
      // 0, file 1, section 2, volume 3, file 4, the last file gets owner 3 and position 1.
      x.Position[i] = x.Position[x.Owner[i]];
    }
  }
  return x;
}

size_t EndOfSubtree(const std::vector<FlashEntry> &entries, size_t index) {
  size_t end = index + 1;
  while (end < entries.size() && entries[end].Depth > entries[index].Depth) {
    ++end;
  }
  return end;
}

namespace {

// Calls `f` for each file directly in the volume at `index` and each of its sections up to
// the next nested volume.
template <typename F> void ForOwnFiles(const std::vector<FlashEntry> &entries, size_t index, F f) {
  const size_t end = EndOfSubtree(entries, index);
  for (size_t i = index + 1; i < end; ++i) {
    if (entries[i].What == FlashEntry::Kind::Volume) {
      // Steps back one because the loop's increment follows; entries behind the nested volume are
      // still visited.
      i = EndOfSubtree(entries, i) - 1;
      continue;
    }
    f(entries[i]);
  }
}

} // namespace

std::string VolumePhase(const std::vector<FlashEntry> &entries, size_t index) {
  bool pei = false, dxe = false;
  ForOwnFiles(entries, index, [&](const FlashEntry &e) {
    if (e.What != FlashEntry::Kind::File) {
      return;
    }
    switch (e.File.Type) {
    case kFilePeiCore:
    case kFilePeim:
      pei = true;
      break;
    case kFileCombinedPeimDriver:
      pei = dxe = true;
      break;
    case kFileDxeCore:
    case kFileDriver:
    case kFileApplication:
    case kFileSmm:
    case kFileCombinedSmmDxe:
    case kFileSmmCore:
      dxe = true;
      break;
    default:
      break;
    }
  });
  // Empty when no file type points to either phase.
  return pei && dxe ? "PEI+DXE" : pei ? "PEI" : dxe ? "DXE" : "";
}

std::vector<uint16_t> VolumeMachines(const std::vector<FlashEntry> &entries, size_t index) {
  std::vector<uint16_t> machines;
  ForOwnFiles(entries, index, [&](const FlashEntry &e) {
    ImageFacts facts;
    // The order of the tests matters: `facts` must be filled before its machine is compared.
    if (e.What == FlashEntry::Kind::Section &&
        ReadImageFacts(std::span<const uint8_t>(e.Bytes).subspan(e.Section.HeaderSize),
                       e.Section.Type, facts) &&
        std::find(machines.begin(), machines.end(), facts.Machine) == machines.end()) {
      machines.push_back(facts.Machine);
    }
  });
  return machines;
}

std::vector<Guid> AprioriEntries(const FlashEntry &file) {
  std::vector<Guid> list;
  if (file.Bytes.size() < file.File.HeaderSize) {
    return list;
  }
  const auto data = std::span<const uint8_t>(file.Bytes).subspan(file.File.HeaderSize);
  std::vector<SectionInfo> sections;
  if (!ParseSections(data, sections)) {
    return list;
  }
  for (const SectionInfo &s : sections) {
    // Offsets count from the start of `data`. A 40-byte raw body yields two GUIDs and its last 8
    // bytes are dropped; other section types yield none.
    for (size_t at = s.BodyOffset(); s.Type == kSectionRaw && at + 16 <= s.Offset + s.Size;
         at += 16) {
      list.push_back(Guid::FromBytes(data.subspan(at)));
    }
  }
  return list;
}

size_t AprioriEntryCount(const FlashEntry &file) {
  if (file.Bytes.size() < file.File.HeaderSize) {
    return 0;
  }
  const auto data = std::span<const uint8_t>(file.Bytes).subspan(file.File.HeaderSize);
  std::vector<SectionInfo> sections;
  if (!ParseSections(data, sections)) {
    return 0;
  }
  size_t n = 0;
  for (const SectionInfo &s : sections) {
    // Integer division drops a partial GUID, as AprioriEntries does.
    n += s.Type == kSectionRaw ? s.BodySize() / 16 : 0;
  }
  return n;
}
