#include "flash_image.h"

#include "format_error.h"
#include "byte_order.h"
#include "image_rebase.h"
#include "lzma_section.h"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

using format_error::Fail;
using format_error::Hex;

std::optional<uint64_t> Plus(std::optional<uint64_t> base, uint64_t offset) {
  if (!base) {
    return std::nullopt;
  }
  return *base + offset;
}

uint64_t DefaultFlashBase(size_t imageSize, const std::optional<uint64_t> &given) {
  return given ? *given : (uint64_t{1} << 32) - imageSize;
}

bool IsLzma(const SectionInfo &s) {
  return s.Type == kSectionGuidDefined && s.DefinitionGuid == guids::kLzmaSection;
}

// Sections inside a GUID-defined section that needs no processing can be read as they are.
bool IsPlainGuided(const SectionInfo &s) {
  return s.Type == kSectionGuidDefined && !(s.GuidedAttributes & kGuidedProcessingRequired);
}

// Files whose data is a section stream.
bool HasSections(const FileInfo &f) {
  return f.Valid() && f.Type != kFileRaw && f.Type != kFilePad;
}

// Offsets of the volumes at the top level of a flash image: every 8-byte boundary that
// carries the signature, skipping the inside of each volume found.
bool FindVolumes(std::span<const uint8_t> image, std::vector<VolumeInfo> &volumes,
                 std::string &err) {
  volumes.clear();
  for (size_t at = 0; at + kVolumeHeaderSize <= image.size();) {
    if (!LooksLikeVolume(image.subspan(at))) {
      at += 8;
      continue;
    }
    VolumeInfo v;
    if (!ParseVolume(image.subspan(at), at, v, err)) {
      return false;
    }
    volumes.push_back(v);
    at += AlignUp(v.Length, 8);
  }
  if (volumes.empty()) {
    return Fail(err,
                "not a flash image: no firmware volume found in " + Hex(image.size()) + " bytes");
  }
  return true;
}

// ---- Reading -----------------------------------------------------------------------------------

class Reader {
public:
  explicit Reader(std::vector<FlashEntry> &out) : out_(out) {}

  bool Volume(std::span<const uint8_t> bytes, size_t offset, bool inFlash,
              std::optional<uint64_t> address, int depth, std::string &err) {
    FlashEntry e;
    e.What = FlashEntry::Kind::Volume;
    e.Depth = depth;
    e.InFlash = inFlash;
    e.Offset = offset;
    e.Address = address;
    if (!ParseVolume(bytes, offset, e.Volume, err)) {
      return false;
    }
    const VolumeInfo v = e.Volume;
    out_.push_back(std::move(e));
    const Guid parent = v.Name ? *v.Name : v.FileSystem;
    for (const FileInfo &f : v.Files) {
      FlashEntry fe;
      fe.What = FlashEntry::Kind::File;
      fe.Depth = depth + 1;
      fe.InFlash = inFlash;
      fe.Offset = offset + f.Offset;
      fe.Address = Plus(address, f.Offset);
      fe.File = f;
      fe.ParentVolume = parent;
      fe.Bytes.assign(bytes.begin() + f.Offset, bytes.begin() + f.Offset + f.Size);
      const size_t index = out_.size();
      out_.push_back(std::move(fe));
      if (!HasSections(f)) {
        continue;
      }
      std::string ui;
      if (!Sections(bytes.subspan(f.DataOffset(), f.DataSize()), offset + f.DataOffset(), inFlash,
                    Plus(address, f.DataOffset()), depth + 2, &ui, err)) {
        err = "file " + f.Name.ToString() + " in " + v.Describe() + ": " + err;
        return false;
      }
      out_[index].Ui = ui;
    }
    return true;
  }

