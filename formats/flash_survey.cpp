#include "flash_survey.h"

#include "byte_order.h"
#include "format_error.h"
#include "lzma_section.h"
#include "pe_image.h"
#include "te_image.h"

#include <algorithm>
#include <memory>

namespace {

using format_error::Hex;

const auto Plus = AddressPlus;
const auto HasSections = FileHoldsSections;

class Surveyor {
public:
  Surveyor(FlashSurvey &s, uint64_t budget) : s_(s), budget_(budget) {}

  // The buffer that the spans handed to Volume and Sections lie in.
  std::shared_ptr<const std::vector<uint8_t>> Storage;

  void Fault(size_t entry, const std::string &what) {
    s_.Faults[entry].push_back(what);
    ++faults_;
  }
  // What the survey holds so far: decoded bytes and entries, with `pending` files of a volume
  // being walked.
  uint64_t Spent(size_t pending = 0) const {
    return decodedBytes_ + (s_.Entries.size() + pending) * sizeof(FlashEntry) +
           pending * sizeof(FileInfo);
  }
  bool OverBudget(size_t pending = 0) const { return Spent(pending) > budget_; }
  size_t FilesLeft() const {
    return Spent() >= budget_
               ? 0
               : static_cast<size_t>((budget_ - Spent()) / (sizeof(FlashEntry) + sizeof(FileInfo)));
  }
  std::string BudgetFault() const {
    return "the listing takes the decoded data of this image past its budget of " + Hex(budget_) +
           " bytes (--decoded-budget raises it); not read further";
  }

  // Reads a volume at the start of `bytes`; returns its length as read (0 when not even the
  // header can be read).
  uint64_t Volume(std::span<const uint8_t> bytes, size_t offset, bool inFlash,
                  std::optional<uint64_t> address, int depth) {
    FlashEntry e;
    e.What = FlashEntry::Kind::Volume;
    e.Depth = depth;
    e.Storage = Storage;
    e.InFlash = inFlash;
    e.Offset = offset;
    e.Address = address;
    std::string err;
    const bool clean = ParseVolume(bytes, offset, e.Volume, err, FilesLeft());
    const size_t index = s_.Entries.size();
    if (!clean) {
      // The fields as they are, with the length cut to what is there.
      VolumeInfo &v = e.Volume;
      v = VolumeInfo{};
      v.Offset = offset;
      if (bytes.size() < kVolumeHeaderSize + 8) {
        return 0;
      }
      v.FileSystem = Guid::FromBytes(bytes.subspan(16));
      v.Length = std::min<uint64_t>(LoadLe64(bytes, 32), bytes.size());
      v.Attributes = LoadLe32(bytes, 44);
      v.HeaderLength = LoadLe16(bytes, 48);
      v.ExtHeaderOffset = LoadLe16(bytes, 52);
      v.Revision = bytes[55];
      v.ErasePolarity = (v.Attributes & kFvbErasePolarity) != 0;
      if (v.HeaderLength < kVolumeHeaderSize + 8 || v.HeaderLength > v.Length) {
        s_.Entries.push_back(e);
        Fault(index, err);
        return 0;
      }
      if (v.ExtHeaderOffset != 0 && v.ExtHeaderOffset + 20u <= v.Length) {
        v.Name = Guid::FromBytes(bytes.subspan(v.ExtHeaderOffset));
      }
      v.HasFileSystem =
          v.FileSystem == guids::kFfs2FileSystem || v.FileSystem == guids::kFfs3FileSystem;
      v.FreeSpaceOffset = v.Length;
      // The header's own checksum; a fault further in is reported where the walk finds it.
      uint16_t sum = 0;
      for (size_t at = 0; at + 1 < v.HeaderLength; at += 2) {
        sum = static_cast<uint16_t>(sum + LoadLe16(bytes, at));
      }
      if (sum != 0) {
        Fault(index, "volume at " + Hex(offset) + ": header checksum wrong");
      }
      const size_t faultsBefore = badFiles_.size() + faults_;
      if (v.HasFileSystem) {
        WalkFiles(bytes.first(v.Length), v, index);
      }
      if (badFiles_.size() + faults_ == faultsBefore && sum == 0) {
        Fault(index, err);
      }
      s_.Entries.push_back(e);
    } else {
      s_.Entries.push_back(e);
    }
    const VolumeInfo v = s_.Entries[index].Volume;
    const Guid parent = v.Name ? *v.Name : v.FileSystem;
    for (const FileInfo &f : v.Files) {
      const size_t fileIndex = s_.Entries.size();
      s_.Entries.push_back(
          MakeFileEntry(f, bytes, offset, inFlash, address, depth + 1, parent, Storage));
      const auto fault = badFiles_.find(f.Offset + offset);
      if (fault != badFiles_.end()) {
        Fault(fileIndex, fault->second);
        badFiles_.erase(fault);
      }
      if (!HasSections(f)) {
        continue;
      }
      std::string ui;
      const auto data = bytes.subspan(f.DataOffset(), f.DataSize());
      Sections(data, offset + f.DataOffset(), inFlash, Plus(address, f.DataOffset()), depth + 2,
               &ui, fileIndex);
      if (std::string apriori = AprioriListFault(f, data); !apriori.empty()) {
        Fault(fileIndex, apriori);
      }
      s_.Entries[fileIndex].Ui = ui;
    }
    return v.Length;
  }

