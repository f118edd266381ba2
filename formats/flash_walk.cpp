// The one walk of a flash image's tree (volumes, their files, the files' sections, the volumes
// nested in sections, also inside LZMA-compressed data), for the strict reader and for the
// survey of damaged images. Where they differ is only what happens at a fault: the reader
// stops at the first and returns it with where it lies; the survey records it on the entry it
// belongs to and reads on as far as the image can be read. A limit (nesting depth, the
// decoded-data budget) ends every walk: reading on would pass a bound we set.
#include "flash_image.h"
#include "flash_survey.h"

#include "byte_order.h"
#include "flash_limits.h"
#include "format_error.h"

#include <algorithm>
#include <map>
#include <memory>

namespace {

using flash_limits::Budget;
using format_error::Fault;
using format_error::Hex;
using format_error::Within;
using host_result::Failure;
using host_result::Result;
using host_result::Status;

const auto Plus = AddressPlus;
const auto HasSections = FileHoldsSections;

bool IsLzma(const SectionInfo &s) {
  return s.Type == kSectionGuidDefined && s.DefinitionGuid == guids::kLzmaSection;
}

// Sections inside a GUID-defined section that needs no processing can be read as they are.
bool IsPlainGuided(const SectionInfo &s) {
  return s.Type == kSectionGuidDefined && !(s.GuidedAttributes & kGuidedProcessingRequired);
}

// Entries view the walk's buffers instead of copying bytes: a section nested n levels deep
// costs its bytes once, not n times.
class Walker {
public:
  Walker(std::vector<FlashEntry> &out, uint64_t budget, const FaultRecorder &record)
      : out_(out), record_(record) {
    budget_.Limit = budget;
  }

  // The buffer that the spans handed to Volume and Sections lie in.
  std::shared_ptr<const std::vector<uint8_t>> Storage;

  // Reads a volume at the start of `bytes` (which may reach beyond it); gives its length as
  // read (0 when not even its header could be read).
  Result<uint64_t> Volume(std::span<const uint8_t> bytes, size_t offset, bool inFlash,
                          std::optional<uint64_t> address, int depth) {
    if (Status deep = flash_limits::CheckDepth(depth, offset); !deep) {
      return deep.TakeFailure();
    }
    FlashEntry e;
    e.What = FlashEntry::Kind::Volume;
    e.Depth = depth;
    e.InFlash = inFlash;
    e.Offset = offset;
    e.Address = address;
    e.Storage = Storage;
    const size_t index = out_.size();
    if (Status read = flash_limits::ReadVolume(bytes, offset, e.Volume, budget_); !read) {
      if (read.failure().IsLimit() || !record_) {
        return read.TakeFailure();
      }
      if (Result<bool> salvaged = Salvage(bytes, e, index, read.failure()); !salvaged) {
        return salvaged.TakeFailure();
      } else if (!*salvaged) {
        return uint64_t{0};
      }
    }
    const VolumeInfo &info = e.Volume;
    if (Status taken = budget_.Take(sizeof(FlashEntry) * (1 + info.Files.size()) +
                                        sizeof(FileInfo) * info.Files.size(),
                                    info.Describe(), offset);
        !taken) {
      return taken.TakeFailure();
    }
    out_.push_back(std::move(e));
    const VolumeInfo v = out_[index].Volume;
    const Guid parent = v.Name ? *v.Name : v.FileSystem;
    for (const FileInfo &f : v.Files) {
      const size_t fileIndex = out_.size();
      out_.push_back(MakeFileEntry(f, bytes, offset, inFlash, address, depth + 1, parent, Storage));
      if (const auto bad = badFiles_.find(offset + f.Offset); bad != badFiles_.end()) {
        Record(fileIndex, Fault(bad->second, offset + f.Offset));
        badFiles_.erase(bad);
      }
      if (!HasSections(f)) {
        continue;
      }
      std::string ui;
      const auto data = bytes.subspan(f.DataOffset(), f.DataSize());
      if (Status read = Sections(data, offset + f.DataOffset(), inFlash,
                                 Plus(address, f.DataOffset()), depth + 2, &ui, fileIndex);
          !read) {
        return Within("file " + f.Name.ToString() + " in " + v.Describe() + ": ",
                      read.TakeFailure());
      }
      if (Status apriori = CheckAprioriList(f, data); !apriori) {
        Failure fault = apriori.TakeFailure();
        fault.offset = offset + f.Offset;
        if (!record_) {
          fault.message += " in " + v.Describe();
          return fault;
        }
        Record(fileIndex, std::move(fault));
      }
      out_[fileIndex].Ui = ui;
    }
    return v.Length;
  }

private:
  // A volume whose header or files did not check out, as far as it can be read: the header's
  // fields as they are with the length cut to what is there, and its files one by one. False
  // when not even the header can be read (the entry is then listed only when its header
  // fields are there).
  Result<bool> Salvage(std::span<const uint8_t> bytes, FlashEntry &e, size_t index,
                       const Failure &fault) {
    VolumeInfo &v = e.Volume;
    const size_t offset = e.Offset;
    v = VolumeInfo{};
    v.Offset = offset;
    if (bytes.size() < kVolumeHeaderSize + 8) {
      return false;
    }
    v.FileSystem = Guid::FromBytes(bytes.subspan(16));
    v.Length = std::min<uint64_t>(LoadLe64(bytes, 32), bytes.size());
    v.Attributes = LoadLe32(bytes, 44);
    v.HeaderLength = LoadLe16(bytes, 48);
    v.ExtHeaderOffset = LoadLe16(bytes, 52);
    v.Revision = bytes[55];
    v.ErasePolarity = (v.Attributes & kFvbErasePolarity) != 0;
    if (v.HeaderLength < kVolumeHeaderSize + 8 || v.HeaderLength > v.Length) {
      out_.push_back(std::move(e));
      Record(index, fault);
      return false;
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
      Record(index, Fault("volume at " + Hex(offset) + ": header checksum wrong", offset));
    }
    const size_t before = badFiles_.size() + recorded_;
    if (v.HasFileSystem) {
      if (Status walked = WalkFiles(bytes.first(v.Length), v, index); !walked) {
        return walked.TakeFailure();
      }
    }
    if (badFiles_.size() + recorded_ == before && sum == 0) {
      Record(index, fault);
    }
    return true;
  }