  bool Sections(std::span<const uint8_t> stream, size_t offset, bool inFlash,
                std::optional<uint64_t> address, int depth, std::string *ui, std::string &err) {
    std::vector<SectionInfo> sections;
    if (!ParseSections(stream, sections, err)) {
      return false;
    }
    for (const SectionInfo &s : sections) {
      FlashEntry e;
      e.What = FlashEntry::Kind::Section;
      e.Depth = depth;
      e.InFlash = inFlash;
      e.Offset = offset + s.Offset;
      e.Address = Plus(address, s.Offset);
      e.Section = s;
      e.Bytes.assign(stream.begin() + s.Offset, stream.begin() + s.Offset + s.Size);
      const size_t index = out_.size();
      out_.push_back(std::move(e));
      const std::span<const uint8_t> body = stream.subspan(s.BodyOffset(), s.BodySize());
      if (s.Type == kSectionUserInterface && ui != nullptr) {
        *ui = SectionText(body);
      } else if (s.Type == kSectionFvImage) {
        if (!Volume(body, offset + s.BodyOffset(), inFlash, Plus(address, s.BodyOffset()),
                    depth + 1, err)) {
          return false;
        }
      } else if (IsLzma(s)) {
        std::vector<uint8_t> decoded;
        if (!LzmaDecompress(body, decoded, err)) {
          err = "LZMA section at " + Hex(offset + s.Offset) + ": " + err;
          return false;
        }
        out_[index].DecodedSize = decoded.size();
        if (!Sections(decoded, 0, false, std::nullopt, depth + 1, nullptr, err)) {
          err = "inside the LZMA section at " + Hex(offset + s.Offset) + ": " + err;
          return false;
        }
      } else if (IsPlainGuided(s)) {
        if (!Sections(body, offset + s.BodyOffset(), inFlash, Plus(address, s.BodyOffset()),
                      depth + 1, ui, err)) {
          return false;
        }
      }
    }
    return true;
  }

private:
  std::vector<FlashEntry> &out_;
};

// ---- Editing -----------------------------------------------------------------------------------

// Finds the target volume anywhere in the tree and lets `Apply` change it (same length);
// every enclosing section, file and checksum is then rebuilt on the way out.
struct Editor {
  Guid Target;
  // When set, the volume is chosen by its position among all volumes in the order the reader
  // lists them (depth first), instead of by name.
  std::optional<size_t> TargetIndex;
  size_t Seen = 0;
  // The target volume may change its length (only where nothing behind it moves).
  bool AllowResize = false;
  std::function<bool(std::vector<uint8_t> &fv, const VolumeInfo &info,
                     std::optional<uint64_t> address, bool compressed, std::string &err)>
      Apply;
  bool Found = false;
  bool Compressed = false;
  size_t CompressedBefore = 0, CompressedAfter = 0, DecodedSize = 0;

  bool EditVolume(std::vector<uint8_t> &fv, size_t offset, std::optional<uint64_t> address,
                  bool &changed, std::string &err) {
    VolumeInfo v;
    if (!ParseVolume(fv, offset, v, err)) {
      return false;
    }
    const size_t index = Seen++;
    if (TargetIndex ? *TargetIndex == index : (v.Name && *v.Name == Target)) {
      Found = true;
      if (!Apply(fv, v, address, Compressed, err)) {
        return false;
      }
      changed = true;
      return true;
    }
    for (size_t i = 0; i < v.Files.size(); ++i) {
      const FileInfo &f = v.Files[i];
      if (!HasSections(f)) {
        continue;
      }
      std::vector<uint8_t> data(fv.begin() + f.DataOffset(), fv.begin() + f.Offset + f.Size);
      bool inner = false;
      if (!EditStream(data, Plus(address, f.DataOffset()), inner, err)) {
        err = "file " + f.Name.ToString() + " in " + v.Describe() + ": " + err;
        return false;
      }
      if (Found && !inner) {
        return true;
      }
      if (!inner) {
        continue;
      }
      changed = true;
      return PutFileBack(fv, v, i, data, err);
    }
    return true;
  }

