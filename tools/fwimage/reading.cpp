#include "reading.h"

#include <set>

#include "depex.h"
#include "ffs.h"
#include "firmware_volume.h"

#include <algorithm>
#include <cctype>

namespace fwimage {

GuidNames gListNames = WellKnownGuidNames();
const GuidNames &KnownNames() {
  return gListNames;
}

std::string GuidText(const Guid &g) {
  const std::string name = WellKnownGuidName(g);
  return name.empty() ? g.ToString() : g.ToString() + " (" + name + ")";
}

std::span<const uint8_t> SectionBody(const FlashEntry &e) {
  const std::span<const uint8_t> bytes(e.Bytes);
  return e.Section.HeaderSize <= bytes.size() ? bytes.subspan(e.Section.HeaderSize)
                                              : std::span<const uint8_t>();
}

std::string DepexText(const FlashEntry &e) {
  DepexKind kind = DepexKind::Dxe;
  if (e.Section.Type == kSectionPeiDepex) {
    kind = DepexKind::Pei;
  } else if (e.Section.Type == kSectionSmmDepex) {
    kind = DepexKind::Smm;
  }
  std::string text, err;
  if (!DecodeDepex(SectionBody(e), kind, KnownNames(), text, err)) {
    return "(undecodable: " + err + ")";
  }
  return text;
}

std::optional<uint64_t> FlashBase(const Arguments &a, std::span<const uint8_t> image) {
  if (a.Has("--flash-base")) {
    return ParseNumber("--flash-base", a.Get("--flash-base"));
  }
  return InferFlashBase(image);
}

std::string VolumeName(const VolumeInfo &v) {
  return v.Name ? v.Name->ToString() : std::string("(unnamed)");
}

FlashReadOptions ReadOptions(std::optional<uint64_t> flashBase) {
  FlashReadOptions options;
  options.FlashBase = flashBase;
  options.DecodedBudget = gDecodedBudget;
  return options;
}

// The image read strictly; when that finds a fault, read again as far as it can be read with
// each fault recorded. A limit (nesting depth, decoded-data budget) is no fault of a part of the
// image: it is refused, as is a flash base that does not fit the address space.
Listing Survey(const std::string &path, std::span<const uint8_t> image,
               std::optional<uint64_t> flashBase) {
  Listing l;
  std::string err;
  const FlashReadOptions options = ReadOptions(flashBase);
  if (!ReadFlashImage(image, l.Survey.Entries, err, options)) {
    if (err.find("deeper than the limit") != std::string::npos ||
        err.find("budget") != std::string::npos ||
        err.find("not a flash image") != std::string::npos ||
        err.find("address space") != std::string::npos) {
      Bad(path + ": " + err);
    }
    if (!SurveyFlashImage(image, l.Survey, err, options)) {
      Bad(path + ": " + err);
    }
  }
  l.Index();
  return l;
}

// An edit reads the image strictly first: any fault refuses it.
Listing ReadForEdit(const std::string &path, std::span<const uint8_t> image,
                    std::optional<uint64_t> flashBase) {
  Listing l;
  std::string err;
  const FlashReadOptions options = ReadOptions(flashBase);
  if (!ReadFlashImage(image, l.Survey.Entries, err, options)) {
    Bad(path + ": " + err);
  }
  l.Index();
  return l;
}

// Resolves VOL to an entry index: position, name, or a file-system GUID that is unique.
size_t ResolveVolume(const Listing &l, const std::string &path, const std::string &option,
                     const std::string &text) {
  std::string digits = text[0] == '#' ? text.substr(1) : text;
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), ::isdigit)) {
    const size_t n = std::stoul(digits);
    if (n >= l.Volumes.size()) {
      Bad(path + ": " + option + ": no volume #" + digits + " (the image has " +
          std::to_string(l.Volumes.size()) + ")");
    }
    return l.Volumes[n];
  }
  const Guid g = ParseGuidArgument(option, text);
  std::vector<size_t> byName, byFileSystem;
  for (size_t v : l.Volumes) {
    const VolumeInfo &info = l.Entry(v).Volume;
    if (info.Name && *info.Name == g) {
      byName.push_back(v);
    }
    if (info.FileSystem == g) {
      byFileSystem.push_back(v);
    }
  }
  const std::vector<size_t> &found = byName.empty() ? byFileSystem : byName;
  if (found.size() == 1) {
    return found[0];
  }
  if (found.size() > 1) {
    std::string where;
    for (size_t n = 0; n < found.size() && n < 16; ++n) {
      where += (where.empty() ? "" : ", ") + l.Describe(found[n]);
    }
    if (found.size() > 16) {
      where += ", and " + std::to_string(found.size() - 16) + " more";
    }
    Bad(path + ": " + option + ": " + text + " names " + std::to_string(found.size()) +
        " volumes (" + where + "); select one by its position #N");
  }
  // The first volumes by position and name, then how many more: one readable line.
  constexpr size_t kNamed = 16;
  std::string names;
  for (size_t n = 0; n < l.Volumes.size() && n < kNamed; ++n) {
    const size_t v = l.Volumes[n];
    const VolumeInfo &info = l.Entry(v).Volume;
    names += (names.empty() ? "" : ", ") + std::string("#") + std::to_string(l.PositionOf(v)) +
             " " +
             (info.Name ? info.Name->ToString()
                        : "(unnamed, file system " + info.FileSystem.ToString() + ")");
  }
  if (l.Volumes.size() > kNamed) {
    names += ", and " + std::to_string(l.Volumes.size() - kNamed) + " more";
  }
  Bad(path + ": " + option + ": no volume named " + text + "; the image has " + names);
}
std::string Where(const FlashEntry &e) {
  return e.Address ? "@" + Hex(*e.Address) : (e.InFlash ? "+" : "~") + Hex(e.Offset);
}