  // Files of a volume whose header did not check out, one by one, as far as they can be read.
  Status WalkFiles(std::span<const uint8_t> fv, VolumeInfo &v, size_t index) {
    size_t at = AlignUp(v.HeaderLength, 8);
    while (at + kFileHeaderSize <= fv.size()) {
      const auto header = fv.subspan(at, kFileHeaderSize);
      if (std::all_of(header.begin(), header.end(), [&](uint8_t b) { return b == v.Erased(); })) {
        v.FreeSpaceOffset = at;
        return {};
      }
      if (v.Files.size() >= budget_.FilesLeft()) {
        return budget_.Refusal("the files of the volume at " + Hex(v.Offset), v.Offset);
      }
      FileInfo f;
      std::string err;
      if (!ParseFileHeader(fv, at, v.ErasePolarity, f, err)) {
        // A large file's 64-bit size can be anything: compared with what is left, so that a
        // size near 2^64 cannot wrap the walk back to an earlier offset.
        if (f.Size < f.HeaderSize || f.HeaderSize == 0 || f.Size > fv.size() - at) {
          Record(index, Fault(err + "; the rest of the volume is not read", v.Offset + at));
          return {};
        }
        badFiles_[v.Offset + at] = err;
      }
      v.Files.push_back(f);
      at = AlignUp(at + f.Size, 8);
    }
    return {};
  }