  // Rewrites file i with new data at its place. It may grow into the pad files and free
  // space behind it; the next real file stays where it is.
  static bool PutFileBack(std::vector<uint8_t> &fv, const VolumeInfo &v, size_t i,
                          const std::vector<uint8_t> &data, std::string &err) {
    const FileInfo &f = v.Files[i];
    size_t limit = v.Length;
    bool nextIsFile = false;
    for (size_t j = i + 1; j < v.Files.size(); ++j) {
      if (v.Files[j].Type != kFilePad) {
        limit = v.Files[j].Offset;
        nextIsFile = true;
        break;
      }
    }
    FileRecipe recipe;
    recipe.Name = f.Name;
    recipe.Type = f.Type;
    recipe.Alignment = f.Alignment();
    recipe.DataChecksum = (f.Attributes & kFfsAttribChecksum) != 0;
    recipe.Fixed = (f.Attributes & kFfsAttribFixed) != 0;
    std::vector<uint8_t> file;
    if (!MakeFile(recipe, data, v.ErasePolarity, file, err)) {
      return false;
    }
    const size_t end = AlignUp(f.Offset + file.size(), 8);
    if (end > limit) {
      return Fail(err, "file " + f.Name.ToString() + " grows to " + Hex(file.size()) +
                           " bytes and no longer fits in " + v.Describe() + " (" +
                           Hex(limit - f.Offset) + " bytes available at its place)");
    }
    const size_t gap = limit - end;
    if (nextIsFile && gap != 0 && gap < kFileHeaderSize) {
      return Fail(err, "file " + f.Name.ToString() + " would leave a gap of " + Hex(gap) +
                           " bytes, too small for a pad file, before the next file");
    }
    std::fill(fv.begin() + f.Offset, fv.begin() + limit, v.Erased());
    std::copy(file.begin(), file.end(), fv.begin() + f.Offset);
    if (nextIsFile && gap != 0) {
      const std::vector<uint8_t> pad = MakePadFile(gap, v.ErasePolarity);
      std::copy(pad.begin(), pad.end(), fv.begin() + end);
    }
    return true;
  }

  bool EditStream(std::vector<uint8_t> &stream, std::optional<uint64_t> address, bool &changed,
                  std::string &err) {
    std::vector<SectionInfo> sections;
    if (!ParseSections(stream, sections, err)) {
      return false;
    }
    for (size_t i = 0; i < sections.size(); ++i) {
      const SectionInfo &s = sections[i];
      std::vector<uint8_t> body(stream.begin() + s.BodyOffset(),
                                stream.begin() + s.Offset + s.Size);
      bool inner = false;
      std::vector<uint8_t> replacement;
      if (s.Type == kSectionFvImage) {
        if (!EditVolume(body, 0, Plus(address, s.BodyOffset()), inner, err)) {
          return false;
        }
        if (inner && body.size() == s.BodySize()) {
          // A volume that keeps its length: the section is rewritten in place.
          std::copy(body.begin(), body.end(), stream.begin() + s.BodyOffset());
          changed = true;
          return true;
        }
        if (inner) {
          if (i + 1 != sections.size()) {
            return Fail(err, "the volume cannot grow: sections behind it in its file would move");
          }
          replacement = MakeSection(kSectionFvImage, body);
        }
      } else if (IsLzma(s)) {
        std::vector<uint8_t> decoded;
        if (!LzmaDecompress(body, decoded, err)) {
          err = "LZMA section at " + Hex(s.Offset) + ": " + err;
          return false;
        }
        const size_t decodedSize = decoded.size();
        const bool outer = Compressed;
        Compressed = true;
        if (!EditStream(decoded, std::nullopt, inner, err)) {
          return false;
        }
        Compressed = outer;
        if (inner) {
          if (decoded.size() != decodedSize && !AllowResize) {
            return Fail(err, "decompressed payload changed size from " + Hex(decodedSize) + " to " +
                                 Hex(decoded.size()) +
                                 "; the firmware copies it as a "
                                 "fixed amount");
          }
          LzmaProperties props;
          uint64_t ignored = 0;
          ReadLzmaHeader(body, props, ignored, err);
          std::vector<uint8_t> packed;
          if (!LzmaCompress(decoded, props, packed, err)) {
            return false;
          }
          CompressedBefore = body.size();
          CompressedAfter = packed.size();
          DecodedSize = decoded.size();
          replacement = MakeGuidedSection(s.DefinitionGuid, s.GuidedAttributes, packed);
        }
      } else if (IsPlainGuided(s)) {
        if (!EditStream(body, Plus(address, s.BodyOffset()), inner, err)) {
          return false;
        }
        if (inner) {
          replacement = MakeGuidedSection(s.DefinitionGuid, s.GuidedAttributes, body);
        }
      }
      if (inner) {
        // Sections behind the rebuilt one follow it, 4-byte aligned.
        std::vector<uint8_t> rebuilt(stream.begin(), stream.begin() + s.Offset);
        AppendSection(rebuilt, replacement);
        for (size_t j = i + 1; j < sections.size(); ++j) {
          const SectionInfo &n = sections[j];
          AppendSection(rebuilt, std::span<const uint8_t>(stream).subspan(n.Offset, n.Size));
        }
        stream = std::move(rebuilt);
        changed = true;
        return true;
      }
      if (Found) {
        return true;
      }
    }
    return true;
  }

