#include "flash_image.h"

#include "flash_limits.h"
#include "format_error.h"
#include "byte_order.h"
#include "image_rebase.h"
#include "lzma_section.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <tuple>

namespace {

using format_error::Fail;
using format_error::Hex;

const auto Plus = AddressPlus;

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

const auto HasSections = FileHoldsSections;

} // namespace

size_t NextVolumeInSection(std::span<const uint8_t> body, size_t from) {
  for (size_t at = AlignUp(from, 8); at < body.size() && body.size() - at >= kVolumeHeaderSize;
       at += 8) {
    if (LooksLikeVolume(body.subspan(at))) {
      return at;
    }
  }
  return body.size();
}

namespace {

using flash_limits::Budget;

// Offsets of the volumes at the top level of a flash image: every 8-byte boundary that
// carries the signature, skipping the inside of each volume found.
bool FindVolumes(std::span<const uint8_t> image, std::vector<VolumeInfo> &volumes,
                 std::string &err);

using format_error::Ok;

bool TooDeep(int depth, size_t offset, std::string &err) {
  if (host_result::Status deep = flash_limits::CheckDepth(depth, offset); !deep) {
    Ok(deep, err);
    return true;
  }
  return false;
}

// ---- Editing -----------------------------------------------------------------------------------

// Finds the target volume anywhere in the tree and lets `Apply` change it (same length); every
// enclosing section, file and checksum is then rebuilt on the way out, each from its original
// header. The editor reads through views: only the levels that change are copied, and the
// decoded data of the LZMA sections on the way are held while below them.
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
  Budget Limits;
  bool Found = false;
  size_t FoundIndex = 0; // position of the target volume in the listing
  bool Compressed = false;
  size_t CompressedBefore = 0, CompressedAfter = 0, DecodedSize = 0;
  std::vector<Guid> Rebuilt; // the files around the target volume, rewritten by the edit

