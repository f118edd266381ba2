// The edits of an image: insert, replace, remove and add-volume.
#include "commands.h"
#include "reading.h"
#include "startup.h"

#include "ffs.h"
#include "firmware_volume.h"
#include "flash_edit.h"
#include "image_rebase.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

namespace fwimage {

namespace {

// The machine types of the images at the top level of an FFS file.
std::vector<uint16_t> FileMachines(const std::vector<uint8_t> &file) {
  std::vector<uint16_t> machines;
  FileInfo f;
  std::string err;
  std::vector<SectionInfo> sections;
  // A file that does not parse gives an empty list, so Guard finds no machine to object to.
  if (!ParseFileHeader(file, 0, true, f, err) ||
      !ParseSections(std::span<const uint8_t>(file).subspan(f.DataOffset(), f.DataSize()),
                     sections)) {
    return machines;
  }
  for (const SectionInfo &s : sections) {
    ImageFacts facts;
    // BodyOffset counts from the start of the section data, so DataOffset is added to get a place
    // in the file: data at 0x18 and a body at 0x44 make 0x5C. A section that ReadImageFacts turns
    // down adds no machine.
    if (ReadImageFacts(
            std::span<const uint8_t>(file).subspan(f.DataOffset() + s.BodyOffset(), s.BodySize()),
            s.Type, facts)) {
      machines.push_back(facts.Machine);
    }
  }
  return machines;
}

bool IsPeiFile(uint8_t t) {
  return t == kFilePeim || t == kFilePeiCore;
}
// A type on neither list passes Guard's phase check in PEI and DXE volumes alike.
bool IsDxeFile(uint8_t t) {
  return t == kFileDriver || t == kFileApplication || t == kFileSmm || t == kFileDxeCore ||
         t == kFileSmmCore || t == kFileCombinedSmmDxe;
}

// Refusals an integrator may override: a file type the volume's phase does not dispatch, a
// machine other than that of the volume's images, a GUID that is already in the image.
// `target` is the volume's entry, or none for a new volume (add-volume).
void Guard(const Listing &l, const std::string &path, std::optional<size_t> target,
           const std::vector<std::vector<uint8_t>> &files, const std::vector<std::string> &names,
           const Arguments &a, bool checkDuplicates) {
  // With no target the 0 is never used as an entry: phase and machines stay empty, which switches
  // off the first two checks, and `end` below is 0, so the loop over the volume's files does not
  // run.
  const size_t volume = target.value_or(0);
  const std::string phase = target ? VolumePhase(l.Survey.Entries, volume) : "";
  const std::vector<uint16_t> machines =
      target ? VolumeMachines(l.Survey.Entries, volume) : std::vector<uint16_t>{};
  for (size_t n = 0; n < files.size(); ++n) {
    const std::vector<uint8_t> &file = files[n];
    const Guid name = Guid::FromBytes(file);
    // An FFS header starts with the name GUID and has the type byte at offset 18, so each element
    // of `files` must hold at least 19 bytes when it gets here.
    const uint8_t type = file[18];
    const std::string what =
        names[n] + ": file " + name.ToString() + " (" + FileTypeName(type) + ")";
    // Only the phases "PEI" and "DXE" can refuse a file; another answer from VolumePhase, or the
    // empty one, lets each type through.
    if (!a.Flag("--allow-phase") &&
        ((phase == "PEI" && IsDxeFile(type)) || (phase == "DXE" && IsPeiFile(type)))) {
      Bad(path + ": " + what + " is not dispatched in " + l.Describe(volume) + ", which holds " +
          phase + " modules (--allow-phase to put it there anyway)");
    }
    // A volume without images sets no machine, so a file for any machine may be its first.
    if (!a.Flag("--allow-machine") && !machines.empty()) {
      for (uint16_t m : FileMachines(file)) {
        if (std::find(machines.begin(), machines.end(), m) == machines.end()) {
          std::string have;
          for (uint16_t v : machines) {
            have += (have.empty() ? "" : "/") + std::string(MachineName(v));
          }
          const std::string machine = MachineName(m);
          // The article follows how the first letter is spoken: X is "ex", so a name such as X64
          // takes "an".
          const bool vowel = std::string("AEFHILMNORSX").find(machine[0]) != std::string::npos;
          Bad(path + ": " + what + " holds " + (vowel ? "an " : "a ") + machine +
              " image; the images in " + l.Describe(volume) + " are " + have +
              " (--allow-machine to put it there anyway)");
        }
      }
    }
    // Replace passes false, since the file of that name is in the volume by intent.
    if (!checkDuplicates) {
      continue;
    }
    // One volume never holds two files of one name (a lookup by name finds only the first).
    const size_t end = target ? EndOfSubtree(l.Survey.Entries, volume) : 0;
    // The subtree also holds the files of volumes nested deeper; the VolumeOf test leaves them to
    // the check over the whole image below. This refusal comes before --allow-duplicate is read,
    // so that flag does not lift it.
    for (size_t i = volume + 1; i < end; ++i) {
      const FlashEntry &e = l.Survey.Entries[i];
      if (e.What == FlashEntry::Kind::File && e.File.Type != kFilePad && !e.File.Deleted() &&
          e.File.Name == name && l.VolumeOf(i) == volume) {
        Bad(path + ": " + what + " is already in " + l.Describe(volume) + " at " + Where(e) +
            " (fwimage replace puts a new build in its place)");
      }
    }
    if (a.Flag("--allow-duplicate")) {
      continue;
    }
    std::string where;
    for (size_t i = 0; i < l.Survey.Entries.size(); ++i) {
      const FlashEntry &e = l.Survey.Entries[i];
      if (e.What == FlashEntry::Kind::File && e.File.Type != kFilePad && !e.File.Deleted() &&
          e.File.Name == name) {
        where += (where.empty() ? "" : "; ") + l.Describe(l.VolumeOf(i)) + " file at " + Where(e);
      }
    }
    // Looking back at earlier files alone reports a pair once, at its later member: for A, B, A
    // the third is refused with the name of the first.
    for (size_t m = 0; m < n; ++m) {
      if (Guid::FromBytes(files[m]) == name) {
        where += (where.empty() ? "" : "; ") + std::string("also given as ") + names[m];
      }
    }
    if (!where.empty()) {
      Bad(path + ": " + what + " is already there: " + where +
          " (--allow-duplicate to add it anyway, or fwimage replace for a new build)");
    }
  }
}

RebaseChoice ParseRebase(const Arguments &a) {
  // Without --rebase the default of RebaseChoice stands. A word other than auto or none goes to
  // ParseNumber, which refuses it when it is not a number, so a misspelt mode is not taken for a
  // default.
  RebaseChoice c;
  if (a.Has("--rebase")) {
    const std::string r = a.Get("--rebase");
    if (r == "auto") {
      c.How = RebaseChoice::Mode::Auto;
    } else if (r == "none") {
      c.How = RebaseChoice::Mode::None;
    } else {
      c.How = RebaseChoice::Mode::Address;
      c.VolumeAddress = ParseNumber("--rebase", r);
    }
  }
  return c;
}

// ---- What an edit did ---------------------------------------------------------------------------

// --out, which a dry run may leave out (it writes nothing).
std::string RequireOut(const Arguments &a) {
  // Get refuses a missing --out. The commands call this at their start and drop the result, so
  // that the refusal comes before the image is read; Conclude calls it again for the path.
  return a.Flag("--dry-run") && !a.Has("--out") ? std::string() : a.Get("--out");
}

// The edited image read back (strictly, as the edits check it anyway).
Listing ReadBack(const std::string &path, const std::vector<uint8_t> &image,
                 std::optional<uint64_t> flashBase, uint64_t budget) {
  // The suffix tells messages about the result from messages about the image as it was given.
  return ReadForEdit(path + " (edited)", image, flashBase, budget);
}

// The end of every edit: what in `files` (in the volume at `position`) would never start where
// the edit put it (a warning,
// or with --strict a refusal), then the output written, unless --dry-run, and the report.
int Conclude(const Arguments &a, const std::string &path, const std::vector<uint8_t> &image,
             const Listing &after, size_t position, const std::vector<Guid> &files,
             const std::vector<std::string> &report) {
  const std::string out = RequireOut(a);
  const StartAnalysis start = AnalyzeStart(after);
  std::vector<std::string> warnings;
  for (const StartFinding &f : start.Findings) {
    // A finding counts when both the GUID and the volume match, so modules that have the problem
    // elsewhere in the image are not blamed on this edit.
    if (std::find(files.begin(), files.end(), after.Entry(f.File).File.Name) != files.end() &&
        after.PositionOf(after.VolumeOf(f.File)) == position) {
      warnings.push_back(DescribeFile(after, f.File) + ": " + f.Text);
    }
  }
  // The refusal has to come before WriteFile, so that under --strict no output is written with
  // modules that would not start.
  if (!warnings.empty() && a.Flag("--strict")) {
    std::string all;
    for (const std::string &w : warnings) {
      all += (all.empty() ? "" : "; ") + w;
    }
    Bad(path + ": refused under --strict, " + std::to_string(warnings.size()) +
        " module(s) would never start: " + all);
  }
  const bool dry = a.Flag("--dry-run");
  // The report follows the write, so an exception from WriteFile leaves no lines that claim a
  // finished edit.
  if (!dry) {
    WriteFile(out, image);
  } else {
    std::cout << "dry run, nothing written; the edit would give:\n";
  }
  for (const std::string &line : report) {
    std::cout << line << "\n";
  }
  // Warnings go to stderr and leave the status at 0, so stdout holds just the report.
  for (const std::string &w : warnings) {
    std::cerr << "fwimage: warning: " << w << "\n";
  }
  if (dry) {
    std::cout << "dry run: "
              << (out.empty() ? std::string("nothing written") : out + " not written") << "\n";
  }
  return 0;
}

// "build N "text"" of a file's VERSION section, or that it has none.
std::string VersionWording(const Listing &l, size_t file) {
  const FileVersion v = VersionOf(l, file);
  return !v.Found     ? "no VERSION section"
         : v.TooShort ? "a VERSION section too short for a build number"
                      : v.BuildText();
}

// The entry of file `name` in the volume at position `position`.
size_t FileIn(const Listing &l, size_t position, const Guid &name) {
  // SIZE_MAX stands for not found, here and at the end, and must be tested before the result is
  // used as an index. The first live, non-pad file of that name directly in the volume wins.
  if (position >= l.Volumes.size()) {
    return SIZE_MAX;
  }
  const size_t volume = l.Volumes[position];
  const size_t end = EndOfSubtree(l.Survey.Entries, volume);
  for (size_t i = volume + 1; i < end; ++i) {
    const FlashEntry &e = l.Entry(i);
    if (e.What == FlashEntry::Kind::File && e.File.Type != kFilePad && !e.File.Deleted() &&
        e.File.Name == name && l.VolumeOf(i) == volume) {
      return i;
    }
  }
  return SIZE_MAX;
}

// Reads everything and resolves the volume before the image is touched. InsertFiles then changes
// `image` in memory, ReadBack parses the result, and Conclude writes it, so a failure on the way
// leaves the output alone.
int Insert(const Arguments &a) {
  if (a.Positional.size() < 2) {
    Bad("insert takes an image and at least one FFS file");
  }
  const std::string path = a.Positional[0];
  RequireOut(a);
  const std::string volumeText = a.Get("--volume");
  std::vector<uint8_t> image = ReadFile(path);
  const std::vector<std::string> names(a.Positional.begin() + 1, a.Positional.end());
  InsertRequest request;
  request.Files = ReadFfsFiles(names);
  request.Apriori = a.Flag("--apriori");
  request.Grow = a.Flag("--grow");
  request.DecodedBudget = a.DecodedBudget;
  request.FlashBase = FlashBase(a, image);
  request.Rebase = ParseRebase(a);
  const Listing l = ReadForEdit(path, image, request.FlashBase, request.DecodedBudget);
  const size_t volume = ResolveVolume(l, path, "--volume", volumeText);
  Guard(l, path, volume, request.Files, names, a, true);
  // The position in the volume list carries over the edit, where an entry index would not: `after`
  // numbers its entries anew, and Conclude compares positions in it.
  request.VolumeIndex = l.PositionOf(volume);
  InsertReport report;
  // The time covers the edit and the read back, on a clock that does not jump when the system time
  // is set.
  const auto start = std::chrono::steady_clock::now();
  if (const host_result::Status done = InsertFiles(image, request, report); !done) {
    // The hint is given just where --grow could help: it was not asked for, the volume is not
    // directly in flash and the failure was lack of room.
    Bad(path + ": " + l.Describe(volume) + ": " + done.failure().message +
        (!request.Grow && !l.Entry(volume).InFlash && report.NoRoom
             ? " (--grow lets a volume inside compressed data grow as far as its file allows)"
             : ""));
  }
  const Listing after = ReadBack(path, image, request.FlashBase, request.DecodedBudget);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<std::string> lines;
  std::string line =
      "inserted " + std::to_string(request.Files.size()) + " file(s) into " + l.Describe(volume);
  for (size_t at : report.FileOffsets) {
    line += " +" + Hex(at);
  }
  lines.push_back(line);
  if (report.GrownTo != 0) {
    lines.push_back("volume grown from " + Hex(report.GrownFrom) + " to " + Hex(report.GrownTo) +
                    " bytes");
  }
  // Only files that execute in place are rebased; drivers are relocated by their loader.
  size_t placed = 0;
  for (const auto &f : request.Files) {
    placed += FileLinkedAddress(f) ? 1 : 0;
  }
  if (report.RebasedTo && placed != 0) {
    lines.push_back("images of " + std::to_string(placed) +
                    " file(s) that execute in place rebased for the volume at " +
                    Hex(*report.RebasedTo));
  }
  if (report.Compressed) {
    lines.push_back("LZMA section rebuilt: " + Hex(report.CompressedBefore) + " -> " +
                    Hex(report.CompressedAfter) + " bytes, " + Hex(report.DecodedSize) +
                    " bytes decoded");
  }
  if (request.Apriori) {
    lines.push_back("a-priori list extended");
  }
  char took[32];
  std::snprintf(took, sizeof took, "took %.2f s", seconds);
  lines.push_back(took);
  std::vector<Guid> files;
  for (const auto &f : request.Files) {
    files.push_back(Guid::FromBytes(f));
  }
  return Conclude(a, path, image, after, request.VolumeIndex.value_or(0), files, lines);
}

int Replace(const Arguments &a) {
  if (a.Positional.size() != 2) {
    Bad("replace takes an image and one FFS file");
  }
  const std::string path = a.Positional[0];
  RequireOut(a);
  std::vector<uint8_t> image = ReadFile(path);
  FileEditRequest request;
  request.NewFile = ReadFfsFiles({a.Positional[1]})[0];
  request.DecodedBudget = a.DecodedBudget;
  // The new file's own GUID picks the file to replace, so a replacement must carry the name of the
  // old build.
  request.File = Guid::FromBytes(request.NewFile);
  request.FlashBase = FlashBase(a, image);
  request.Rebase = ParseRebase(a);
  const Listing l = ReadForEdit(path, image, request.FlashBase, request.DecodedBudget);
  const size_t volume = VolumeHolding(l, path, a, request.File);
  RefuseSecondCopy(l, path, volume, request.File);
  request.VolumeIndex = l.PositionOf(volume);
  const size_t old = FileIn(l, request.VolumeIndex, request.File);
  if (old == SIZE_MAX) {
    // --volume names a volume without the file: say where it is.
    Arguments anywhere = a;
    // Erasing the option from a copy makes VolumeHolding look over the image by itself, while `a`
    // keeps what the user gave.
    anywhere.Options.erase("--volume");
    const size_t holder = VolumeHolding(l, path, anywhere, request.File);
    Bad(path + ": file " + request.File.ToString() + " is not in " + l.Describe(volume) +
        "; it is in " + l.Describe(holder) + " (--volume " + std::to_string(l.PositionOf(holder)) +
        ")");
  }
  // No duplicate check, as the name must be present; phase and machine are still checked, because
  // the new build may have another type or machine than the old.
  Guard(l, path, volume, {request.NewFile}, {a.Positional[1]}, a, false);
  FileEditReport report;
  if (const host_result::Status done = ReplaceFile(image, request, report); !done) {
    Bad(path + ": " + l.Describe(volume) + ": " + done.failure().message);
  }
  const Listing after = ReadBack(path, image, request.FlashBase, request.DecodedBudget);
  const size_t now = FileIn(after, request.VolumeIndex, request.File);
  std::vector<std::string> lines;
  lines.push_back("replaced file " + request.File.ToString() +
                  (l.Entry(old).Ui.empty() ? "" : " \"" + l.Entry(old).Ui + "\"") + " in " +
                  l.Describe(volume) + ": +" + Hex(report.OldOffset) +
                  (report.Moved ? " -> +" + Hex(report.NewOffset) +
                                      " (did not fit at its place; the old one is a pad file now)"
                                : std::string(" (at its place)")));
  // A file that is not found again in `after` shows as "?" instead of being used as an index.
  lines.push_back("  version: " + VersionWording(l, old) + " -> " +
                  (now == SIZE_MAX ? std::string("?") : VersionWording(after, now)));
  lines.push_back("  size: " + Hex(l.Entry(old).File.Size) + " -> " + Hex(request.NewFile.size()) +
                  " bytes");
  if (report.RebasedTo) {
    lines.push_back("images that execute in place rebased for the file at " +
                    Hex(*report.RebasedTo));
  }
  return Conclude(a, path, image, after, request.VolumeIndex, {request.File}, lines);
}

// The a-priori list of the volume at `position` without `file`: rewritten at its place (the
// shorter list always fits), or removed when nothing is left on it. False when the list does
// not name the file.
bool DropFromApriori(std::vector<uint8_t> &image, const Listing &l, size_t position,
                     const Guid &file, const FileEditRequest &base, std::string &what) {
  for (const Guid &list : {guids::kPeiAprioriFile, guids::kDxeAprioriFile}) {
    const size_t at = FileIn(l, position, list);
    if (at == SIZE_MAX) {
      continue;
    }
    const FlashEntry &e = l.Entry(at);
    std::vector<Guid> kept;
    bool listed = false;
    // The other entries keep their order, which is the dispatch order that an a-priori list sets.
    // A GUID listed twice is dropped twice.
    for (const Guid &g : AprioriEntries(e)) {
      if (g == file) {
        listed = true;
      } else {
        kept.push_back(g);
      }
    }
    if (!listed) {
      continue;
    }
    // The copy keeps the volume, flash base and budget of `base` and swaps in the list's GUID, so
    // the calls below act on the list file and not on the file taken off it.
    FileEditRequest request = base;
    request.File = list;
    FileEditReport report;
    if (kept.empty()) {
      if (const host_result::Status done = RemoveFile(image, request, report); !done) {
        Bad(l.Describe(l.Volumes[position]) + ": a-priori list: " + done.failure().message);
      }
      what = "a-priori list removed (it named only that file)";
      return true;
    }
    std::vector<uint8_t> body;
    // An a-priori file is a plain run of 16-byte GUIDs in a raw section, so three kept entries
    // make a body of 48 bytes.
    for (const Guid &g : kept) {
      body.insert(body.end(), g.Bytes.begin(), g.Bytes.end());
    }
    std::vector<uint8_t> data = MakeSection(kSectionRaw, body);
    std::string err;
    // RebuildFile is handed the old list's bytes and header and puts the new file into
    // request.NewFile, which ReplaceFile then takes from there, so it has to run first.
    if (!RebuildFile(e.Bytes, e.File, data, request.NewFile, err)) {
      Bad(l.Describe(l.Volumes[position]) + ": a-priori list: " + err);
    }
    if (const host_result::Status done = ReplaceFile(image, request, report); !done) {
      Bad(l.Describe(l.Volumes[position]) + ": a-priori list: " + done.failure().message);
    }
    what = "file taken off the a-priori list (" + std::to_string(kept.size()) + " entries left)";
    return true;
  }
  return false;
}

// Takes the file out, then with --apriori edits the image a second time to drop its entry from the
// a-priori list. Both edits are made in memory, so a failure in the second leaves no half-done
// output.
int Remove(const Arguments &a) {
  if (a.Positional.size() != 1) {
    Bad("remove takes one image");
  }
  const std::string path = a.Positional[0];
  RequireOut(a);
  std::vector<uint8_t> image = ReadFile(path);
  FileEditRequest request;
  request.FlashBase = FlashBase(a, image);
  request.DecodedBudget = a.DecodedBudget;
  const Listing l = ReadForEdit(path, image, request.FlashBase, request.DecodedBudget);
  request.File = ResolveFile(l, path, "--file", a.Get("--file"));
  const size_t volume = VolumeHolding(l, path, a, request.File);
  RefuseSecondCopy(l, path, volume, request.File);
  request.VolumeIndex = l.PositionOf(volume);
  const size_t old = FileIn(l, request.VolumeIndex, request.File);
  FileEditReport report;
  if (const host_result::Status done = RemoveFile(image, request, report); !done) {
    Bad(path + ": " + l.Describe(volume) + ": " + done.failure().message);
  }
  std::vector<std::string> lines;
  lines.push_back("removed file " + request.File.ToString() +
                  (old != SIZE_MAX && !l.Entry(old).Ui.empty() ? " \"" + l.Entry(old).Ui + "\""
                                                               : std::string()) +
                  " from " + l.Describe(volume) + " +" + Hex(report.OldOffset) +
                  (old != SIZE_MAX ? " (" + VersionWording(l, old) + ", " +
                                         Hex(l.Entry(old).File.Size) + " bytes)"
                                   : std::string()));
  if (a.Flag("--apriori")) {
    // The removal changed the image, so the list has to be found in a fresh listing and not in
    // `l`, whose offsets describe the bytes before it.
    const Listing between = ReadBack(path, image, request.FlashBase, request.DecodedBudget);
    std::string what;
    if (DropFromApriori(image, between, request.VolumeIndex, request.File, request, what)) {
      lines.push_back(what);
    } else {
      lines.push_back("no a-priori list of the volume names the file");
    }
  } else {
    // Without --apriori the list is left as it is, and the report says so when the removed file is
    // still named on it.
    for (const Guid &list : {guids::kPeiAprioriFile, guids::kDxeAprioriFile}) {
      const size_t at = FileIn(l, request.VolumeIndex, list);
      if (at == SIZE_MAX) {
        continue;
      }
      const auto entries = AprioriEntries(l.Entry(at));
      if (std::find(entries.begin(), entries.end(), request.File) != entries.end()) {
        lines.push_back("the file's entry in the a-priori list is kept (--apriori removes it)");
      }
    }
  }
  // Read again after the second edit as well, since `between` does not show a list that was
  // rewritten or removed.
  const Listing after = ReadBack(path, image, request.FlashBase, request.DecodedBudget);
  return Conclude(a, path, image, after, request.VolumeIndex, {}, lines);
}

int AddVolumeCommand(const Arguments &a) {
  if (a.Positional.size() < 2) {
    Bad("add-volume takes an image and at least one FFS file");
  }
  const std::string path = a.Positional[0];
  AddVolumeRequest request;
  RequireOut(a);
  request.Volume.Name = ParseGuidArgument(
      "--name", a.Has("--name") ? a.Get("--name") : std::string(kDefaultVolumeName));
  request.FileName = ParseGuidArgument(
      "--file-guid", a.Has("--file-guid") ? a.Get("--file-guid") : kDefaultVolumeFileName);
  std::vector<uint8_t> image = ReadFile(path);
  const std::vector<std::string> names(a.Positional.begin() + 1, a.Positional.end());
  request.Files = ReadFfsFiles(names);
  request.FlashBase = FlashBase(a, image);
  request.DecodedBudget = a.DecodedBudget;
  const Listing l = ReadForEdit(path, image, request.FlashBase, request.DecodedBudget);
  for (size_t v : l.Volumes) {
    // The name has to be new, because the added volume is found again by it in `after`.
    if (l.Entry(v).Volume.Name == request.Volume.Name) {
      Bad(path + ": volume name " + request.Volume.Name.ToString() + " is already taken by " +
          l.Describe(v) + " (choose another with --name)");
    }
  }
  if (a.Has("--into")) {
    request.IntoIndex = l.PositionOf(ResolveVolume(l, path, "--into", a.Get("--into")));
  } else {
    // The volume in flash with the most free space, named or not.
    size_t best = 0;
    for (size_t v : l.Volumes) {
      const FlashEntry &e = l.Entry(v);
      // With free space of 0x2000, 0x8000 and 0x8000 the second volume is taken: a tie keeps the
      // earlier one. A full volume never beats the starting 0, so when none has room IntoIndex
      // keeps its default.
      if (e.Depth == 0 && e.Volume.HasFileSystem &&
          e.Volume.Length - e.Volume.FreeSpaceOffset > best) {
        best = e.Volume.Length - e.Volume.FreeSpaceOffset;
        request.IntoIndex = l.PositionOf(v);
      }
    }
  }
  // The new volume's files and the file that wraps it must not be in the image already.
  std::vector<std::vector<uint8_t>> all = request.Files;
  std::vector<std::string> allNames = names;
  // Guard reads just the GUID and the type byte when it has no target, so a zeroed header with
  // those two filled in is enough to check the wrapping file's name.
  std::vector<uint8_t> wrapper(kFileHeaderSize, 0);
  std::copy(request.FileName.Bytes.begin(), request.FileName.Bytes.end(), wrapper.begin());
  wrapper[18] = kFileFvImage;
  all.push_back(wrapper);
  // Refusals about the wrapper name the option that chooses its GUID, as there is no path to show.
  allNames.push_back("--file-guid");
  // No target means no phase or machine checks here; what remains is the search for names already
  // in the image or given twice.
  Guard(l, path, std::nullopt, all, allNames, a, true);
  AddVolumeReport report;
  if (const host_result::Status done = AddVolume(image, request, report); !done) {
    Bad(path + ": " + done.failure().message);
  }
  const Listing after = ReadBack(path, image, request.FlashBase, request.DecodedBudget);
  std::vector<Guid> files;
  for (const auto &f : request.Files) {
    files.push_back(Guid::FromBytes(f));
  }
  // If the name is not found, SIZE_MAX matches no position, and Conclude gives no warnings.
  size_t added = SIZE_MAX;
  for (size_t v : after.Volumes) {
    if (after.Entry(v).Volume.Name == request.Volume.Name) {
      added = after.PositionOf(v);
    }
  }
  return Conclude(a, path, image, after, added, files,
                  {"volume " + request.Volume.Name.ToString() + " of " + Hex(report.VolumeLength) +
                   " bytes " + "added at " + Hex(report.VolumeAddress) + " (file +" +
                   Hex(report.FileOffset) + ")" +
                   (report.ImagesRebased ? ", images that execute in place rebased for it" : "")});
}

} // namespace

// The option lists follow what the functions use: add-volume has no --allow-phase or
// --allow-machine, because its Guard call has no volume to compare with, and remove has no
// --strict, because it hands Conclude no files.
std::vector<Command> EditCommands() {
  return {
      {"insert",
       "IMAGE --volume VOL --out OUT [--apriori] [--rebase auto|none|ADDR] [--grow] "
       "[--allow-phase] [--allow-machine] [--allow-duplicate] [--strict] [--dry-run] "
       "[--flash-base ADDR] [--decoded-budget N] FILE.ffs...",
       {"--volume", "--out", "--apriori", "--rebase", "--grow", "--allow-phase", "--allow-machine",
        "--allow-duplicate", "--strict", "--dry-run", "--flash-base", "--decoded-budget"},
       Insert},
      {"replace",
       "IMAGE --out OUT [--volume VOL] [--rebase auto|none|ADDR] [--allow-phase] "
       "[--allow-machine] [--strict] [--dry-run] [--flash-base ADDR] [--decoded-budget N] "
       "FILE.ffs",
       {"--volume", "--out", "--rebase", "--allow-phase", "--allow-machine", "--strict",
        "--dry-run", "--flash-base", "--decoded-budget"},
       Replace},
      {"remove",
       "IMAGE --file FILE --out OUT [--volume VOL] [--apriori] [--dry-run] [--flash-base ADDR] "
       "[--decoded-budget N]",
       {"--file", "--out", "--volume", "--apriori", "--dry-run", "--flash-base",
        "--decoded-budget"},
       Remove},
      {"add-volume",
       "IMAGE --out OUT [--into VOL] [--name GUID] [--file-guid GUID] [--allow-duplicate] "
       "[--strict] [--dry-run] [--flash-base ADDR] [--decoded-budget N] FILE.ffs...",
       {"--out", "--into", "--name", "--file-guid", "--allow-duplicate", "--strict", "--dry-run",
        "--flash-base", "--decoded-budget"},
       AddVolumeCommand},
  };
}

} // namespace fwimage