  bool EditImage(std::vector<uint8_t> &image, std::optional<uint64_t> flashBase, std::string &err) {
    std::vector<VolumeInfo> volumes;
    if (!FindVolumes(image, volumes, err)) {
      return false;
    }
    const uint64_t base = DefaultFlashBase(image.size(), flashBase);
    for (const VolumeInfo &top : volumes) {
      std::vector<uint8_t> fv(image.begin() + top.Offset, image.begin() + top.Offset + top.Length);
      bool changed = false;
      if (!EditVolume(fv, top.Offset, base + top.Offset, changed, err)) {
        return false;
      }
      if (changed && fv.size() != top.Length) {
        return Fail(err, top.Describe() + " lies in flash and cannot change its length");
      }
      if (changed) {
        std::copy(fv.begin(), fv.end(), image.begin() + top.Offset);
      }
      if (Found) {
        return true;
      }
    }
    if (TargetIndex) {
      return Fail(err, "no volume #" + std::to_string(*TargetIndex) + " in the image");
    }
    return Fail(err, "no volume named " + Target.ToString() + " in the image");
  }
};

// The address a volume was built for, from the images already in it that execute in place:
// every such PE32/TE image at the top level of a file must say the same.
std::optional<uint64_t> InferVolumeAddress(std::span<const uint8_t> fv, const VolumeInfo &v) {
  std::optional<uint64_t> agreed;
  for (const FileInfo &f : v.Files) {
    if (!HasSections(f) || !ExecutesInPlace(f.Type)) {
      continue;
    }
    std::vector<SectionInfo> sections;
    std::string err;
    const auto data = fv.subspan(f.DataOffset(), f.DataSize());
    if (!ParseSections(data, sections, err)) {
      return std::nullopt;
    }
    for (const SectionInfo &s : sections) {
      uint64_t linked = 0;
      if ((s.Type == kSectionPe32 || s.Type == kSectionTe) &&
          ImageLinkedAddress(data.subspan(s.BodyOffset(), s.BodySize()), s.Type, linked)) {
        const uint64_t candidate = linked - (f.DataOffset() + s.BodyOffset());
        if (agreed && *agreed != candidate) {
          return std::nullopt;
        }
        agreed = candidate;
      }
    }
  }
  return agreed;
}

// Every fault anywhere in the image is reported before anything is changed.
bool CheckWhole(std::span<const uint8_t> image, std::optional<uint64_t> flashBase,
                std::string &err) {
  std::vector<FlashEntry> entries;
  FlashReadOptions options;
  options.FlashBase = flashBase;
  return ReadFlashImage(image, entries, err, options);
}

// The edited image must read back cleanly.
bool CheckResult(std::span<const uint8_t> image, std::optional<uint64_t> flashBase,
                 std::string &err) {
  if (!CheckWhole(image, flashBase, err)) {
    err = "internal: the edited image does not read back: " + err;
    return false;
  }
  return true;
}

bool IsPeiType(uint8_t type) {
  return type == kFilePeim || type == kFilePeiCore || type == kFileCombinedPeimDriver;
}