  // `out` receives the new volume (same length) when the target lies in it.
  bool EditVolume(std::span<const uint8_t> fv, size_t offset, std::optional<uint64_t> address,
                  int depth, bool &changed, std::vector<uint8_t> &out, std::string &err) {
    if (TooDeep(depth, offset, err)) {
      return false;
    }
    VolumeInfo v;
    if (!Ok(ParseVolume(fv, offset, v), err)) {
      return false;
    }
    const size_t index = Seen++;
    if (TargetIndex ? *TargetIndex == index : (v.Name && *v.Name == Target)) {
      Found = true;
      FoundIndex = index;
      out.assign(fv.begin(), fv.begin() + v.Length);
      if (!Apply(out, v, address, Compressed, err)) {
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
      bool inner = false;
      std::vector<uint8_t> data;
      if (!EditStream(fv.subspan(f.DataOffset(), f.DataSize()), Plus(address, f.DataOffset()),
                      depth + 2, inner, data, err)) {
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
      Rebuilt.push_back(f.Name);
      out.assign(fv.begin(), fv.begin() + v.Length);
      return PutFileBack(out, v, i, data, err);
    }
    return true;
  }

  // Rewrites file i around new data at its place, its header kept (form, attributes, state).
  // It may grow into the pad files and free space behind it; the next real file stays where
  // it is.
  static bool PutFileBack(std::vector<uint8_t> &fv, const VolumeInfo &v, size_t i,
                          std::span<const uint8_t> data, std::string &err) {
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
    std::vector<uint8_t> file;
    if (!RebuildFile(std::span<const uint8_t>(fv).subspan(f.Offset, f.HeaderSize), f, data, file,
                     err)) {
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
    if (file.size() == f.Size) {
      // Same size: everything behind it stays as it is.
      std::copy(file.begin(), file.end(), fv.begin() + f.Offset);
      return true;
    }
    std::fill(fv.begin() + f.Offset, fv.begin() + limit, v.Erased());
    std::copy(file.begin(), file.end(), fv.begin() + f.Offset);
    if (nextIsFile && gap != 0) {
      const std::vector<uint8_t> pad = MakePadFile(gap, v.ErasePolarity);
      std::copy(pad.begin(), pad.end(), fv.begin() + end);
    }
    return true;
  }

  // The volumes of a firmware-volume-image section, in the order the reader lists them; `out`
  // receives the whole new body (every other volume and byte kept) when the target lies in
  // one of them. A volume that changes its length must be the last one of the body.
  bool EditSectionVolumes(std::span<const uint8_t> body, std::optional<uint64_t> address, int depth,
                          bool &changed, std::vector<uint8_t> &out, std::string &err) {
    for (size_t at = 0; at == 0 || at < body.size(); at = NextVolumeInSection(body, at)) {
      VolumeInfo v;
      if (!Ok(ParseVolume(body.subspan(at), at, v), err)) {
        return false;
      }
      bool inner = false;
      std::vector<uint8_t> volume;
      if (!EditVolume(body.subspan(at), at, Plus(address, at), depth, inner, volume, err)) {
        return false;
      }
      if (inner) {
        const size_t end = at + v.Length;
        if (volume.size() != v.Length && NextVolumeInSection(body, AlignUp(end, 8)) < body.size()) {
          return Fail(err, "the volume cannot grow: another volume behind it in its "
                           "firmware-volume-image section would move");
        }
        out.assign(body.begin(), body.begin() + at);
        out.insert(out.end(), volume.begin(), volume.end());
        out.insert(out.end(), body.begin() + end, body.end());
        changed = true;
        return true;
      }
      if (Found) {
        return true;
      }
      at += AlignUp(v.Length, 8);
    }
    return true;
  }

  // `out` receives the new stream when the target lies in it.
  bool EditStream(std::span<const uint8_t> stream, std::optional<uint64_t> address, int depth,
                  bool &changed, std::vector<uint8_t> &out, std::string &err) {
    if (TooDeep(depth, 0, err)) {
      return false;
    }
    std::vector<SectionInfo> sections;
    if (!Ok(flash_limits::ListSections(stream, 0, sections, Limits), err)) {
      return false;
    }
    for (size_t i = 0; i < sections.size(); ++i) {
      const SectionInfo &s = sections[i];
      const std::span<const uint8_t> whole = stream.subspan(s.Offset, s.Size);
      const std::span<const uint8_t> body = stream.subspan(s.BodyOffset(), s.BodySize());
      bool inner = false;
      std::vector<uint8_t> replacement;
      if (s.Type == kSectionFvImage) {
        std::vector<uint8_t> edited;
        if (!EditSectionVolumes(body, Plus(address, s.BodyOffset()), depth + 1, inner, edited,
                                err)) {
          return false;
        }
        if (inner && edited.size() == s.BodySize()) {
          // Volumes that keep their length: the section is rewritten in place.
          out.assign(stream.begin(), stream.end());
          std::copy(edited.begin(), edited.end(), out.begin() + s.BodyOffset());
          changed = true;
          return true;
        }
        if (inner) {
          if (i + 1 != sections.size()) {
            return Fail(err, "the volume cannot grow: sections behind it in its file would move");
          }
          if (!RebuildSection(whole, s, edited, replacement, err)) {
            return false;
          }
        }
      } else if (IsLzma(s)) {
        std::vector<uint8_t> decoded;
        if (!Ok(flash_limits::Decode(body, Limits, s.Offset, decoded), err)) {
          return false;
        }
        const bool outer = Compressed;
        Compressed = true;
        std::vector<uint8_t> edited;
        if (!EditStream(decoded, std::nullopt, depth + 1, inner, edited, err)) {
          return false;
        }
        Compressed = outer;
        if (inner) {
          if (edited.size() != decoded.size() && !AllowResize) {
            return Fail(err, "decompressed payload changed size from " + Hex(decoded.size()) +
                                 " to " + Hex(edited.size()) +
                                 "; the firmware copies it as a fixed amount");
          }
          LzmaProperties props;
          uint64_t ignored = 0;
          ReadLzmaHeader(body, props, ignored, err);
          std::vector<uint8_t> packed;
          if (!LzmaCompress(edited, props, packed, err)) {
            return false;
          }
          CompressedBefore = body.size();
          CompressedAfter = packed.size();
          DecodedSize = edited.size();
          if (!RebuildSection(whole, s, packed, replacement, err)) {
            return false;
          }
        }
      } else if (IsPlainGuided(s)) {
        std::vector<uint8_t> edited;
        if (!EditStream(body, Plus(address, s.BodyOffset()), depth + 1, inner, edited, err)) {
          return false;
        }
        if (inner && !RebuildSection(whole, s, edited, replacement, err)) {
          return false;
        }
      }
      if (inner) {
        changed = true;
        if (replacement.size() == s.Size) {
          out.assign(stream.begin(), stream.end());
          std::copy(replacement.begin(), replacement.end(), out.begin() + s.Offset);
          return true;
        }
        // Sections behind the rebuilt one follow it, 4-byte aligned.
        out.assign(stream.begin(), stream.begin() + s.Offset);
        AppendSection(out, replacement);
        for (size_t j = i + 1; j < sections.size(); ++j) {
          const SectionInfo &n = sections[j];
          AppendSection(out, stream.subspan(n.Offset, n.Size));
        }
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
      bool changed = false;
      std::vector<uint8_t> fv;
      if (!EditVolume(std::span<const uint8_t>(image).subspan(top.Offset, top.Length), top.Offset,
                      base + top.Offset, 0, changed, fv, err)) {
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
// every such PE32/TE image that lies in flash as it is stored must say the same.
std::optional<uint64_t> InferVolumeAddress(std::span<const uint8_t> fv, const VolumeInfo &v) {
  std::optional<uint64_t> agreed;
  for (const FileInfo &f : v.Files) {
    if (!HasSections(f) || !ExecutesInPlace(f.Type)) {
      continue;
    }
    std::vector<InPlaceImage> images;
    std::string err;
    const auto data = fv.subspan(f.DataOffset(), f.DataSize());
    if (!InPlaceImages(data, images, err)) {
      return std::nullopt;
    }
    for (const InPlaceImage &image : images) {
      uint64_t linked = 0;
      if (ImageLinkedAddress(data.subspan(image.Offset, image.Size), image.Type, linked)) {
        const uint64_t candidate = linked - (f.DataOffset() + image.Offset);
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
bool ReadWhole(std::span<const uint8_t> image, std::optional<uint64_t> flashBase, uint64_t budget,
               std::vector<FlashEntry> &entries, std::string &err) {
  FlashReadOptions options;
  options.FlashBase = flashBase;
  options.DecodedBudget = budget;
  return Ok(ReadFlashImage(image, entries, options), err);
}

uint64_t Fingerprint(std::span<const uint8_t> bytes) {
  uint64_t h = 0xCBF29CE484222325ull; // FNV-1a
  for (uint8_t b : bytes) {
    h = (h ^ b) * 0x100000001B3ull;
  }
  return h;
}

// A file as the check knows it: name, offset in its volume, size and contents.
using FileKey = std::tuple<Guid, size_t, size_t, uint64_t>;

FileKey KeyOf(const FlashEntry &e) {
  return {e.File.Name, e.File.Offset, e.Bytes.size(), Fingerprint(e.Bytes)};
}

// The PE32/TE images that execute in place at a known address: for each, where its first
// byte lies, the address it was linked for, and its contents. Images are the sections right
// inside a file of a type that runs in place.
struct PlacedImage {
  Guid File;
  uint64_t At = 0;
  uint64_t Linked = 0;
  bool HasLinked = false;
  uint64_t Print = 0;
};

std::vector<PlacedImage> PlacedImages(const std::vector<FlashEntry> &entries) {
  std::vector<PlacedImage> out;
  // Entries come in tree order: the container of an entry is the last one a level up. An
  // image runs in place when the sections around it up to its file are stored as they are.
  std::vector<const FlashEntry *> lastAt(kMaxNestingDepth + 2, nullptr);
  for (const FlashEntry &e : entries) {
    const size_t depth = static_cast<size_t>(e.Depth);
    lastAt[depth] = &e;
    if (e.What != FlashEntry::Kind::Section || !e.Address ||
        (e.Section.Type != kSectionPe32 && e.Section.Type != kSectionTe)) {
      continue;
    }
    const FlashEntry *file = nullptr;
    for (size_t up = depth; up-- > 0;) {
      const FlashEntry *c = lastAt[up];
      if (c != nullptr && c->What == FlashEntry::Kind::Section && IsPlainGuided(c->Section)) {
        continue;
      }
      file = c;
      break;
    }
    if (file == nullptr || file->What != FlashEntry::Kind::File ||
        !ExecutesInPlace(file->File.Type)) {
      continue;
    }
    PlacedImage p;
    p.File = file->File.Name;
    const auto body = std::span<const uint8_t>(e.Bytes).subspan(e.Section.HeaderSize);
    p.At = *e.Address + e.Section.HeaderSize;
    p.HasLinked = ImageLinkedAddress(body, e.Section.Type, p.Linked);
    p.Print = Fingerprint(body);
    out.push_back(p);
  }
  return out;
}

// What the check of an edit needs from the image before it: each file (but pad files) by
// name, offset in its volume, size and contents, and where the images that execute in place
// lie. Kept instead of the listing, so that the edit does not hold the old image's decoded data.
struct Snapshot {
  std::vector<std::pair<FileKey, size_t>> Files;  // with the file's offset, for messages
  std::set<std::pair<uint64_t, uint64_t>> Placed; // address and contents of each image
};

bool TakeSnapshot(std::span<const uint8_t> image, std::optional<uint64_t> flashBase,
                  uint64_t budget, Snapshot &snapshot, std::string &err) {
  std::vector<FlashEntry> entries;
  if (!ReadWhole(image, flashBase, budget, entries, err)) {
    return false;
  }
  for (const FlashEntry &e : entries) {
    if (e.What == FlashEntry::Kind::File && e.File.Type != kFilePad) {
      snapshot.Files.push_back({KeyOf(e), e.Offset});
    }
  }
  for (const PlacedImage &p : PlacedImages(entries)) {
    snapshot.Placed.insert({p.At, p.Print});
  }
  return true;
}

// The files an edit wrote, as it wrote them, into the volume at position `Volume` of the
// listing (depth first).
struct WrittenFiles {
  std::optional<size_t> Volume;
  std::vector<std::vector<uint8_t>> Files;
};

// Each written file must read back in its volume (not a nested one) byte for byte, with its
// state valid (the polarity of the volume applied) and not deleted.
bool CheckWritten(const std::vector<FlashEntry> &after, const WrittenFiles &written,
                  std::string &err) {
  if (!written.Volume || written.Files.empty()) {
    return true;
  }
  size_t seen = 0, volume = after.size();
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i].What == FlashEntry::Kind::Volume && seen++ == *written.Volume) {
      volume = i;
      break;
    }
  }
  if (volume == after.size()) {
    return Fail(err, "internal: the edited volume #" + std::to_string(*written.Volume) +
                         " is not in the edited image");
  }
  for (const std::vector<uint8_t> &file : written.Files) {
    bool found = false;
    for (size_t i = volume + 1; i < after.size() && after[i].Depth > after[volume].Depth && !found;
         ++i) {
      const FlashEntry &e = after[i];
      found = e.What == FlashEntry::Kind::File && e.Depth == after[volume].Depth + 1 &&
              e.File.Valid() && !e.File.Deleted() && e.Bytes == file;
    }
    if (!found) {
      return Fail(err, "internal: file " + Guid::FromBytes(file).ToString() +
                           " does not read back as a valid file of the edited volume");
    }
  }
  return true;
}

// The edited image must read back cleanly, keep every file that the edit does not mean to
// change (same name, same offset in its volume, same bytes), hold each file it wrote as a valid
// file, and have every image that executes in place either at the address it was linked for
// or untouched where it was.
bool CheckResult(std::span<const uint8_t> image, const Snapshot &before,
                 const std::vector<Guid> &meantToChange, const std::vector<Guid> &unrebased,
                 std::optional<uint64_t> flashBase, uint64_t budget, std::string &err,
                 const WrittenFiles &written = {}) {
  std::vector<FlashEntry> after;
  if (!ReadWhole(image, flashBase, budget, after, err)) {
    err = "internal: the edited image does not read back: " + err;
    return false;
  }
  if (!CheckWritten(after, written, err)) {
    return false;
  }
  auto listed = [](const std::vector<Guid> &names, const Guid &g) {
    return std::find(names.begin(), names.end(), g) != names.end();
  };
  std::map<FileKey, size_t> present;
  for (const FlashEntry &e : after) {
    if (e.What == FlashEntry::Kind::File && e.File.Type != kFilePad) {
      ++present[KeyOf(e)];
    }
  }
  for (const auto &[key, offset] : before.Files) {
    const Guid &name = std::get<0>(key);
    if (listed(meantToChange, name)) {
      continue;
    }
    auto it = present.find(key);
    if (it == present.end() || it->second == 0) {
      return Fail(err, "internal: the edit would change or move file " + name.ToString() + " at " +
                           Hex(offset) + ", which it does not mean to change");
    }
    --it->second;
  }
  for (const PlacedImage &p : PlacedImages(after)) {
    if ((p.HasLinked && p.Linked == p.At) || before.Placed.count({p.At, p.Print}) != 0 ||
        listed(unrebased, p.File)) {
      continue;
    }
    return Fail(err, "file " + p.File.ToString() + ": its image would execute in place at " +
                         Hex(p.At) + " but is linked for " +
                         (p.HasLinked ? Hex(p.Linked) : std::string("no address")) +
                         "; the edit is refused (give the volume's address with --rebase ADDR)");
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
  if (!Ok(ParseVolume(fv, offset, v), err)) {
    return false;
  }
  // The list of the phase the files belong to (InsertFiles refuses a mix of PEI modules and
  // DXE drivers); files of the combined type go on the list the volume already has.
  const bool anyPei = std::any_of(types.begin(), types.end(),
                                  [](uint8_t t) { return t == kFilePeim || t == kFilePeiCore; });
  const bool anyDxe = std::any_of(types.begin(), types.end(), [](uint8_t t) {
    return t == kFileDriver || t == kFileCombinedSmmDxe;
  });
  const FileInfo *old = nullptr;
  for (const FileInfo &f : v.Files) {
    const bool peiList = f.Name == guids::kPeiAprioriFile;
    if (f.Valid() && !f.Deleted() && (peiList || f.Name == guids::kDxeAprioriFile) &&
        !(anyPei && !peiList) && !(anyDxe && peiList)) {
      old = &f;
    }
  }
  std::vector<uint8_t> list;
  FileRecipe recipe;
  recipe.Type = kFileFreeform;
  recipe.Name = anyPei || (!anyDxe && IsPeiType(types.front())) ? guids::kPeiAprioriFile
                                                                : guids::kDxeAprioriFile;
  if (old != nullptr) {
    recipe.Name = old->Name;
    recipe.DataChecksum = (old->Attributes & kFfsAttribChecksum) != 0;
    std::vector<SectionInfo> sections;
    const auto data = std::span<const uint8_t>(fv).subspan(old->DataOffset(), old->DataSize());
    if (!Ok(ParseSections(data, sections), err)) {
      return false;
    }
    for (const SectionInfo &s : sections) {
      if (s.Type == kSectionRaw) {
        if (s.BodySize() % 16 != 0) {
          return Fail(err, "the a-priori list of " + v.Describe() + " has " +
                               std::to_string(s.BodySize()) +
                               " bytes, not a whole number of GUIDs; it is not extended");
        }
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
// for (the first image that lies in flash as stored); none for other files.
std::optional<uint64_t> XipFileLinkedAddress(std::span<const uint8_t> file) {
  FileInfo f;
  std::string err;
  if (file.size() < kFileHeaderSize || !ParseFileHeader(file, 0, true, f, err) ||
      !ExecutesInPlace(f.Type)) {
    return std::nullopt;
  }
  std::vector<InPlaceImage> images;
  const auto data = file.subspan(f.DataOffset(), f.DataSize());
  if (!InPlaceImages(data, images, err)) {
    return std::nullopt;
  }
  for (const InPlaceImage &image : images) {
    uint64_t linked = 0;
    if (ImageLinkedAddress(data.subspan(image.Offset, image.Size), image.Type, linked)) {
      return linked - (f.DataOffset() + image.Offset);
    }
  }
  return std::nullopt;
}

// Makes a volume longer by at least `extra` bytes, in whole blocks of its last block-map
// entry: erased space behind its files, length, block map and header checksum updated.
bool GrowVolume(std::vector<uint8_t> &fv, size_t extra, std::string &err) {
  VolumeInfo v;
  if (!Ok(ParseVolume(fv, 0, v), err)) {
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
  return Ok(ParseVolume(fv, 0, v), err);
}

bool FindVolumes(std::span<const uint8_t> image, std::vector<VolumeInfo> &volumes,
                 std::string &err) {
  volumes.clear();
  for (size_t at = 0; at + kVolumeHeaderSize <= image.size();) {
    if (!LooksLikeVolume(image.subspan(at))) {
      at += 8;
      continue;
    }
    VolumeInfo v;
    if (!Ok(ParseVolume(image.subspan(at), at, v), err)) {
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

} // namespace

std::optional<uint64_t> VolumeRunAddress(std::span<const uint8_t> fv) {
  VolumeInfo v;
  std::string err;
  if (!Ok(ParseVolume(fv, 0, v), err)) {
    return std::nullopt;
  }
  return InferVolumeAddress(fv, v);
}

std::optional<uint64_t> FileLinkedAddress(std::span<const uint8_t> file) {
  return XipFileLinkedAddress(file);
}

namespace {

bool EditVolume(std::vector<uint8_t> &image, const VolumeEdit &edit, VolumeEditReport &report,
                std::string &err) {
  report = VolumeEditReport{};
  Editor editor;
  editor.TargetIndex = edit.VolumeIndex;
  editor.Limits.Limit = edit.DecodedBudget;
  editor.Apply = [&](std::vector<uint8_t> &fv, const VolumeInfo &info,
                     std::optional<uint64_t> address, bool compressed, std::string &e) {
    report.Compressed = compressed;
    std::optional<uint64_t> runs = address;
    if (compressed || !address) {
      runs = InferVolumeAddress(fv, info);
    }
    return edit.Apply(fv, info, runs, e);
  };
  Snapshot before;
  if (!TakeSnapshot(image, edit.FlashBase, edit.DecodedBudget, before, err)) {
    return false;
  }
  std::vector<uint8_t> work = image;
  if (!editor.EditImage(work, edit.FlashBase, err)) {
    return false;
  }
  std::vector<Guid> meant = editor.Rebuilt;
  meant.insert(meant.end(), edit.Changes.begin(), edit.Changes.end());
  if (!CheckResult(work, before, meant, {}, edit.FlashBase, edit.DecodedBudget, err,
                   {editor.FoundIndex, edit.Written})) {
    return false;
  }
  report.CompressedBefore = editor.CompressedBefore;
  report.CompressedAfter = editor.CompressedAfter;
  image = std::move(work);
  return true;
}

} // namespace

namespace {

bool Insert(std::vector<uint8_t> &image, const InsertRequest &request, InsertReport &report,
            std::string &err) {
  report = InsertReport{};
  std::vector<Guid> unrebased;
  std::string peiModules, dxeDrivers;
  for (const std::vector<uint8_t> &f : request.Files) {
    FileInfo info;
    if (!ParseFileHeader(f, 0, true, info, err) || info.Size != f.size()) {
      return Fail(err, "input file: " + (err.empty() ? "size differs from its header" : err));
    }
    if (info.Type == kFilePeim || info.Type == kFilePeiCore) {
      peiModules += (peiModules.empty() ? "" : ", ") + info.Name.ToString();
    } else if (info.Type == kFileDriver || info.Type == kFileCombinedSmmDxe) {
      dxeDrivers += (dxeDrivers.empty() ? "" : ", ") + info.Name.ToString();
    }
    if (request.Rebase.How == RebaseChoice::Mode::None) {
      unrebased.push_back(info.Name); // left at its link address on request
    }
  }
  if (request.Apriori && !peiModules.empty() && !dxeDrivers.empty()) {
    return Fail(err, "--apriori: PEI modules (" + peiModules + ") and DXE drivers (" + dxeDrivers +
                         ") go on different a-priori lists; insert them in separate "
                         "runs");
  }
  std::vector<std::vector<uint8_t>> written; // the files as they went into the volume
  Editor editor;
  editor.Target = request.Volume;
  editor.TargetIndex = request.VolumeIndex;
  editor.AllowResize = request.Grow;
  editor.Limits.Limit = request.DecodedBudget;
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
    if (request.Grow) {
      size_t needed = 0;
      for (const std::vector<uint8_t> &file : request.Files) {
        needed +=
            AlignUp(file.size(), 8) + kLargeFileHeaderSize + FileAlignmentFromAttributes(file[19]);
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
    if (!Ok(ParseVolume(fv, info.Offset, current), e)) {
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
      if ((file[19] & kFfsAttribLargeFile) && current.FileSystem != guids::kFfs3FileSystem) {
        return Fail(e, "file " + Guid::FromBytes(file).ToString() +
                           " has the large-file header, which only an FFS3 volume holds; " +
                           info.Describe() + " is not one");
      }
      // Input files are written for erase polarity 1; in a volume of polarity 0 the state
      // bits are stored as they are (the header checksum leaves the state out).
      if (!erasePolarity) {
        file[23] = static_cast<uint8_t>(~file[23]);
      }
      const uint32_t alignment = FitFileAlignment(file, current);
      size_t at = 0;
      {
        // Whether it fits is known before any rebasing.
        std::vector<uint8_t> scratch = fv;
        if (!AppendFileToVolume(scratch, current, file, at, e, nullptr, nullptr, alignment)) {
          report.NoRoom = true;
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
        report.RebasedTo = base; // only when an image was moved for the volume
      } else if (linked && *linked != *base + p.HeaderOffset) {
        return Fail(e, name + ": executes in place and is linked for " + Hex(*linked) +
                           ", but would lie at " + Hex(*base + p.HeaderOffset) + " in " +
                           current.Describe() + "; let it be rebased (--rebase auto or ADDR)");
      }
      if (!AppendFileToVolume(fv, current, file, at, e, nullptr, nullptr, alignment)) {
        return false;
      }
      report.FileOffsets.push_back(at);
      written.push_back(file);
      names.push_back(Guid::FromBytes(file));
      types.push_back(file[18]);
      if (!Ok(ParseVolume(fv, info.Offset, current), e)) {
        return false;
      }
    }
    if (request.Apriori) {
      return ExtendApriori(fv, info.Offset, names, types, e);
    }
    return true;
  };
  Snapshot before;
  if (!TakeSnapshot(image, request.FlashBase, request.DecodedBudget, before, err)) {
    return false;
  }
  std::vector<uint8_t> work = image;
  if (!editor.EditImage(work, request.FlashBase, err)) {
    return false;
  }
  std::vector<Guid> meant = editor.Rebuilt;
  if (request.Apriori) {
    meant.push_back(guids::kPeiAprioriFile);
    meant.push_back(guids::kDxeAprioriFile);
  }
  if (!CheckResult(work, before, meant, unrebased, request.FlashBase, request.DecodedBudget, err,
                   {editor.FoundIndex, written})) {
    return false;
  }
  report.CompressedBefore = editor.CompressedBefore;
  report.CompressedAfter = editor.CompressedAfter;
  report.DecodedSize = editor.DecodedSize;
  image = std::move(work);
  return true;
}

} // namespace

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

namespace {

bool AddNewVolume(std::vector<uint8_t> &image, const AddVolumeRequest &request,
                  AddVolumeReport &report, std::string &err) {
  report = AddVolumeReport{};
  std::vector<VolumeInfo> volumes;
  Snapshot before;
  if (!TakeSnapshot(image, request.FlashBase, request.DecodedBudget, before, err) ||
      !FindVolumes(image, volumes, err)) {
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
  if (!Ok(ParseVolume(probe, 0, built), err)) {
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
  // section, whose header is 4 bytes, or 8 with the extended size from 16 MiB on. `lead` is
  // where the volume starts in the file data: a multiple of its alignment with room for both
  // headers.
  const size_t volumeSectionHeader =
      kSectionHeaderSize + probe.size() < 0xFFFFFF ? kSectionHeaderSize : kLargeSectionHeaderSize;
  const size_t lead = std::max<size_t>(alignment, 2 * volumeSectionHeader);
  const auto volumeFileData = [&](const std::vector<uint8_t> &volume) {
    std::vector<uint8_t> data = MakeSection(
        kSectionRaw, std::vector<uint8_t>(lead - kSectionHeaderSize - volumeSectionHeader, 0));
    AppendSection(data, MakeSection(kSectionFvImage, volume));
    return data;
  };
  std::vector<std::vector<uint8_t>> written; // the file that wraps the new volume
  Editor editor;
  editor.Target = into;
  editor.TargetIndex = request.IntoIndex;
  editor.Limits.Limit = request.DecodedBudget;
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
    std::vector<uint8_t> data = volumeFileData(probe);
    std::vector<uint8_t> file;
    if (!MakeFile(fileRecipe, data, info.ErasePolarity, file, e)) {
      return false;
    }
    if ((file[19] & kFfsAttribLargeFile) && info.FileSystem != guids::kFfs3FileSystem) {
      return Fail(e, "the new volume makes a file of " + Hex(file.size()) +
                         " bytes, which needs the large-file header that only an FFS3 volume "
                         "holds; " +
                         info.Describe() + " is not one");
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
    data = volumeFileData(volume);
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
    written = {file};
    report.VolumeAddress = volumeAddress;
    report.VolumeLength = volume.size();
    report.FileOffset = at;
    return true;
  };
  std::vector<uint8_t> work = image;
  if (!editor.EditImage(work, request.FlashBase, err) ||
      !CheckResult(work, before, editor.Rebuilt, {}, request.FlashBase, request.DecodedBudget, err,
                   {editor.FoundIndex, written})) {
    return false;
  }
  for (const std::vector<uint8_t> &f : request.Files) {
    report.ImagesRebased = report.ImagesRebased || XipFileLinkedAddress(f).has_value();
  }
  image = std::move(work);
  return true;
}

} // namespace

host_result::Status CheckAprioriList(const FileInfo &f, std::span<const uint8_t> data) {
  if (!f.Valid() || (f.Name != guids::kPeiAprioriFile && f.Name != guids::kDxeAprioriFile)) {
    return {};
  }
  std::vector<SectionInfo> sections;
  if (!ParseSections(data, sections)) {
    return {};
  }
  for (const SectionInfo &s : sections) {
    if (s.Type == kSectionRaw && s.BodySize() % 16 != 0) {
      return host_result::Fault(std::string(f.Name == guids::kPeiAprioriFile ? "PEI" : "DXE") +
                                    " a-priori file " + f.Name.ToString() + ": list of " +
                                    std::to_string(s.BodySize()) +
                                    " bytes, not a whole number of 16-byte GUIDs",
                                f.Offset);
    }
  }
  return {};
}

std::optional<uint64_t> AddressPlus(std::optional<uint64_t> base, uint64_t offset) {
  if (!base) {
    return std::nullopt;
  }
  return *base + offset;
}

bool FileHoldsSections(const FileInfo &f) {
  return f.Valid() && f.Type != kFileRaw && f.Type != kFilePad;
}

FlashEntry MakeFileEntry(const FileInfo &f, std::span<const uint8_t> volume, size_t offset,
                         bool inFlash, std::optional<uint64_t> address, int depth,
                         const Guid &parentVolume,
                         std::shared_ptr<const std::vector<uint8_t>> storage) {
  FlashEntry e;
  e.What = FlashEntry::Kind::File;
  e.Depth = depth;
  e.InFlash = inFlash;
  e.Offset = offset + f.Offset;
  e.Address = AddressPlus(address, f.Offset);
  e.File = f;
  e.ParentVolume = parentVolume;
  e.Bytes = volume.subspan(f.Offset, f.Size);
  e.Storage = std::move(storage);
  return e;
}

FlashEntry MakeSectionEntry(const SectionInfo &s, std::span<const uint8_t> stream, size_t offset,
                            bool inFlash, std::optional<uint64_t> address, int depth,
                            std::shared_ptr<const std::vector<uint8_t>> storage) {
  FlashEntry e;
  e.What = FlashEntry::Kind::Section;
  e.Depth = depth;
  e.InFlash = inFlash;
  e.Offset = offset + s.Offset;
  e.Address = AddressPlus(address, s.Offset);
  e.Section = s;
  e.Bytes = stream.subspan(s.Offset, s.Size);
  e.Storage = std::move(storage);
  return e;
}

// The edits build their refusals in a message string; callers get them as a Status.
namespace {

template <typename Request, typename Report>
host_result::Status Run(bool (*edit)(std::vector<uint8_t> &, const Request &, Report &,
                                     std::string &),
                        std::vector<uint8_t> &image, const Request &request, Report &report) {
  std::string err;
  if (!edit(image, request, report, err)) {
    return host_result::Fault(err);
  }
  return {};
}

} // namespace

host_result::Status EditFlashVolume(std::vector<uint8_t> &image, const VolumeEdit &edit,
                                    VolumeEditReport &report) {
  return Run(EditVolume, image, edit, report);
}

host_result::Status InsertFiles(std::vector<uint8_t> &image, const InsertRequest &request,
                                InsertReport &report) {
  return Run(Insert, image, request, report);
}

host_result::Status AddVolume(std::vector<uint8_t> &image, const AddVolumeRequest &request,
                              AddVolumeReport &report) {
  return Run(AddNewVolume, image, request, report);
}
