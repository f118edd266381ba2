#include "reading.h"
#include "startup.h"

#include "depex.h"
#include "ffs.h"
#include "firmware_volume.h"

#include <algorithm>
#include <cctype>
#include <set>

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

namespace {

// --volume pei|dxe: the volume holding that core, or else the one volume it dispatches from.
size_t VolumeOfPhase(const Listing &l, const std::string &path, const std::string &option,
                     bool pei) {
  const Dispatch d = FindDispatch(l);
  const Dispatch::Core &core = pei ? d.Pei : d.Dxe;
  const char *name = pei ? "pei" : "dxe";
  if (core.File == SIZE_MAX) {
    Bad(path + ": " + option + ": " + name + ": the image has no " + (pei ? "PEI" : "DXE") +
        " core, so no volume is dispatched by it; give the volume's GUID or position #N");
  }
  std::vector<size_t> holders;
  for (size_t i = 0; i < l.Survey.Entries.size(); ++i) {
    const FlashEntry &e = l.Entry(i);
    if (e.What == FlashEntry::Kind::File && !e.File.Deleted() &&
        e.File.Type == (pei ? kFilePeiCore : kFileDxeCore)) {
      const size_t v = l.VolumeOf(i);
      if (std::find(holders.begin(), holders.end(), v) == holders.end()) {
        holders.push_back(v);
      }
    }
  }
  const std::set<size_t> &dispatched = pei ? d.ByPei : d.ByDxe;
  const std::vector<size_t> found =
      holders.empty() ? std::vector<size_t>(dispatched.begin(), dispatched.end()) : holders;
  if (found.size() != 1) {
    std::string choices;
    for (size_t v : found) {
      choices += (choices.empty() ? "" : ", ") + l.Describe(v);
    }
    Bad(path + ": " + option + ": " + name + " is ambiguous: " + std::to_string(found.size()) +
        " volumes (" + choices + "); select one by its position #N");
  }
  return found[0];
}

} // namespace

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
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  if (lower == "pei" || lower == "dxe") {
    return VolumeOfPhase(l, path, option, lower == "pei");
  }
  const std::optional<Guid> parsed = Guid::Parse(text);
  if (!parsed) {
    Bad(path + ": " + option + ": '" + text +
        "' names no volume; give its name GUID or file-system GUID (8-4-4-4-12 hexadecimal "
        "digits), its position #N as list shows it, or a phase: pei or dxe");
  }
  const Guid g = *parsed;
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
    for (size_t v : found) {
      where += (where.empty() ? "" : ", ") + l.Describe(v);
    }
    Bad(path + ": " + option + ": " + text + " names " + std::to_string(found.size()) +
        " volumes (" + where + "); select one by its position #N");
  }
  std::string names;
  for (size_t v : l.Volumes) {
    const VolumeInfo &info = l.Entry(v).Volume;
    names += (names.empty() ? "" : ", ") + std::string("#") + std::to_string(l.PositionOf(v)) +
             " " +
             (info.Name ? info.Name->ToString()
                        : "(unnamed, file system " + info.FileSystem.ToString() + ")");
  }
  Bad(path + ": " + option + ": no volume named " + text + "; the image has " + names);
}
std::string Where(const FlashEntry &e) {
  return e.Address ? "@" + Hex(*e.Address) : (e.InFlash ? "+" : "~") + Hex(e.Offset);
}


Guid ResolveFile(const Listing &l, const std::string &path, const std::string &option,
                 const std::string &text) {
  if (const auto g = Guid::Parse(text)) {
    return *g;
  }
  std::vector<size_t> named;
  std::vector<Guid> distinct;
  for (size_t i = 0; i < l.Survey.Entries.size(); ++i) {
    const FlashEntry &e = l.Entry(i);
    if (e.What == FlashEntry::Kind::File && e.File.Type != kFilePad && !e.File.Deleted() &&
        e.Ui == text) {
      named.push_back(i);
      if (std::find(distinct.begin(), distinct.end(), e.File.Name) == distinct.end()) {
        distinct.push_back(e.File.Name);
      }
    }
  }
  if (distinct.empty()) {
    Bad(path + ": " + option + ": no file named \"" + text +
        "\" in the image (give a file GUID, 8-4-4-4-12 hexadecimal digits, or a user-interface "
        "name as list shows it)");
  }
  if (distinct.size() > 1) {
    std::string choices;
    for (size_t i : named) {
      choices += (choices.empty() ? "" : "; ") + l.Entry(i).File.Name.ToString() + " in " +
                 l.Describe(l.VolumeOf(i));
    }
    Bad(path + ": " + option + ": \"" + text + "\" names " + std::to_string(distinct.size()) +
        " different files (" + choices + "); give the GUID of one");
  }
  return distinct[0];
}

size_t VolumeHolding(const Listing &l, const std::string &path, const Arguments &a,
                     const Guid &file) {
  if (a.Has("--volume")) {
    return ResolveVolume(l, path, "--volume", a.Get("--volume"));
  }
  std::vector<size_t> holders;
  for (size_t i = 0; i < l.Survey.Entries.size(); ++i) {
    const FlashEntry &e = l.Entry(i);
    if (e.What == FlashEntry::Kind::File && e.File.Type != kFilePad && !e.File.Deleted() &&
        e.File.Name == file) {
      holders.push_back(i);
    }
  }
  if (holders.empty()) {
    Bad(path + ": no file " + file.ToString() + " in the image");
  }
  if (holders.size() > 1) {
    std::string where;
    for (size_t h : holders) {
      where +=
          (where.empty() ? "" : "; ") + l.Describe(l.VolumeOf(h)) + " file at " + Where(l.Entry(h));
    }
    Bad(path + ": file " + file.ToString() + " is in more than one volume (" + where +
        "); choose with --volume");
  }
  return l.VolumeOf(holders[0]);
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