// Adds `names` to the volume's a-priori file: the old file is marked deleted (a state bit,
// as a flash update would) and the extended list appended as a new file, so that no file
// moves.
bool ExtendApriori(std::vector<uint8_t> &fv, size_t offset, const std::vector<Guid> &names,
                   const std::vector<uint8_t> &types, std::string &err) {
  VolumeInfo v;
  if (!ParseVolume(fv, offset, v, err)) {
    return false;
  }
  const FileInfo *old = nullptr;
  for (const FileInfo &f : v.Files) {
    if (f.Valid() && (f.Name == guids::kPeiAprioriFile || f.Name == guids::kDxeAprioriFile)) {
      old = &f;
    }
  }
  std::vector<uint8_t> list;
  FileRecipe recipe;
  recipe.Type = kFileFreeform;
  recipe.Name = IsPeiType(types.front()) ? guids::kPeiAprioriFile : guids::kDxeAprioriFile;
  if (old != nullptr) {
    recipe.Name = old->Name;
    recipe.DataChecksum = (old->Attributes & kFfsAttribChecksum) != 0;
    std::vector<SectionInfo> sections;
    const auto data = std::span<const uint8_t>(fv).subspan(old->DataOffset(), old->DataSize());
    if (!ParseSections(data, sections, err)) {
      return false;
    }
    for (const SectionInfo &s : sections) {
      if (s.Type == kSectionRaw) {
        list.insert(list.end(), data.begin() + s.BodyOffset(), data.begin() + s.Offset + s.Size);
      }
    }
  }
  // Only files that the list's dispatcher starts belong on it.
  const bool pei = recipe.Name == guids::kPeiAprioriFile;
  bool any = false;
  for (size_t n = 0; n < names.size(); ++n) {
    const uint8_t t = types[n];
    const bool fits =
        pei ? IsPeiType(t)
            : (t == kFileDriver || t == kFileCombinedPeimDriver || t == kFileCombinedSmmDxe);
    if (!fits) {
      continue;
    }
    any = true;
    const Guid &g = names[n];
    bool present = false;
    for (size_t at = 0; at + 16 <= list.size(); at += 16) {
      present = present || Guid::FromBytes(std::span<const uint8_t>(list).subspan(at)) == g;
    }
    if (!present) {
      list.insert(list.end(), g.Bytes.begin(), g.Bytes.end());
    }
  }
  if (!any) {
    return Fail(err, std::string("none of the files is of a type that the ") +
                         (pei ? "PEI" : "DXE") + " a-priori list of " + v.Describe() + " starts");
  }
  const std::vector<uint8_t> data = MakeSection(kSectionRaw, list);
  if (old != nullptr) {
    // Rewritten at its place when the longer list fits before the next file.
    const size_t index = static_cast<size_t>(old - v.Files.data());
    std::vector<uint8_t> attempt = fv;
    std::string ignored;
    if (Editor::PutFileBack(attempt, v, index, data, ignored)) {
      fv = std::move(attempt);
      return true;
    }
  }
  std::vector<uint8_t> file;
  if (!MakeFile(recipe, data, v.ErasePolarity, file, err)) {
    return false;
  }
  size_t at = 0;
  if (!AppendFileToVolume(fv, v, file, at, err)) {
    return false;
  }
  if (old != nullptr) {
    // Otherwise the old list becomes a pad file of the same size and the new one is appended.
    const std::vector<uint8_t> pad = MakePadFile(old->Size, v.ErasePolarity);
    std::copy(pad.begin(), pad.end(), fv.begin() + old->Offset);
  }
  return true;
}

// The address of the file header that the images of a file executing in place were linked
// for (every PE32/TE section at the top level of its data must agree); none for other files.
std::optional<uint64_t> XipFileLinkedAddress(std::span<const uint8_t> file) {
  FileInfo f;
  std::string err;
  if (file.size() < kFileHeaderSize || !ParseFileHeader(file, 0, true, f, err) ||
      !ExecutesInPlace(f.Type)) {
    return std::nullopt;
  }
  std::vector<SectionInfo> sections;
  const auto data = file.subspan(f.DataOffset(), f.DataSize());
  if (!ParseSections(data, sections, err)) {
    return std::nullopt;
  }
  for (const SectionInfo &s : sections) {
    uint64_t linked = 0;
    if ((s.Type == kSectionPe32 || s.Type == kSectionTe) &&
        ImageLinkedAddress(data.subspan(s.BodyOffset(), s.BodySize()), s.Type, linked)) {
      return linked - (f.DataOffset() + s.BodyOffset());
    }
  }
  return std::nullopt;
}