  Status Sections(std::span<const uint8_t> stream, size_t offset, bool inFlash,
                  std::optional<uint64_t> address, int depth, std::string *ui, size_t owner) {
    if (Status deep = flash_limits::CheckDepth(depth, offset); !deep) {
      return deep;
    }
    std::vector<SectionInfo> sections;
    if (Status listed = flash_limits::ListSections(stream, offset, sections, budget_); !listed) {
      return Report(owner, listed.TakeFailure());
    }
    if (Status taken = budget_.Take(sizeof(FlashEntry) * sections.size(),
                                    "sections at " + Hex(offset), offset);
        !taken) {
      return taken;
    }
    for (const SectionInfo &s : sections) {
      const size_t index = out_.size();
      out_.push_back(MakeSectionEntry(s, stream, offset, inFlash, address, depth, Storage));
      const std::span<const uint8_t> body = stream.subspan(s.BodyOffset(), s.BodySize());
      if (s.Type == kSectionUserInterface && ui != nullptr) {
        *ui = SectionText(body);
      } else if (s.Type == kSectionFvImage) {
        if (!LooksLikeVolume(body)) {
          if (Status r = Report(index, Fault("volume at " + Hex(offset + s.BodyOffset()) +
                                                 ": no volume signature in the "
                                                 "firmware-volume-image section",
                                             offset + s.BodyOffset()));
              !r) {
            return r;
          }
          continue;
        }
        // The first volume at the start of the body, then every other one behind it.
        for (size_t at = 0; at == 0 || at < body.size(); at = NextVolumeInSection(body, at)) {
          Result<uint64_t> length = Volume(body.subspan(at), offset + s.BodyOffset() + at, inFlash,
                                           Plus(address, s.BodyOffset() + at), depth + 1);
          if (!length) {
            return length.TakeFailure();
          }
          at += std::max<uint64_t>(8, AlignUp(*length, 8));
        }
      } else if (IsLzma(s)) {
        auto decoded = std::make_shared<std::vector<uint8_t>>();
        if (Status d = flash_limits::Decode(body, budget_, offset + s.Offset, *decoded); !d) {
          if (d.failure().IsLimit()) {
            return d;
          }
          if (Status r = Report(index, d.TakeFailure()); !r) {
            return r;
          }
          continue;
        }
        out_[index].DecodedSize = decoded->size();
        const auto outer = Storage;
        Storage = std::move(decoded);
        Status inner = Sections(*Storage, 0, false, std::nullopt, depth + 1, nullptr, index);
        Storage = outer;
        if (!inner) {
          return Within("inside the LZMA section at " + Hex(offset + s.Offset) + ": ",
                        inner.TakeFailure());
        }
      } else if (IsPlainGuided(s)) {
        if (Status inner = Sections(body, offset + s.BodyOffset(), inFlash,
                                    Plus(address, s.BodyOffset()), depth + 1, ui, index);
            !inner) {
          return inner;
        }
      }
    }
    return {};
  }

  // A fault of the entry at `index`: recorded when the walk goes on past faults; otherwise it
  // ends the walk.
  Status Report(size_t index, Failure fault) {
    if (!record_ || fault.IsLimit()) {
      return fault;
    }
    Record(index, std::move(fault));
    return {};
  }
  void Record(size_t index, Failure fault) {
    ++recorded_;
    record_(index, std::move(fault));
  }

  std::vector<FlashEntry> &out_;
  const FaultRecorder &record_;
  Budget budget_;
  size_t recorded_ = 0;
  // Faults of files of a salvaged volume, by offset, until their entries are made.
  std::map<size_t, std::string> badFiles_;
};

} // namespace

host_result::Status CheckFlashBase(size_t imageSize, std::optional<uint64_t> flashBase) {
  const uint64_t base = flashBase ? *flashBase : (uint64_t{1} << 32) - imageSize;
  if (base > UINT64_MAX - imageSize) {
    return host_result::Fault("flash base " + Hex(base) + " puts the image of " + Hex(imageSize) +
                              " bytes past the end of the address space");
  }
  return {};
}

host_result::Status WalkFlashImage(std::span<const uint8_t> image, std::vector<FlashEntry> &entries,
                                   const FlashReadOptions &options, const FaultRecorder &record) {
  entries.clear();
  if (host_result::Status fits = CheckFlashBase(image.size(), options.FlashBase); !fits) {
    return fits;
  }
  const uint64_t base = options.FlashBase ? *options.FlashBase : (uint64_t{1} << 32) - image.size();
  Walker walker(entries, options.DecodedBudget, record);
  // One copy of the image, shared by the entries that view it.
  walker.Storage = std::make_shared<const std::vector<uint8_t>>(image.begin(), image.end());
  const std::span<const uint8_t> copy(*walker.Storage);
  // The volumes at the top level: every 8-byte boundary that carries the signature, skipping
  // the inside of each volume found.
  for (size_t at = 0; at + kVolumeHeaderSize <= copy.size();) {
    if (!LooksLikeVolume(copy.subspan(at))) {
      at += 8;
      continue;
    }
    Result<uint64_t> length = walker.Volume(copy.subspan(at), at, true, base + at, 0);
    if (!length) {
      entries.clear();
      return length.TakeFailure();
    }
    at += std::max<uint64_t>(8, AlignUp(*length, 8));
  }
  if (entries.empty()) {
    return host_result::Fault("not a flash image: no firmware volume found in " +
                              Hex(image.size()) + " bytes");
  }
  return {};
}

host_result::Status ReadFlashImage(std::span<const uint8_t> image, std::vector<FlashEntry> &entries,
                                   const FlashReadOptions &options) {
  return WalkFlashImage(image, entries, options, {});
}

host_result::Status SurveyFlashImage(std::span<const uint8_t> image, FlashSurvey &survey,
                                     const FlashReadOptions &options) {
  survey = FlashSurvey{};
  return WalkFlashImage(image, survey.Entries, options, [&](size_t entry, Failure fault) {
    survey.Faults[entry].push_back(std::move(fault.message));
  });
}