size_t VolumeHolding(const Listing &l, const std::string &path, const Arguments &a,
                     const Guid &file) {
  if (a.Has("--volume")) {
    return ResolveVolume(l, path, "--volume", a.Get("--volume"));
  }
  // The volumes that hold it (a volume that holds it twice counts once), in listing order.
  std::vector<size_t> holders, volumes;
  std::set<size_t> seen;
  for (size_t i = 0; i < l.Survey.Entries.size(); ++i) {
    const FlashEntry &e = l.Entry(i);
    if (e.What == FlashEntry::Kind::File && e.File.Type != kFilePad && !e.File.Deleted() &&
        e.File.Name == file) {
      if (seen.insert(l.VolumeOf(i)).second) {
        holders.push_back(i);
        volumes.push_back(l.VolumeOf(i));
      }
    }
  }
  if (holders.empty()) {
    Bad(path + ": no file " + file.ToString() + " in the image");
  }
  if (volumes.size() > 1) {
    // The first few by name, then how many more: the message stays one readable line.
    constexpr size_t kNamed = 8;
    std::string where;
    for (size_t n = 0; n < holders.size() && n < kNamed; ++n) {
      where += (where.empty() ? "" : "; ") + l.Describe(l.VolumeOf(holders[n])) + " file at " +
               Where(l.Entry(holders[n]));
    }
    if (volumes.size() > kNamed) {
      where += "; and " + std::to_string(volumes.size() - kNamed) + " more volumes";
    }
    Bad(path + ": file " + file.ToString() + " is in " + std::to_string(volumes.size()) +
        " volumes (" + where + "); choose with --volume");
  }
  return volumes[0];
}

void RefuseSecondCopy(const Listing &l, const std::string &path, size_t volume, const Guid &file) {
  size_t count = 0;
  std::string first;
  for (size_t i = volume + 1;
       i < l.Survey.Entries.size() && l.Entry(i).Depth > l.Entry(volume).Depth; ++i) {
    const FlashEntry &e = l.Entry(i);
    if (e.What == FlashEntry::Kind::File && l.VolumeOf(i) == volume && e.File.Type != kFilePad &&
        !e.File.Deleted() && e.File.Name == file && count++ == 0) {
      first = Where(e);
    }
  }
  if (count > 1) {
    Bad(path + ": file " + file.ToString() + " is " + std::to_string(count) + " times in " +
        l.Describe(volume) + " (first at " + first +
        "); a lookup by name finds only the first, so the edit is refused");
  }
}

std::vector<std::vector<uint8_t>> ReadFfsFiles(const std::vector<std::string> &paths) {
  std::vector<std::vector<uint8_t>> files;
  for (const std::string &path : paths) {
    std::vector<uint8_t> f = ReadFile(path);
    FileInfo info;
    std::string err;
    std::string what;
    if (f.size() >= 2 && f[0] == 'M' && f[1] == 'Z') {
      what = "it starts like a PE image (MZ)";
    } else if (f.size() >= 2 && f[0] == 'V' && f[1] == 'Z') {
      what = "it starts like a TE image (VZ)";
    } else if (LooksLikeVolume(f)) {
      what = "it is a firmware volume";
    } else if (f.size() < kFileHeaderSize) {
      what = "it has " + std::to_string(f.size()) + " bytes, less than a file header";
    } else if (!ParseFileHeader(f, 0, true, info, err)) {
      what = err;
    } else if (info.Size != f.size()) {
      what = "its header says " + Hex(info.Size) + " bytes, the file has " + Hex(f.size());
    }
    if (!what.empty()) {
      Bad(path + ": not an FFS file: " + what);
    }
    files.push_back(std::move(f));
  }
  if (files.empty()) {
    Bad("no FFS files given");
  }
  return files;
}

} // namespace fwimage