// Makes a volume longer by at least `extra` bytes, in whole blocks of its last block-map
// entry: erased space behind its files, length, block map and header checksum updated.
bool GrowVolume(std::vector<uint8_t> &fv, size_t extra, std::string &err) {
  VolumeInfo v;
  if (!ParseVolume(fv, 0, v, err)) {
    return false;
  }
  if (v.BlockMap.empty() || v.BlockMap.back().second == 0) {
    return Fail(err, v.Describe() + " has no block map to grow by");
  }
  const uint32_t block = v.BlockMap.back().second;
  const size_t blocks = (extra + block - 1) / block;
  const size_t entry = kVolumeHeaderSize + 8 * (v.BlockMap.size() - 1);
  const uint64_t count = uint64_t{v.BlockMap.back().first} + blocks;
  if (count > UINT32_MAX) {
    return Fail(err, v.Describe() + " cannot grow by " + Hex(extra) + " bytes");
  }
  const uint64_t length = v.Length + uint64_t{blocks} * block;
  fv.resize(length, v.Erased());
  for (int i = 0; i < 8; ++i) {
    fv[32 + i] = static_cast<uint8_t>(length >> (8 * i));
  }
  for (int i = 0; i < 4; ++i) {
    fv[entry + i] = static_cast<uint8_t>(count >> (8 * i));
  }
  RefreshVolumeChecksum(fv);
  return ParseVolume(fv, 0, v, err);
}

} // namespace

std::optional<uint64_t> VolumeRunAddress(std::span<const uint8_t> fv) {
  VolumeInfo v;
  std::string err;
  if (!ParseVolume(fv, 0, v, err)) {
    return std::nullopt;
  }
  return InferVolumeAddress(fv, v);
}

std::optional<uint64_t> FileLinkedAddress(std::span<const uint8_t> file) {
  return XipFileLinkedAddress(file);
}

bool EditFlashVolume(std::vector<uint8_t> &image, const VolumeEdit &edit, VolumeEditReport &report,
                     std::string &err) {
  report = VolumeEditReport{};
  Editor editor;
  editor.TargetIndex = edit.VolumeIndex;
  editor.Apply = [&](std::vector<uint8_t> &fv, const VolumeInfo &info,
                     std::optional<uint64_t> address, bool compressed, std::string &e) {
    report.Compressed = compressed;
    std::optional<uint64_t> runs = address;
    if (compressed || !address) {
      runs = InferVolumeAddress(fv, info);
    }
    return edit.Apply(fv, info, runs, e);
  };
  std::vector<uint8_t> work = image;
  if (!CheckWhole(work, edit.FlashBase, err) || !editor.EditImage(work, edit.FlashBase, err) ||
      !CheckResult(work, edit.FlashBase, err)) {
    return false;
  }
  report.CompressedBefore = editor.CompressedBefore;
  report.CompressedAfter = editor.CompressedAfter;
  image = std::move(work);
  return true;
}

bool ReadFlashImage(std::span<const uint8_t> image, std::vector<FlashEntry> &entries,
                    std::string &err, const FlashReadOptions &options) {
  entries.clear();
  std::vector<VolumeInfo> volumes;
  if (!FindVolumes(image, volumes, err)) {
    return false;
  }
  const uint64_t base = DefaultFlashBase(image.size(), options.FlashBase);
  Reader reader(entries);
  for (const VolumeInfo &v : volumes) {
    if (!reader.Volume(image.subspan(v.Offset, v.Length), v.Offset, true, base + v.Offset, 0,
                       err)) {
      return false;
    }
  }
  return true;
}