  // Files of a volume whose header did not check out, one by one, as far as they can be read.
  void WalkFiles(std::span<const uint8_t> fv, VolumeInfo &v, size_t index) {
    size_t at = (size_t{v.HeaderLength} + 7) & ~size_t{7};
    while (at + kFileHeaderSize <= fv.size()) {
      const auto header = fv.subspan(at, kFileHeaderSize);
      if (std::all_of(header.begin(), header.end(), [&](uint8_t b) { return b == v.Erased(); })) {
        v.FreeSpaceOffset = at;
        return;
      }
      if (OverBudget(v.Files.size() + 1)) {
        Fault(index, BudgetFault());
        return;
      }
      FileInfo f;
      std::string err;
      if (!ParseFileHeader(fv, at, v.ErasePolarity, f, err)) {
        // A large file's 64-bit size can be anything: compared with what is left, so that a
        // size near 2^64 cannot wrap the walk back to an earlier offset.
        if (f.Size < f.HeaderSize || f.HeaderSize == 0 || f.Size > fv.size() - at) {
          Fault(index, err + "; the rest of the volume is not read");
          return;
        }
        badFiles_[v.Offset + at] = err;
      }
      v.Files.push_back(f);
      at = (at + f.Size + 7) & ~size_t{7};
    }
  }

  void Sections(std::span<const uint8_t> stream, size_t offset, bool inFlash,
                std::optional<uint64_t> address, int depth, std::string *ui, size_t owner) {
    std::vector<SectionInfo> sections;
    std::string err;
    if (depth > kMaxNestingDepth) {
      Fault(owner,
            "nested deeper than " + std::to_string(kMaxNestingDepth) + " levels; not read further");
      return;
    }
    if (!ParseSections(stream, sections, err)) {
      Fault(owner, err);
      return;
    }
    for (const SectionInfo &s : sections) {
      if (OverBudget()) {
        Fault(owner, BudgetFault());
        return;
      }
      const size_t index = s_.Entries.size();
      s_.Entries.push_back(MakeSectionEntry(s, stream, offset, inFlash, address, depth, Storage));
      const auto body = stream.subspan(s.BodyOffset(), s.BodySize());
      if (s.Type == kSectionUserInterface && ui != nullptr) {
        *ui = SectionText(body);
      } else if (s.Type == kSectionFvImage) {
        if (!LooksLikeVolume(body)) {
          Fault(index, "no volume signature in the firmware-volume-image section");
        } else {
          // Every volume the section holds, as the reader lists them.
          for (size_t at = 0; at == 0 || at < body.size(); at = NextVolumeInSection(body, at)) {
            const uint64_t length = Volume(body.subspan(at), offset + s.BodyOffset() + at, inFlash,
                                           Plus(address, s.BodyOffset() + at), depth + 1);
            at += std::max<uint64_t>(8, (length + 7) & ~uint64_t{7});
          }
        }
      } else if (s.Type == kSectionGuidDefined && s.DefinitionGuid == guids::kLzmaSection) {
        LzmaProperties props;
        uint64_t declared = 0;
        const uint64_t spent = decodedBytes_ + s_.Entries.size() * sizeof(FlashEntry);
        if (ReadLzmaHeader(body, props, declared, err) && declared != UINT64_MAX &&
            (spent > budget_ || declared > budget_ - spent)) {
          Fault(index, "decoded data past the budget of " + Hex(budget_) +
                           " bytes (--decoded-budget raises it); not decompressed");
          continue;
        }
        auto decoded = std::make_shared<std::vector<uint8_t>>();
        if (!LzmaDecompress(body, *decoded, err)) {
          Fault(index, "does not decompress: " + err);
          continue;
        }
        decodedBytes_ += decoded->size();
        s_.Entries[index].DecodedSize = decoded->size();
        const auto outer = Storage;
        Storage = decoded;
        Sections(*decoded, 0, false, std::nullopt, depth + 1, nullptr, index);
        Storage = outer;
      } else if (s.Type == kSectionGuidDefined &&
                 !(s.GuidedAttributes & kGuidedProcessingRequired)) {
        Sections(body, offset + s.BodyOffset(), inFlash, Plus(address, s.BodyOffset()), depth + 1,
                 ui, index);
      }
    }
  }

private:
  FlashSurvey &s_;
  uint64_t budget_;
  uint64_t decodedBytes_ = 0;
  size_t faults_ = 0; // recorded so far (the survey's own count, without a walk of the map)
  std::map<size_t, std::string> badFiles_;
};

} // namespace

