// The edits of an image: insert, replace, remove and add-volume.
#include "commands.h"
#include "reading.h"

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
  if (!ParseFileHeader(file, 0, true, f, err) ||
      !ParseSections(std::span<const uint8_t>(file).subspan(f.DataOffset(), f.DataSize()), sections,
                     err)) {
    return machines;
  }
  for (const SectionInfo &s : sections) {
    ImageFacts facts;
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
  const size_t volume = target.value_or(0);
  const std::string phase = target ? VolumePhase(l.Survey.Entries, volume) : "";
  const std::vector<uint16_t> machines =
      target ? VolumeMachines(l.Survey.Entries, volume) : std::vector<uint16_t>{};
  for (size_t n = 0; n < files.size(); ++n) {
    const std::vector<uint8_t> &file = files[n];
    const Guid name = Guid::FromBytes(file);
    const uint8_t type = file[18];
    const std::string what =
        names[n] + ": file " + name.ToString() + " (" + FileTypeName(type) + ")";
    if (!a.Flag("--allow-phase") &&
        ((phase == "PEI" && IsDxeFile(type)) || (phase == "DXE" && IsPeiFile(type)))) {
      Bad(path + ": " + what + " is not dispatched in " + l.Describe(volume) + ", which holds " +
          phase + " modules (--allow-phase to put it there anyway)");
    }
    if (!a.Flag("--allow-machine") && !machines.empty()) {
      for (uint16_t m : FileMachines(file)) {
        if (std::find(machines.begin(), machines.end(), m) == machines.end()) {
          std::string have;
          for (uint16_t v : machines) {
            have += (have.empty() ? "" : "/") + std::string(MachineName(v));
          }
          Bad(path + ": " + what + " holds a " + MachineName(m) + " image; the images in " +
              l.Describe(volume) + " are " + have + " (--allow-machine to put it there anyway)");
        }
      }
    }
    if (!checkDuplicates) {
      continue;
    }
    // One volume never holds two files of one name (a lookup by name finds only the first).
    const size_t end = target ? EndOfSubtree(l.Survey.Entries, volume) : 0;
    for (size_t i = volume + 1; i < end; ++i) {
      const FlashEntry &e = l.Survey.Entries[i];
      if (e.What == FlashEntry::Kind::File && e.File.Type != kFilePad && !e.File.Deleted() &&
          e.File.Name == name && l.VolumeOf(i) == volume) {
        Bad(path + ": " + what + " is already in " + l.Describe(volume) + " at " + Where(e) +
            " (use replace)");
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
    for (size_t m = 0; m < n; ++m) {
      if (Guid::FromBytes(files[m]) == name) {
        where += (where.empty() ? "" : "; ") + std::string("also given as ") + names[m];
      }
    }
    if (!where.empty()) {
      Bad(path + ": " + what + " is already there: " + where +
          " (--allow-duplicate to add it anyway, or use replace)");
    }
  }
}

RebaseChoice ParseRebase(const Arguments &a) {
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


int Insert(const Arguments &a) {
  if (a.Positional.size() < 2) {
    Bad("insert takes an image and at least one FFS file");
  }
  const std::string path = a.Positional[0];
  const std::string out = a.Get("--out");
  const std::string volumeText = a.Get("--volume");
  std::vector<uint8_t> image = ReadFile(path);
  const std::vector<std::string> names(a.Positional.begin() + 1, a.Positional.end());
  InsertRequest request;
  request.Files = ReadFfsFiles(names);
  request.Apriori = a.Flag("--apriori");
  request.Grow = a.Flag("--grow");
  request.DecodedBudget = gDecodedBudget;
  request.FlashBase = FlashBase(a, image);
  request.Rebase = ParseRebase(a);
  const Listing l = ReadForEdit(path, image, request.FlashBase);
  const size_t volume = ResolveVolume(l, path, "--volume", volumeText);
  Guard(l, path, volume, request.Files, names, a, true);
  request.VolumeIndex = l.PositionOf(volume);
  InsertReport report;
  std::string err;
  const auto start = std::chrono::steady_clock::now();
  if (!InsertFiles(image, request, report, err)) {
    if (!request.Grow && !l.Entry(volume).InFlash &&
        err.find("does not fit") != std::string::npos) {
      err += " (--grow lets a volume inside compressed data grow as far as its file allows)";
    }
    Bad(path + ": " + l.Describe(volume) + ": " + err);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  WriteFile(out, image);
  std::cout << "inserted " << request.Files.size() << " file(s) into " << l.Describe(volume);
  for (size_t at : report.FileOffsets) {
    std::cout << " +" << Hex(at);
  }
  std::cout << "\n";
  if (report.GrownTo != 0) {
    std::cout << "volume grown from " << Hex(report.GrownFrom) << " to " << Hex(report.GrownTo)
              << " bytes\n";
  }
  if (report.RebasedTo) {
    std::cout << "images that execute in place rebased for the volume at " << Hex(*report.RebasedTo)
              << "\n";
  }
  if (report.Compressed) {
    std::cout << "LZMA section rebuilt: " << Hex(report.CompressedBefore) << " -> "
              << Hex(report.CompressedAfter) << " bytes, " << Hex(report.DecodedSize)
              << " bytes decoded\n";
  }
  if (request.Apriori) {
    std::cout << "a-priori list extended\n";
  }
  std::printf("took %.2f s\n", seconds);
  return 0;
}

int Replace(const Arguments &a) {
  if (a.Positional.size() != 2) {
    Bad("replace takes an image and one FFS file");
  }
  const std::string path = a.Positional[0];
  const std::string out = a.Get("--out");
  std::vector<uint8_t> image = ReadFile(path);
  FileEditRequest request;
  request.NewFile = ReadFfsFiles({a.Positional[1]})[0];
  request.DecodedBudget = gDecodedBudget;
  request.File = Guid::FromBytes(request.NewFile);
  request.FlashBase = FlashBase(a, image);
  request.Rebase = ParseRebase(a);
  const Listing l = ReadForEdit(path, image, request.FlashBase);
  const size_t volume = VolumeHolding(l, path, a, request.File);
  RefuseSecondCopy(l, path, volume, request.File);
  Guard(l, path, volume, {request.NewFile}, {a.Positional[1]}, a, false);
  request.VolumeIndex = l.PositionOf(volume);
  FileEditReport report;
  std::string err;
  if (!ReplaceFile(image, request, report, err)) {
    Bad(path + ": " + l.Describe(volume) + ": " + err);
  }
  WriteFile(out, image);
  std::cout << "replaced file " << request.File.ToString() << " in " << l.Describe(volume) << ": +"
            << Hex(report.OldOffset)
            << (report.Moved ? " -> +" + Hex(report.NewOffset) +
                                   " (did not fit at its place; the old one is a pad file now)"
                             : std::string(" (at its place)"))
            << "\n";
  if (report.RebasedTo) {
    std::cout << "images that execute in place rebased for the file at " << Hex(*report.RebasedTo)
              << "\n";
  }
  return 0;
}

int Remove(const Arguments &a) {
  if (a.Positional.size() != 1) {
    Bad("remove takes one image");
  }
  const std::string path = a.Positional[0];
  const std::string out = a.Get("--out");
  std::vector<uint8_t> image = ReadFile(path);
  FileEditRequest request;
  request.File = ParseGuidArgument("--file", a.Get("--file"));
  request.FlashBase = FlashBase(a, image);
  request.DecodedBudget = gDecodedBudget;
  const Listing l = ReadForEdit(path, image, request.FlashBase);
  const size_t volume = VolumeHolding(l, path, a, request.File);
  RefuseSecondCopy(l, path, volume, request.File);
  request.VolumeIndex = l.PositionOf(volume);
  FileEditReport report;
  std::string err;
  if (!RemoveFile(image, request, report, err)) {
    Bad(path + ": " + l.Describe(volume) + ": " + err);
  }
  WriteFile(out, image);
  std::cout << "removed file " << request.File.ToString() << " from " << l.Describe(volume) << " +"
            << Hex(report.OldOffset) << "\n";
  return 0;
}

int AddVolumeCommand(const Arguments &a) {
  if (a.Positional.size() < 2) {
    Bad("add-volume takes an image and at least one FFS file");
  }
  const std::string path = a.Positional[0];
  AddVolumeRequest request;
  const std::string out = a.Get("--out");
  request.Volume.Name = ParseGuidArgument(
      "--name", a.Has("--name") ? a.Get("--name") : std::string(kDefaultVolumeName));
  request.FileName = ParseGuidArgument(
      "--file-guid", a.Has("--file-guid") ? a.Get("--file-guid") : kDefaultVolumeFileName);
  std::vector<uint8_t> image = ReadFile(path);
  const std::vector<std::string> names(a.Positional.begin() + 1, a.Positional.end());
  request.Files = ReadFfsFiles(names);
  request.FlashBase = FlashBase(a, image);
  request.DecodedBudget = gDecodedBudget;
  const Listing l = ReadForEdit(path, image, request.FlashBase);
  for (size_t v : l.Volumes) {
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
  std::vector<uint8_t> wrapper(kFileHeaderSize, 0);
  std::copy(request.FileName.Bytes.begin(), request.FileName.Bytes.end(), wrapper.begin());
  wrapper[18] = kFileFvImage;
  all.push_back(wrapper);
  allNames.push_back("--file-guid");
  Guard(l, path, std::nullopt, all, allNames, a, true);
  AddVolumeReport report;
  std::string err;
  if (!AddVolume(image, request, report, err)) {
    Bad(path + ": " + err);
  }
  WriteFile(out, image);
  std::cout << "volume " << request.Volume.Name.ToString() << " of " << Hex(report.VolumeLength)
            << " bytes added at " << Hex(report.VolumeAddress) << " (file +"
            << Hex(report.FileOffset) << ")"
            << (report.ImagesRebased ? ", images that execute in place rebased for it" : "")
            << "\n";
  return 0;
}

} // namespace

std::vector<Command> EditCommands() {
  return {
      {"insert",
       "IMAGE --volume VOL --out OUT [--apriori] [--rebase auto|none|ADDR] [--grow] "
       "[--allow-phase] [--allow-machine] [--allow-duplicate] [--flash-base ADDR] "
       "[--decoded-budget N] FILE.ffs...",
       {"--volume", "--out", "--rebase", "--flash-base", "--decoded-budget", "--apriori", "--grow",
        "--allow-phase", "--allow-machine", "--allow-duplicate"},
       Insert},
      {"replace",
       "IMAGE --out OUT [--volume VOL] [--rebase auto|none|ADDR] [--allow-machine] "
       "[--flash-base ADDR] [--decoded-budget N] FILE.ffs",
       {"--volume", "--out", "--rebase", "--flash-base", "--decoded-budget", "--allow-machine"},
       Replace},
      {"remove",
       "IMAGE --file GUID --out OUT [--volume VOL] [--flash-base ADDR] [--decoded-budget N]",
       {"--volume", "--out", "--file", "--flash-base", "--decoded-budget"}, Remove},
      {"add-volume",
       "IMAGE --out OUT [--into VOL] [--name GUID] [--file-guid GUID] [--allow-duplicate] "
       "[--flash-base ADDR] [--decoded-budget N] FILE.ffs...",
       {"--out", "--into", "--name", "--file-guid", "--flash-base", "--decoded-budget",
        "--allow-duplicate"},
       AddVolumeCommand},
  };
}

} // namespace fwimage