bool InsertFiles(std::vector<uint8_t> &image, const InsertRequest &request, InsertReport &report,
                 std::string &err) {
  report = InsertReport{};
  for (const std::vector<uint8_t> &f : request.Files) {
    FileInfo info;
    if (!ParseFileHeader(f, 0, true, info, err) || info.Size != f.size()) {
      return Fail(err, "input file: " + (err.empty() ? "size differs from its header" : err));
    }
  }
  Editor editor;
  editor.Target = request.Volume;
  editor.TargetIndex = request.VolumeIndex;
  editor.AllowResize = request.Grow;
  editor.Apply = [&](std::vector<uint8_t> &fv, const VolumeInfo &info,
                     std::optional<uint64_t> address, bool compressed, std::string &e) {
    report.Compressed = compressed;
    // Where the volume runs: given, or its flash address when it lies in flash, or else the
    // address its own images that execute in place were linked for.
    std::optional<uint64_t> base;
    if (request.Rebase.How == RebaseChoice::Mode::Address) {
      base = request.Rebase.VolumeAddress;
    } else if (!compressed && address) {
      base = *address;
    } else {
      base = InferVolumeAddress(fv, info);
    }
    const bool rebase = request.Rebase.How != RebaseChoice::Mode::None;
    if (rebase) {
      report.RebasedTo = base;
    }
    if (request.Grow) {
      size_t needed = 0;
      for (const std::vector<uint8_t> &file : request.Files) {
        needed += AlignUp(file.size(), 8) + kLargeFileHeaderSize +
                  FileAlignmentFromAttributes(file[19]);
      }
      if (info.Length - info.FreeSpaceOffset < needed) {
        const size_t before = fv.size();
        if (!GrowVolume(fv, needed - (info.Length - info.FreeSpaceOffset), e)) {
          return false;
        }
        report.GrownFrom = before;
        report.GrownTo = fv.size();
      }
    }
    std::vector<Guid> names;
    std::vector<uint8_t> types;
    VolumeInfo current;
    if (!ParseVolume(fv, info.Offset, current, e)) {
      return false;
    }
    for (std::vector<uint8_t> file : request.Files) {
      for (const FileInfo &existing : current.Files) {
        if (existing.Valid() && existing.Type != kFilePad &&
            existing.Name == Guid::FromBytes(file)) {
          return Fail(e, "file " + existing.Name.ToString() + " is already in " + info.Describe());
        }
      }
      const bool erasePolarity = current.ErasePolarity;
      const uint32_t alignment = FitFileAlignment(file, current);
      size_t at = 0;
      {
        // Whether it fits is known before any rebasing.
        std::vector<uint8_t> scratch = fv;
        if (!AppendFileToVolume(scratch, current, file, at, e, nullptr, nullptr, alignment)) {
          return false;
        }
      }
      const std::optional<uint64_t> linked = XipFileLinkedAddress(file);
      const size_t headerSize =
          (file[19] & kFfsAttribLargeFile) ? kLargeFileHeaderSize : kFileHeaderSize;
      const Placement p = PlaceFile(current.FreeSpaceOffset, headerSize, alignment);
      const std::string name = "file " + Guid::FromBytes(file).ToString();
      if (linked && !base) {
        // An image that runs where it lies must be linked for that place; nothing tells
        // where this volume runs.
        return Fail(e, name + ": executes in place, and the address where " + current.Describe() +
                           " runs cannot be determined (no image in it says so); give it with "
                           "--rebase ADDR");
      }
      if (linked && rebase) {
        if (!RebaseFileImages(file, *base + p.HeaderOffset, erasePolarity, e)) {
          e = name + ": " + e;
          return false;
        }
      } else if (linked && *linked != *base + p.HeaderOffset) {
        return Fail(e, name + ": executes in place and is linked for " + Hex(*linked) +
                           ", but would lie at " + Hex(*base + p.HeaderOffset) + " in " +
                           current.Describe() + "; let it be rebased (--rebase auto or ADDR)");
      }
      if (!AppendFileToVolume(fv, current, file, at, e, nullptr, nullptr, alignment)) {
        return false;
      }
      report.FileOffsets.push_back(at);
      names.push_back(Guid::FromBytes(file));
      types.push_back(file[18]);
      if (!ParseVolume(fv, info.Offset, current, e)) {
        return false;
      }
    }
    if (request.Apriori) {
      return ExtendApriori(fv, info.Offset, names, types, e);
    }
    return true;
  };
  std::vector<uint8_t> work = image;
  if (!CheckWhole(work, request.FlashBase, err) ||
      !editor.EditImage(work, request.FlashBase, err) ||
      !CheckResult(work, request.FlashBase, err)) {
    return false;
  }
  report.CompressedBefore = editor.CompressedBefore;
  report.CompressedAfter = editor.CompressedAfter;
  report.DecodedSize = editor.DecodedSize;
  image = std::move(work);
  return true;
}

namespace {

struct OffPage {
  uint64_t VolumeAddress; // of the enclosing volume
  size_t Lead;            // bytes from the file data to the new volume
};

bool NotOnPage(size_t dataOffset, void *context) {
  const OffPage *o = static_cast<OffPage *>(context);
  return (o->VolumeAddress + dataOffset + o->Lead) % 4096 != 0;
}

} // namespace