size_t FlashSurvey::FaultCount() const {
  size_t n = 0;
  for (const auto &[index, faults] : Faults) {
    n += faults.size();
  }
  return n;
}

bool SurveyFlashImage(std::span<const uint8_t> image, FlashSurvey &survey, std::string &err,
                      const FlashReadOptions &options) {
  survey = FlashSurvey{};
  const uint64_t base = options.FlashBase ? *options.FlashBase : (uint64_t{1} << 32) - image.size();
  Surveyor s(survey, options.DecodedBudget);
  s.Storage = std::make_shared<const std::vector<uint8_t>>(image.begin(), image.end());
  const std::span<const uint8_t> copy(*s.Storage);
  for (size_t at = 0; at + kVolumeHeaderSize <= copy.size();) {
    if (!LooksLikeVolume(copy.subspan(at))) {
      at += 8;
      continue;
    }
    const uint64_t length = s.Volume(copy.subspan(at), at, true, base + at, 0);
    at += std::max<uint64_t>(8, (length + 7) & ~uint64_t{7});
  }
  if (survey.Entries.empty()) {
    return format_error::Fail(err, "not a flash image: no firmware volume found in " +
                                       Hex(image.size()) + " bytes");
  }
  return true;
}

std::optional<uint64_t> InferFlashBase(std::span<const uint8_t> image) {
  // Only the top-level volumes and the images right in their files: nothing is decompressed.
  std::optional<uint64_t> base;
  for (size_t at = 0; at + kVolumeHeaderSize <= image.size();) {
    VolumeInfo v;
    std::string err;
    if (!LooksLikeVolume(image.subspan(at)) || !ParseVolume(image.subspan(at), at, v, err)) {
      at += 8;
      continue;
    }
    const auto runs = VolumeRunAddress(image.subspan(at, v.Length));
    at += (v.Length + 7) & ~uint64_t{7};
    if (!runs) {
      continue;
    }
    const uint64_t candidate = *runs - v.Offset;
    if (base && *base != candidate) {
      return std::nullopt;
    }
    base = candidate;
  }
  return base;
}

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
    while (!open.empty() && entries[open.back()].Depth >= e.Depth) {
      open.pop_back();
    }
    x.Owner[i] = open.empty() ? 0 : open.back();
    if (e.What == FlashEntry::Kind::Volume) {
      x.Position[i] = x.Volumes.size();
      x.Volumes.push_back(i);
      open.push_back(i);
    } else {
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
  return pei && dxe ? "PEI+DXE" : pei ? "PEI" : dxe ? "DXE" : "";
}

std::vector<uint16_t> VolumeMachines(const std::vector<FlashEntry> &entries, size_t index) {
  std::vector<uint16_t> machines;
  ForOwnFiles(entries, index, [&](const FlashEntry &e) {
    ImageFacts facts;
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
  std::string err;
  if (!ParseSections(data, sections, err)) {
    return list;
  }
  for (const SectionInfo &s : sections) {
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
  std::string err;
  if (!ParseSections(data, sections, err)) {
    return 0;
  }
  size_t n = 0;
  for (const SectionInfo &s : sections) {
    n += s.Type == kSectionRaw ? s.BodySize() / 16 : 0;
  }
  return n;
}
