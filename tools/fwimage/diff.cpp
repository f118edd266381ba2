// diff: what changed between two images (or two FFS files): volumes and files added, removed,
// moved or changed, with GUIDs, user-interface names, versions and sizes, in text or JSON.
// Exit status 0 when nothing differs, 1 when something does (as diff does).
#include "commands.h"
#include "reading.h"

#include "ffs.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <map>
#include <tuple>

namespace fwimage {

namespace {

// "build N "text"" of a file's VERSION section, or empty.
std::string Version(const Listing &l, size_t file) {
  const FileVersion v = VersionOf(l, file);
  return !v.Found ? "" : v.TooShort ? "(too short for a build number)" : v.BuildText();
}

// A volume as both sides name it: its name GUID, or for a volume without one its file system
// and its place among the unnamed volumes of that file system.
std::string VolumeKey(const Listing &l, size_t v) {
  const VolumeInfo &info = l.Entry(v).Volume;
  if (info.Name) {
    return info.Name->ToString();
  }
  size_t n = 0;
  // Volumes before this one are counted, so the first unnamed volume of a file system gets 0 and
  // the next 1. The number depends on that order: an unnamed volume put in front shifts the keys
  // of those after it.
  for (size_t w : l.Volumes) {
    if (w == v) {
      break;
    }
    const VolumeInfo &o = l.Entry(w).Volume;
    n += !o.Name && o.FileSystem == info.FileSystem ? 1 : 0;
  }
  return "(unnamed " + info.FileSystem.ToString() + " " + std::to_string(n) + ")";
}

// Identity of a file on both sides. The volume key keeps the same GUID in two volumes apart, and
// Occurrence does so for repeats within one volume; without it the second would overwrite the
// first in Side::Files.
struct FileKey {
  std::string Volume;
  Guid Name;
  size_t Occurrence = 0; // among the files of that name in the volume
  bool operator<(const FileKey &o) const {
    return std::tie(Volume, Name, Occurrence) < std::tie(o.Volume, o.Name, o.Occurrence);
  }
};

// One image's lookup tables. The map values are entry indexes into that side's own listing and
// mean nothing in the other one; L is not owned, so the Listing must outlive the Side.
struct Side {
  const Listing *L = nullptr;
  std::map<std::string, size_t> Volumes; // key -> entry
  std::map<FileKey, size_t> Files;       // key -> entry
  std::string Path;
};

Side Index(const Listing &l, const std::string &path, bool ffsFile) {
  Side s;
  s.L = &l;
  s.Path = path;
  for (size_t v : l.Volumes) {
    s.Volumes[VolumeKey(l, v)] = v;
  }
  std::map<std::pair<std::string, Guid>, size_t> seen;
  for (size_t i = 0; i < l.Survey.Entries.size(); ++i) {
    const FlashEntry &e = l.Entry(i);
    // Pad files and deleted files get no key, so Diff never lists them as files; a change in them
    // can still make the images unequal at its end.
    if (e.What != FlashEntry::Kind::File || e.File.Type == kFilePad || e.File.Deleted()) {
      continue;
    }
    const std::string volume = ffsFile ? std::string("(file)") : VolumeKey(l, l.VolumeOf(i));
    // The count before the increment is the occurrence: two files of one GUID in a volume get 0
    // and 1.
    const size_t n = seen[{volume, e.File.Name}]++;
    s.Files[{volume, e.File.Name, n}] = i;
  }
  return s;
}

std::string FileText(const Listing &l, size_t i) {
  const FlashEntry &e = l.Entry(i);
  std::string t = "file " + e.File.Name.ToString();
  if (!e.Ui.empty()) {
    t += " \"" + e.Ui + "\"";
  }
  return t + " (" + FileTypeName(e.File.Type) + ")";
}

// An index past the entries, or one of an entry that is no volume, gives "the file", which lets
// callers pass what VolumeOf returns without testing for a lone FFS file.
std::string VolumeText(const Listing &l, size_t v) {
  return v < l.Survey.Entries.size() && l.Entry(v).What == FlashEntry::Kind::Volume
             ? l.Describe(v)
             : std::string("the file");
}

// Keys with nothing to tell (ui, version, address, and volume for an FFS file) are left out rather
// than set to null, so a reader must test for them. The volume is a position in that side's own
// list and may differ between "a" and "b" for the same volume.
nlohmann::json FileJson(const Listing &l, size_t i, bool ffsFile) {
  const FlashEntry &e = l.Entry(i);
  nlohmann::json j;
  j["name"] = e.File.Name.ToString();
  if (!e.Ui.empty()) {
    j["ui"] = e.Ui;
  }
  j["type"] = FileTypeName(e.File.Type);
  j["size"] = e.File.Size;
  const std::string version = Version(l, i);
  if (!version.empty()) {
    j["version"] = version;
  }
  if (!ffsFile) {
    j["volume"] = l.PositionOf(l.VolumeOf(i));
  }
  j["offset"] = e.Offset;
  if (e.Address) {
    j["address"] = *e.Address;
  }
  return j;
}

// Volumes are matched by key first, then files by FileKey, then the files left over by GUID alone.
// Text lines and JSON arrays are built side by side whichever was asked for, since the exit status
// and the closing note depend on `lines`.
int Diff(const Arguments &a) {
  if (a.Positional.size() != 2) {
    Bad("diff takes two images");
  }
  const std::string pathA = a.Positional[0], pathB = a.Positional[1];
  const std::vector<uint8_t> imageA = ReadFile(pathA), imageB = ReadFile(pathB);
  const Input inA = ReadInput(a, pathA, imageA, false);
  const Input inB = ReadInput(a, pathB, imageB, false);
  if (inA.FfsFile != inB.FfsFile) {
    Bad(pathA + " is " + (inA.FfsFile ? "an FFS file" : "a flash image") + ", " + pathB + " " +
        (inB.FfsFile ? "an FFS file" : "a flash image") + ": diff compares two of a kind");
  }
  const bool ffs = inA.FfsFile;
  const Side A = Index(inA.L, pathA, ffs), B = Index(inB.L, pathB, ffs);
  const bool json = a.Flag("--json");
  nlohmann::json volumes = nlohmann::json::array(), files = nlohmann::json::array();
  std::vector<std::string> lines;
  size_t added = 0, removed = 0, changed = 0, moved = 0;

  // Volumes: added, removed, moved (another address or offset), resized or refilled.
  for (const auto &[key, v] : A.Volumes) {
    const auto other = B.Volumes.find(key);
    const FlashEntry &ea = inA.L.Entry(v);
    if (other == B.Volumes.end()) {
      ++removed;
      lines.push_back("- " + inA.L.Describe(v) + " length " + Hex(ea.Volume.Length));
      volumes.push_back({{"change", "removed"}, {"key", key}, {"position", inA.L.PositionOf(v)}});
      continue;
    }
    const FlashEntry &eb = inB.L.Entry(other->second);
    std::vector<std::string> what;
    nlohmann::json j = {{"key", key},
                        {"positionA", inA.L.PositionOf(v)},
                        {"positionB", inB.L.PositionOf(other->second)}};
    // InFlash is compared as well, since an equal offset alone would not show that a volume left
    // the flash for the inside of other data.
    if (ea.Offset != eb.Offset || ea.Address != eb.Address || ea.InFlash != eb.InFlash) {
      what.push_back("moved " + Where(ea) + " -> " + Where(eb));
      j["moved"] = {Where(ea), Where(eb)};
    }
    if (ea.Volume.Length != eb.Volume.Length) {
      what.push_back("length " + Hex(ea.Volume.Length) + " -> " + Hex(eb.Volume.Length));
      j["length"] = {ea.Volume.Length, eb.Volume.Length};
    }
    // Free space runs from FreeSpaceOffset to the end: length 0x10000 with offset 0xC000 leaves
    // 0x4000. The figure is compared only where both sides have a file system.
    if (ea.Volume.HasFileSystem && eb.Volume.HasFileSystem &&
        ea.Volume.Length - ea.Volume.FreeSpaceOffset !=
            eb.Volume.Length - eb.Volume.FreeSpaceOffset) {
      what.push_back("free " + Hex(ea.Volume.Length - ea.Volume.FreeSpaceOffset) + " -> " +
                     Hex(eb.Volume.Length - eb.Volume.FreeSpaceOffset));
      j["free"] = {ea.Volume.Length - ea.Volume.FreeSpaceOffset,
                   eb.Volume.Length - eb.Volume.FreeSpaceOffset};
    }
    // A volume without differences leaves no trace. One with differences gets a line but no count,
    // as `changed` and `moved` count files.
    if (!what.empty()) {
      std::string text;
      for (const std::string &w : what) {
        text += (text.empty() ? "" : ", ") + w;
      }
      lines.push_back("~ " + inB.L.Describe(other->second) + ": " + text);
      j["change"] = "changed";
      volumes.push_back(j);
    }
  }
  for (const auto &[key, v] : B.Volumes) {
    if (A.Volumes.count(key) == 0) {
      ++added;
      lines.push_back("+ " + inB.L.Describe(v) + " length " + Hex(inB.L.Entry(v).Volume.Length));
      volumes.push_back({{"change", "added"}, {"key", key}, {"position", inB.L.PositionOf(v)}});
    }
  }

  // Files: matched by volume and GUID; a GUID that leaves one volume for another is moved.
  std::map<Guid, std::vector<size_t>> onlyA, onlyB;
  // A file whose full key is missing on the other side goes on a list under its GUID alone, which
  // drops the volume and so lets a move be recognised below.
  for (const auto &[key, i] : A.Files) {
    if (B.Files.count(key) == 0) {
      onlyA[key.Name].push_back(i);
    }
  }
  for (const auto &[key, i] : B.Files) {
    if (A.Files.count(key) == 0) {
      onlyB[key.Name].push_back(i);
    }
  }
  // Reports one matched pair, or nothing when place and bytes agree. Index i belongs to A and k to
  // B. A file that both moved and changed raises both counters but gives one line.
  auto compare = [&](size_t i, size_t k) {
    const FlashEntry &fa = inA.L.Entry(i), &fb = inB.L.Entry(k);
    const bool sameVolume =
        ffs || VolumeKey(inA.L, inA.L.VolumeOf(i)) == VolumeKey(inB.L, inB.L.VolumeOf(k));
    const bool movedHere = !sameVolume || fa.Offset != fb.Offset;
    // The bytes decide, so two builds with the same version and size still count as changed.
    const bool differs = !(fa.Bytes == std::vector<uint8_t>(fb.Bytes));
    if (!movedHere && !differs) {
      return;
    }
    std::string text = (differs ? "~ " : "> ") + FileText(inB.L, k) + ":";
    nlohmann::json j = {{"a", FileJson(inA.L, i, ffs)}, {"b", FileJson(inB.L, k, ffs)}};
    if (movedHere) {
      ++moved;
      text += " moved from " + (ffs ? std::string() : VolumeText(inA.L, inA.L.VolumeOf(i)) + " ") +
              Where(fa) + " to " +
              (ffs ? std::string() : VolumeText(inB.L, inB.L.VolumeOf(k)) + " ") + Where(fb) +
              (differs ? ";" : "");
    }
    if (differs) {
      ++changed;
      const std::string va = Version(inA.L, i), vb = Version(inB.L, k);
      if (!va.empty() || !vb.empty()) {
        text += " version " + (va.empty() ? std::string("(none)") : va) + " -> " +
                (vb.empty() ? std::string("(none)") : vb) + ",";
      }
      text += " size " + Hex(fa.File.Size) + " -> " + Hex(fb.File.Size);
      if (fa.Ui != fb.Ui) {
        text += ", name \"" + fa.Ui + "\" -> \"" + fb.Ui + "\"";
      }
    }
    // The early return above rules out that neither is true, so the last case is a plain move.
    j["change"] = differs && movedHere ? "changed and moved" : differs ? "changed" : "moved";
    lines.push_back(text);
    files.push_back(j);
  };
  for (const auto &[key, i] : A.Files) {
    const auto other = B.Files.find(key);
    if (other != B.Files.end()) {
      compare(i, other->second);
    }
  }
  for (auto &[name, listA] : onlyA) {
    std::vector<size_t> &listB = onlyB[name];
    // Pairs across volumes are moves; the rest removed or added.
    while (!listA.empty() && !listB.empty()) {
      // With two leftover copies in A and one in B, the first A copy is compared with it and the
      // second is reported as removed. Pairs are erased from both lists, so this loop has to
      // finish before the one over onlyB takes what is left as added.
      compare(listA.front(), listB.front());
      listA.erase(listA.begin());
      listB.erase(listB.begin());
    }
    for (size_t i : listA) {
      ++removed;
      const std::string version = Version(inA.L, i);
      lines.push_back("- " + FileText(inA.L, i) + " in " + VolumeText(inA.L, inA.L.VolumeOf(i)) +
                      " at " + Where(inA.L.Entry(i)) + ": " +
                      (version.empty() ? std::string() : version + ", ") +
                      Hex(inA.L.Entry(i).File.Size) + " bytes");
      files.push_back({{"change", "removed"}, {"a", FileJson(inA.L, i, ffs)}});
    }
  }
  for (const auto &[name, listB] : onlyB) {
    for (size_t k : listB) {
      ++added;
      const std::string version = Version(inB.L, k);
      lines.push_back("+ " + FileText(inB.L, k) + " in " + VolumeText(inB.L, inB.L.VolumeOf(k)) +
                      " at " + Where(inB.L.Entry(k)) + ": " +
                      (version.empty() ? std::string() : version + ", ") +
                      Hex(inB.L.Entry(k).File.Size) + " bytes");
      files.push_back({{"change", "added"}, {"b", FileJson(inB.L, k, ffs)}});
    }
  }
  // Both tests are needed: bytes outside the listed files and volumes can differ without giving a
  // line, and the exit status is then still 1.
  const bool same = lines.empty() && imageA == imageB;
  if (json) {
    nlohmann::json out = {
        {"a", pathA},         {"b", pathB},         {"identical", imageA == imageB},
        {"volumes", volumes}, {"files", files},     {"added", added},
        {"removed", removed}, {"changed", changed}, {"moved", moved}};
    std::cout << out.dump(1) << "\n";
  } else {
    for (const std::string &line : lines) {
      std::cout << line << "\n";
    }
    std::cout << added << " added, " << removed << " removed, " << changed << " changed, " << moved
              << " moved"
              << (lines.empty() && imageA != imageB
                      ? " (the images differ outside the files: headers, pads or free space)"
                      : "")
              << "\n";
  }
  return same ? 0 : kExitFaultFound;
}

} // namespace

std::vector<Command> DiffCommands() {
  return {
      {"diff",
       "A B [--json] [--flash-base ADDR] [--decoded-budget N]",
       {"--json", "--flash-base", "--decoded-budget"},
       Diff},
  };
}

} // namespace fwimage