bool AddVolume(std::vector<uint8_t> &image, const AddVolumeRequest &request,
               AddVolumeReport &report, std::string &err) {
  report = AddVolumeReport{};
  std::vector<VolumeInfo> volumes;
  if (!CheckWhole(image, request.FlashBase, err) || !FindVolumes(image, volumes, err)) {
    return false;
  }
  // A first build gives the size and the alignment of the new volume.
  VolumeRecipe recipe = request.Volume;
  recipe.Base.reset();
  std::vector<uint8_t> probe;
  if (!BuildVolume(recipe, request.Files, probe, err)) {
    return false;
  }
  VolumeInfo built;
  if (!ParseVolume(probe, 0, built, err)) {
    return false;
  }
  const uint32_t alignment = built.Alignment();
  if (alignment >= 4096) {
    return Fail(err, "the new volume needs " + Hex(alignment) +
                         "-byte alignment; on a 4 KiB boundary the SEC phase would take it for "
                         "its main volume");
  }
  Guid into;
  if (request.Into) {
    into = *request.Into;
  } else if (request.IntoIndex) {
  } else {
    size_t best = 0;
    for (const VolumeInfo &v : volumes) {
      if (v.HasFileSystem && v.Name && v.Length - v.FreeSpaceOffset > best) {
        best = v.Length - v.FreeSpaceOffset;
        into = *v.Name;
      }
    }
    if (best == 0) {
      return Fail(err, "no volume in flash with free space and a name to add a volume to");
    }
  }
  // File data: a raw section that brings the volume onto its alignment, then the volume's
  // section.
  const size_t lead = std::max<size_t>(alignment, 8);
  Editor editor;
  editor.Target = into;
  editor.TargetIndex = request.IntoIndex;
  editor.Apply = [&](std::vector<uint8_t> &fv, const VolumeInfo &info,
                     std::optional<uint64_t> address, bool compressed, std::string &e) {
    if (compressed || !address) {
      return Fail(e, info.Describe() + " is not memory-mapped flash (it sits inside compressed "
                                       "data): a volume there cannot execute in place");
    }
    FileRecipe fileRecipe;
    fileRecipe.Name = request.FileName;
    fileRecipe.Type = kFileFvImage;
    // The nested volume is placed on its alignment by the offset chosen here; the file's
    // attribute promises no more than the enclosing volume's alignment can keep.
    fileRecipe.Alignment = std::min<uint32_t>(static_cast<uint32_t>(lead), info.Alignment());
    std::vector<uint8_t> data = MakeSection(kSectionRaw, std::vector<uint8_t>(lead - 8, 0));
    AppendSection(data, MakeSection(kSectionFvImage, probe));
    std::vector<uint8_t> file;
    if (!MakeFile(fileRecipe, data, info.ErasePolarity, file, e)) {
      return false;
    }
    OffPage off{*address, lead};
    const size_t headerSize =
        (file[19] & kFfsAttribLargeFile) ? kLargeFileHeaderSize : kFileHeaderSize;
    const Placement p =
        PlaceFile(info.FreeSpaceOffset, headerSize, static_cast<uint32_t>(lead), NotOnPage, &off);
    const uint64_t volumeAddress = *address + p.HeaderOffset + headerSize + lead;
    VolumeRecipe rebased = request.Volume;
    rebased.Base = volumeAddress;
    std::vector<uint8_t> volume;
    if (!BuildVolume(rebased, request.Files, volume, e)) {
      return false;
    }
    data = MakeSection(kSectionRaw, std::vector<uint8_t>(lead - 8, 0));
    AppendSection(data, MakeSection(kSectionFvImage, volume));
    if (!MakeFile(fileRecipe, data, info.ErasePolarity, file, e)) {
      return false;
    }
    size_t at = 0;
    if (!AppendFileToVolume(fv, info, file, at, e, NotOnPage, &off, static_cast<uint32_t>(lead))) {
      return false;
    }
    if (at != p.HeaderOffset) {
      return Fail(e, "internal: volume placed at another offset than planned");
    }
    report.VolumeAddress = volumeAddress;
    report.VolumeLength = volume.size();
    report.FileOffset = at;
    return true;
  };
  std::vector<uint8_t> work = image;
  if (!editor.EditImage(work, request.FlashBase, err) ||
      !CheckResult(work, request.FlashBase, err)) {
    return false;
  }
  image = std::move(work);
  return true;
}
