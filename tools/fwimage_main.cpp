// fwimage: FFS files, firmware volumes and UEFI flash images.
//
//   fwimage list IMAGE [--flash-base ADDR] [--decoded-budget N] [--description FILE] [--json]
//   fwimage check IMAGE [--flash-base ADDR] [--decoded-budget N]
//   fwimage insert IMAGE --volume VOL --out OUT [--apriori] [--rebase auto|none|ADDR] [--grow]
//                  [--allow-phase] [--allow-machine] [--allow-duplicate] [--flash-base ADDR]
//                  [--decoded-budget N] FILE.ffs...
//   fwimage replace IMAGE --out OUT [--volume VOL] [--rebase auto|none|ADDR] [--allow-machine]
//                  [--flash-base ADDR] [--decoded-budget N] FILE.ffs
//   fwimage remove IMAGE --file GUID --out OUT [--volume VOL] [--flash-base ADDR] [--decoded-budget
//   N] fwimage extract IMAGE --out OUT (--file GUID [--section TYPE] | --volume VOL) fwimage
//   add-volume IMAGE --out OUT [--into VOL] [--name GUID] [--file-guid GUID]
//                  [--allow-duplicate] [--flash-base ADDR] [--decoded-budget N] FILE.ffs...
//   fwimage make-ffs --description FILE --module NAME --image IMAGE --out OUT [--version TEXT]
//                  [--build N]
//   fwimage make-volume --out OUT [--name GUID] [--size N] [--block-size N] [--base ADDR]
//                  FILE.ffs...
//   fwimage --version
//
// VOL is a volume's name GUID, its file-system GUID when no other volume has that one, or its
// position #N as `list` prints it (N or #N).
//
// Faults in the input are reported as one line on stderr naming what and where, with exit
// status 2; nothing is written then. Output files are written whole or not at all. `check`
// exits with 1 when the image holds a fault.
#include "debug_record.h"
#include "depex.h"
#include "host_text.h"
#include "ffs.h"
#include "firmware_volume.h"
#include "flash_edit.h"
#include "flash_image.h"
#include "flash_survey.h"
#include "guid.h"
#include "guid_names.h"
#include "image_rebase.h"
#include "lzma_section.h"
#include "module_file.h"
#include "board_version.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Also the status of `list` for an image with faults, although its listing has been printed by
// then; `check` uses kExitFaultFound for the same image.
constexpr int kExitBadInput = 2;
constexpr int kExitFaultFound = 1;
// The two parts are joined at compile time, so BOARD_VERSION_TEXT has to be a macro that expands
// to a string literal.
const char *const kVersion = "fwimage " BOARD_VERSION_TEXT;

// Volume name of a volume built by make-volume or add-volume without --name, and the file
// that add-volume wraps it in without --file-guid.
const char *const kDefaultVolumeName = "3A5B0C71-9E2D-4F68-B1A4-6C0D8E27F5B3";
// The defaults are fixed, so a second add-volume on the same image needs --name: the first default
// name is found in the image and refused. The same goes for the wrapping file's GUID, except that
// --allow-duplicate lets that one through.
const char *const kDefaultVolumeFileName = "D4F1A8E6-27B3-4C59-8E0A-93B6C2F71D45";

// The options named here are kept by hand. Those that are really accepted are the lists that main
// passes to Parse, so a new option has to be added in both places.
const char *const kUsage =
    "usage: fwimage list IMAGE [--flash-base ADDR] [--decoded-budget N] [--description FILE] "
    "[--json]\n"
    "       fwimage check IMAGE [--flash-base ADDR] [--decoded-budget N]\n"
    "       fwimage insert IMAGE --volume VOL --out OUT [--apriori] [--rebase auto|none|ADDR]\n"
    "                      [--grow] [--allow-phase] [--allow-machine] [--allow-duplicate]\n"
    "                      [--flash-base ADDR] [--decoded-budget N] FILE.ffs...\n"
    "       fwimage replace IMAGE --out OUT [--volume VOL] [--rebase auto|none|ADDR]\n"
    "                      [--allow-machine] [--flash-base ADDR] [--decoded-budget N] FILE.ffs\n"
    "       fwimage remove IMAGE --file GUID --out OUT [--volume VOL] [--flash-base ADDR] "
    "[--decoded-budget N]\n"
    "       fwimage extract IMAGE --out OUT (--file GUID [--section TYPE] | --volume VOL)\n"
    "       fwimage add-volume IMAGE --out OUT [--into VOL] [--name GUID] [--file-guid GUID]\n"
    "                      [--allow-duplicate] [--flash-base ADDR] [--decoded-budget N] "
    "FILE.ffs...\n"
    "       fwimage make-ffs --description FILE --module NAME --image IMAGE --out OUT "
    "[--version TEXT] [--build N]\n"
    "       fwimage make-volume --out OUT [--name GUID] [--size N] [--block-size N]\n"
    "                      [--base ADDR] FILE.ffs...\n"
    "       fwimage --version\n"
    "VOL: a volume's name GUID, its file-system GUID when unique, or its position #N in list.\n";

// Not derived from std::exception, so a handler for that type does not take it; main has a handler
// of its own that prints Message.
struct BadInput {
  std::string Message;
};

// The attribute matters to the callers: ResolveVolume and Extract end in a call of Bad with no
// return after it, and code after a check may count on the check having passed.
[[noreturn]] void Bad(const std::string &message) {
  throw BadInput{message};
}

// Loads the whole file into memory. An empty file gives an empty vector and no error, so the
// callers' parsers have to cope with zero bytes.
std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Bad(path + ": cannot be read: " + std::strerror(errno));
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Written to a temporary name next to the target and renamed: a failed write leaves nothing.
void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  // Standing in the target's directory keeps the temporary file on the same file system, which
  // rename needs; it cannot move a file from one to another.
  const std::string temporary = path + ".fwimage-tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    Bad(path + ": cannot be written: " + std::strerror(errno));
  }
  size_t done = 0;
  // A write may take fewer bytes than asked, so the loop goes on from where the last one ended: of
  // 10000 bytes with 4096 taken, the next call starts at 4096 and asks for 5904. With no bytes the
  // loop is skipped and an empty file is still created.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      // The reason is taken before close and unlink, since either may overwrite errno. A write
      // that returns 0 sets no errno, so a full device is reported for it.
      const std::string reason = std::strerror(n < 0 ? errno : ENOSPC);
      ::close(fd);
      ::unlink(temporary.c_str());
      Bad(path + ": cannot be written: " + reason);
    }
    done += static_cast<size_t>(n);
  }
  // close can still report a write that failed late. The rename runs only if close succeeded, so
  // the target is replaced only once all the bytes have been accepted.
  if (::close(fd) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    Bad(path + ": cannot be written: " + reason);
  }
}

// The option goes only into the message. add-volume and make-volume pass their default GUIDs
// through here as well, so those are parsed like a typed one.
Guid ParseGuidArgument(const std::string &option, const std::string &text) {
  const auto g = Guid::Parse(text);
  if (!g) {
    Bad(option + ": '" + text + "' is not a GUID");
  }
  return *g;
}

// One command's parsed command line, as Parse fills it. A valued option given twice keeps its last
// value. For a flag only its presence counts; the stored bool is not looked at.
struct Arguments {
  std::vector<std::string> Positional;
  std::map<std::string, std::string> Options;
  std::map<std::string, bool> Flags;

  bool Has(const std::string &o) const { return Options.count(o) != 0; }
  bool Flag(const std::string &o) const { return Flags.count(o) != 0; }
  // A missing option ends the command here. Commands therefore call Get directly for the options
  // they require and ask Has first for the optional ones.
  std::string Get(const std::string &o) const {
    const auto it = Options.find(o);
    if (it == Options.end()) {
      Bad("missing " + o);
    }
    return it->second;
  }
};

// A number in decimal, or hexadecimal with 0x; refused (not cut) when it is above `max`.
uint64_t ParseNumber(const std::string &option, const std::string &text,
                     uint64_t max = UINT64_MAX) {
  char *end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an ERANGE left by an
  // earlier call would make a good number look out of range.
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // strtoull takes a sign and leading blanks and wraps "-1" around: a number here is digits.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end != 0) {
    Bad(option + ": '" + text + "' is not a number");
  }
  // Both tests are needed. On overflow strtoull returns the largest value, which is not above
  // `max` when the caller left `max` at UINT64_MAX; only errno shows it then.
  if (errno == ERANGE || v > max) {
    Bad(option + ": " + text + " is out of range (at most " + std::to_string(max) + ")");
  }
  return v;
}

// --decoded-budget: bytes (or with a suffix M or G, MiB or GiB) that one image's decoded data
// and listing may take.
uint64_t gDecodedBudget = kDefaultDecodedBudget;
// The suffix is cut off and becomes a shift: "512M" leaves "512" and 20, which gives 536870912
// bytes. A suffix alone leaves an empty text, which ParseNumber refuses as not a number.
uint64_t DecodedBudget(const Arguments &a) {
  if (!a.Has("--decoded-budget")) {
    return kDefaultDecodedBudget;
  }
  std::string text = a.Get("--decoded-budget");
  unsigned shift = 0;
  if (!text.empty() && (text.back() == 'M' || text.back() == 'G')) {
    shift = text.back() == 'M' ? 20 : 30;
    text.pop_back();
  }
  // The limit is lowered by the same shift, so the shift back cannot push bits out at the top.
  // With G at most 17179869183 is accepted.
  const uint64_t v = ParseNumber("--decoded-budget", text, UINT64_MAX >> shift);
  return v << shift;
}

// Splits the arguments after the command word. A name in `valued` takes the next argument whatever
// it looks like, even one that begins with "--"; a name in `flags` stands alone; another "--" name
// is refused. Anything else, including text with a single dash, becomes a positional argument.
Arguments Parse(int argc, char **argv, std::vector<std::string> valued,
                const std::vector<std::string> &flags) {
  Arguments a;
  for (int i = 2; i < argc; ++i) {
    const std::string s = argv[i];
    if (s.rfind("--", 0) == 0) {
      if (std::find(valued.begin(), valued.end(), s) != valued.end()) {
        if (i + 1 >= argc) {
          Bad(s + " needs a value");
        }
        a.Options[s] = argv[++i];
      } else if (std::find(flags.begin(), flags.end(), s) != flags.end()) {
        a.Flags[s] = true;
      } else {
        Bad("unknown option " + s);
      }
    } else {
      a.Positional.push_back(s);
    }
  }
  // Kept in a global, from which ReadOptions and the edit requests take it. Commands that do not
  // accept the option get the default here.
  gDecodedBudget = DecodedBudget(a);
  return a;
}

using host_text::Hex;

// The names the listing uses in dependency expressions: the well-known ones of the
// specifications and those of --description.
GuidNames gListNames = WellKnownGuidNames();
// Hands out the table itself, not a copy. List adds the names of --description to it before
// anything is printed, so that DepexText finds them.
const GuidNames &KnownNames() {
  return gListNames;
}

// Looks only at the well-known names. Those added by --description show up in dependency
// expressions but not here.
std::string GuidText(const Guid &g) {
  const std::string name = WellKnownGuidName(g);
  return name.empty() ? g.ToString() : g.ToString() + " (" + name + ")";
}

// The section's bytes without their header. The span points into the entry, so it must not outlive
// it. A header size larger than the bytes at hand gives an empty span instead of one that reaches
// past the end.
std::span<const uint8_t> SectionBody(const FlashEntry &e) {
  const std::span<const uint8_t> bytes(e.Bytes);
  return e.Section.HeaderSize <= bytes.size() ? bytes.subspan(e.Section.HeaderSize)
                                              : std::span<const uint8_t>();
}

// The callers ask only for the three dependency section types, so what is neither PEI nor SMM is
// decoded as DXE. An expression that cannot be decoded becomes text with the reason, and the
// listing goes on.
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

// ---- Reading an image ---------------------------------------------------------------------------

// Where the flash is mapped: --flash-base, or what the images that execute in place in the
// top-level volumes were linked for, or (none) the image ending at 4 GiB.
std::optional<uint64_t> FlashBase(const Arguments &a, std::span<const uint8_t> image) {
  // Any 64-bit number is taken here. Whether the flash fits the address space at that base is
  // decided by the reader, and Survey turns its message into a refusal.
  if (a.Has("--flash-base")) {
    return ParseNumber("--flash-base", a.Get("--flash-base"));
  }
  return InferFlashBase(image);
}

std::string VolumeName(const VolumeInfo &v) {
  return v.Name ? v.Name->ToString() : std::string("(unnamed)");
}

// The entries of an image with the lookups built over them. Entries stand in depth-first order,
// each parent before its children, with Depth giving the nesting. The other functions pass entry
// indices around, so the entries must not be reordered or removed after Index. Volume positions
// (#n) are a second numbering, and PositionOf leads from an entry index to it.
struct Listing {
  FlashSurvey Survey;
  std::vector<size_t> Volumes; // entry index of volume #n
  std::map<Guid, std::string> UiByFile;

  // To be called once, after the entries are complete: a second call would append the volumes
  // again and so double the positions.
  void Index() {
    for (size_t i = 0; i < Survey.Entries.size(); ++i) {
      const FlashEntry &e = Survey.Entries[i];
      if (e.What == FlashEntry::Kind::Volume) {
        Volumes.push_back(i);
      } else if (e.What == FlashEntry::Kind::File && !e.Ui.empty()) {
        // emplace keeps the first name when several files share a GUID, so the earliest file in
        // the image decides which name is shown.
        UiByFile.emplace(e.File.Name, e.Ui);
      }
    }
  }
  // Gives the number of volumes, which is one past the last position, when the entry is not a
  // volume.
  size_t PositionOf(size_t entry) const {
    return static_cast<size_t>(std::find(Volumes.begin(), Volumes.end(), entry) - Volumes.begin());
  }
  const FlashEntry &Entry(size_t i) const { return Survey.Entries[i]; }
  std::string Describe(size_t volumeEntry) const {
    const FlashEntry &e = Entry(volumeEntry);
    // The sign tells what the number is: "@" an address, "+" an offset in the flash, "~" an offset
    // in decoded data, which has no place of its own in the flash.
    const std::string where =
        e.Address ? "@" + Hex(*e.Address) : (e.InFlash ? "+" : "~") + Hex(e.Offset);
    return "volume " + VolumeName(e.Volume) + " " + where + " #" +
           std::to_string(PositionOf(volumeEntry));
  }
  // The volume a file or section entry belongs to.
  size_t VolumeOf(size_t entry) const {
    // Goes backwards to the nearest volume that is less deep than the entry, which is the
    // innermost one around it. Take an outer volume at depth 0, a nested one at depth 3 and then a
    // file at depth 1: the nested volume comes first on the way back but 3 is not below 1, so the
    // outer one is returned. The loop starts at entry - 1 and includes index 0.
    for (size_t i = entry; i-- > 0;) {
      if (Entry(i).What == FlashEntry::Kind::Volume && Entry(i).Depth < Entry(entry).Depth) {
        return i;
      }
    }
    return 0;
  }
};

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
    // Limits are told from faults by the wording of the reader's message. Whoever rewords one of
    // these messages in the reader has to change it here too, or the image is surveyed instead of
    // refused.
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
  // Has to follow the second reading, since the indices must fit the entries that are finally
  // kept.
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
  // Text made of digits alone, with or without "#", is taken as a position and not tried as a
  // GUID: "3" and "#3" both select the fourth volume, and a number past the last one is refused.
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
  // File-system GUIDs count only when no volume has the GUID as its name. Many volumes can share
  // one file system, so a single volume named by that GUID is found even when several others use
  // it as their file system.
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
  // Nothing matched, so the message lists all volumes with their positions. Unnamed ones are shown
  // with their file system, since the position or that GUID is the only way to select them.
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

// ---- Listing ------------------------------------------------------------------------------------

std::string Where(const FlashEntry &e) {
  // The same notation as in Listing::Describe, which builds it separately; a change to one has to
  // be made in the other.
  return e.Address ? "@" + Hex(*e.Address) : (e.InFlash ? "+" : "~") + Hex(e.Offset);
}

// The image's debug directory: its CodeView record (the symbol file it names), nothing when
// it has none, or why it cannot be read.
std::string DebugText(std::span<const uint8_t> image) {
  std::optional<CodeViewRecord> record;
  std::string err;
  if (!ReadDebugRecord(image, record, err)) {
    return " debug (unreadable: " + err + ")";
  }
  return record ? " debug " + DebugRecordText(*record) : "";
}

// An image that cannot be read is only noted in the text; it does not count as a fault and leaves
// the exit status alone.
std::string ImageText(const FlashEntry &e) {
  ImageFacts facts;
  if (!ReadImageFacts(SectionBody(e), e.Section.Type, facts)) {
    return " (not a readable image)";
  }
  return std::string(" ") + MachineName(facts.Machine) + " entry " + Hex(facts.EntryPoint) +
         " base " + Hex(facts.ImageBase) + DebugText(SectionBody(e));
}

// Prints one line for each entry, indented by two blanks per level. Lines that belong below an
// entry are gathered in `extra` and printed after it: first the a-priori list, then the faults,
// which are looked up by the entry's index.
void PrintListing(const Listing &l) {
  const auto &entries = l.Survey.Entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    const FlashEntry &e = entries[i];
    const std::string indent(2 * e.Depth, ' ');
    std::string line = indent;
    std::vector<std::string> extra;
    switch (e.What) {
    case FlashEntry::Kind::Volume: {
      const VolumeInfo &v = e.Volume;
      const std::string phase = VolumePhase(entries, i);
      line += "volume " + VolumeName(v) + " " + Where(e) + " #" + std::to_string(l.PositionOf(i)) +
              (phase.empty() ? "" : " " + phase) + " length " + Hex(v.Length) + " attributes " +
              Hex(v.Attributes) + " align " + Hex(v.Alignment());
      if (v.HasFileSystem) {
        // Free space runs from FreeSpaceOffset to the end of the volume: a length of 0x100000 with
        // free space from 0xC0000 shows 0x40000 free. Without a known file system there is no such
        // offset, and the file system's GUID is shown instead.
        line += " free " + Hex(v.Length - v.FreeSpaceOffset) + " from +" + Hex(v.FreeSpaceOffset);
      } else {
        line += " file system " + GuidText(v.FileSystem);
      }
      break;
    }
    case FlashEntry::Kind::File: {
      const FileInfo &f = e.File;
      // Padding has no name worth showing, so the case ends before the name, type and a-priori
      // handling.
      if (f.Type == kFilePad) {
        line += "pad " + Where(e) + " size " + Hex(f.Size);
        break;
      }
      line += "file " + f.Name.ToString() + " " + FileTypeName(f.Type) + " " + Where(e) + " size " +
              Hex(f.Size);
      if (f.Alignment() > 1) {
        line += " align " + Hex(f.Alignment());
      }
      if (f.Deleted()) {
        line += " DELETED";
      }
      const bool apriori = f.Name == guids::kPeiAprioriFile || f.Name == guids::kDxeAprioriFile;
      if (!e.Ui.empty()) {
        line += " \"" + e.Ui + "\"";
      } else if (f.Name == guids::kPeiAprioriFile) {
        line += " (PEI a-priori list)";
      } else if (f.Name == guids::kDxeAprioriFile) {
        line += " (DXE a-priori list)";
      }
      // The list is decoded only for a valid file. The number in front of each GUID is its place
      // in the list, counted from 0.
      if (apriori && f.Valid()) {
        size_t n = 0;
        for (const Guid &g : AprioriEntries(e)) {
          const auto ui = l.UiByFile.find(g);
          extra.push_back(
              indent + "  a-priori " + std::to_string(n++) + ": " + g.ToString() +
              (ui == l.UiByFile.end() ? " (not in the image)" : " \"" + ui->second + "\""));
        }
      }
      break;
    }
    case FlashEntry::Kind::Section: {
      const SectionInfo &s = e.Section;
      line += std::string("section ") + SectionTypeName(s.Type) + " " + Where(e) + " size " +
              Hex(s.Size);
      if (s.Type == kSectionGuidDefined) {
        line += " " + GuidText(s.DefinitionGuid);
        if (s.DefinitionGuid == guids::kLzmaSection) {
          line += " LZMA, " + Hex(e.DecodedSize) + " bytes decoded";
        }
      } else if (s.Type == kSectionPeiDepex || s.Type == kSectionDxeDepex ||
                 s.Type == kSectionSmmDepex) {
        line += ": " + DepexText(e);
      } else if (s.Type == kSectionUserInterface) {
        line += ": \"" + SectionText(SectionBody(e)) + "\"";
      } else if (s.Type == kSectionVersion) {
        const auto body = SectionBody(e);
        // A build number (2 bytes), then the text; a body too short for the number is shown
        // as such rather than read past.
        if (body.size() < 2) {
          line += ": (too short for a build number)";
        } else {
          // The build number is stored low byte first, and the shift binds tighter than the |: the
          // bytes 02 01 give 2 | 256 = 258.
          line += ": build " + std::to_string(body[0] | body[1] << 8) + " \"" +
                  SectionText(body.subspan(2)) + "\"";
        }
      } else if (s.Type == kSectionPe32 || s.Type == kSectionTe) {
        line += ImageText(e);
      }
      break;
    }
    }
    std::cout << line << "\n";
    for (const std::string &x : extra) {
      std::cout << x << "\n";
    }
    const auto faults = l.Survey.Faults.find(i);
    if (faults != l.Survey.Faults.end()) {
      for (const std::string &f : faults->second) {
        std::cout << indent << "  FAULT: " << f << "\n";
      }
    }
  }
}

// Builds the same listing as PrintListing with one object per entry, in the same order and with
// `depth` in place of nesting. Keys for facts that are absent are left out, such as `address`,
// `ui` or `faults`. An unnamed volume is the exception: its `name` is there and null.
nlohmann::json JsonListing(const Listing &l, const std::string &path, size_t size,
                           std::optional<uint64_t> flashBase) {
  using nlohmann::json;
  json out;
  out["image"] = path;
  out["size"] = size;
  if (flashBase) {
    out["flashBase"] = *flashBase;
  }
  json entries = json::array();
  const auto &all = l.Survey.Entries;
  for (size_t i = 0; i < all.size(); ++i) {
    const FlashEntry &e = all[i];
    json j;
    j["depth"] = e.Depth;
    j["offset"] = e.Offset;
    j["inFlash"] = e.InFlash;
    if (e.Address) {
      j["address"] = *e.Address;
    }
    switch (e.What) {
    case FlashEntry::Kind::Volume: {
      const VolumeInfo &v = e.Volume;
      j["kind"] = "volume";
      j["position"] = l.PositionOf(i);
      j["name"] = v.Name ? json(v.Name->ToString()) : json(nullptr);
      j["fileSystem"] = v.FileSystem.ToString();
      j["length"] = v.Length;
      j["attributes"] = v.Attributes;
      j["alignment"] = v.Alignment();
      j["phase"] = VolumePhase(all, i);
      if (v.HasFileSystem) {
        // Both keys are missing for a volume whose file system is not known, so a reader must not
        // take a missing value for a full volume.
        j["free"] = v.Length - v.FreeSpaceOffset;
        j["freeFrom"] = v.FreeSpaceOffset;
      }
      break;
    }
    case FlashEntry::Kind::File: {
      const FileInfo &f = e.File;
      j["kind"] = f.Type == kFilePad ? "pad" : "file";
      j["name"] = f.Name.ToString();
      j["type"] = FileTypeName(f.Type);
      j["size"] = f.Size;
      j["alignment"] = f.Alignment();
      j["deleted"] = f.Deleted();
      // A position, not an entry index, so it equals the `position` of the volume's object and can
      // be given to --volume as it is.
      j["volume"] = l.PositionOf(l.VolumeOf(i));
      if (!e.Ui.empty()) {
        j["ui"] = e.Ui;
      }
      if ((f.Name == guids::kPeiAprioriFile || f.Name == guids::kDxeAprioriFile) && f.Valid()) {
        json list = json::array();
        for (const Guid &g : AprioriEntries(e)) {
          list.push_back(g.ToString());
        }
        j["apriori"] = list;
      }
      break;
    }
    case FlashEntry::Kind::Section: {
      const SectionInfo &s = e.Section;
      j["kind"] = "section";
      j["type"] = SectionTypeName(s.Type);
      j["size"] = s.Size;
      if (s.Type == kSectionGuidDefined) {
        j["definition"] = s.DefinitionGuid.ToString();
        const std::string name = WellKnownGuidName(s.DefinitionGuid);
        if (!name.empty()) {
          j["definitionName"] = name;
        }
        if (s.DefinitionGuid == guids::kLzmaSection) {
          j["decodedSize"] = e.DecodedSize;
        }
      } else if (s.Type == kSectionPeiDepex || s.Type == kSectionDxeDepex ||
                 s.Type == kSectionSmmDepex) {
        j["depex"] = DepexText(e);
      } else if (s.Type == kSectionUserInterface) {
        j["text"] = SectionText(SectionBody(e));
      } else if (s.Type == kSectionPe32 || s.Type == kSectionTe) {
        ImageFacts facts;
        // For an unreadable image the machine, entry point, base and debug keys are all missing.
        // With a readable one `debug` has three states: an error text, a record, or no key when
        // the image has no record.
        if (ReadImageFacts(SectionBody(e), s.Type, facts)) {
          j["machine"] = MachineName(facts.Machine);
          j["entryPoint"] = facts.EntryPoint;
          j["imageBase"] = facts.ImageBase;
          std::optional<CodeViewRecord> record;
          std::string err;
          if (!ReadDebugRecord(SectionBody(e), record, err)) {
            j["debug"] = {{"error", err}};
          } else if (record) {
            j["debug"] = {{"type", "CodeView"},
                          {"symbolFile", record->Name},
                          {"guid", record->Signature.ToString()},
                          {"age", record->Age}};
          }
        }
      }
      break;
    }
    }
    const auto faults = l.Survey.Faults.find(i);
    if (faults != l.Survey.Faults.end()) {
      j["faults"] = faults->second;
    }
    entries.push_back(j);
  }
  out["entries"] = entries;
  // The total over all entries, so a reader need not add up the `faults` lists.
  out["faults"] = l.Survey.FaultCount();
  return out;
}

// Reads FFS files given on the command line: each must be one whole FFS file.
std::vector<std::vector<uint8_t>> ReadFfsFiles(const std::vector<std::string> &paths) {
  // The result has the order of `paths`. Guard relies on that when it pairs files[n] with names[n]
  // in its messages.
  std::vector<std::vector<uint8_t>> files;
  for (const std::string &path : paths) {
    std::vector<uint8_t> f = ReadFile(path);
    FileInfo info;
    std::string err;
    std::string what;
    // The tests run from the most telling reason to the least, and the first that applies is
    // reported. The size test has to stand before ParseFileHeader, so that the parser is given at
    // least a whole header.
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
      // The sizes must be equal, so both a cut file and one with bytes after its end are refused:
      // a header that says 0x200 does not pass with 0x210 bytes in the file.
      what = "its header says " + Hex(info.Size) + " bytes, the file has " + Hex(f.size());
    }
    if (!what.empty()) {
      Bad(path + ": not an FFS file: " + what);
    }
    files.push_back(std::move(f));
  }
  // The result is therefore never empty. Replace depends on this when it takes element 0, and
  // make-volume cannot build a volume from no files.
  if (files.empty()) {
    Bad("no FFS files given");
  }
  return files;
}

// The machine types of the images at the top level of an FFS file.
std::vector<uint16_t> FileMachines(const std::vector<uint8_t> &file) {
  std::vector<uint16_t> machines;
  FileInfo f;
  std::string err;
  std::vector<SectionInfo> sections;
  // A file that does not parse gives an empty list, and Guard then has no machine to object to.
  if (!ParseFileHeader(file, 0, true, f, err) ||
      !ParseSections(std::span<const uint8_t>(file).subspan(f.DataOffset(), f.DataSize()), sections,
                     err)) {
    return machines;
  }
  for (const SectionInfo &s : sections) {
    ImageFacts facts;
    // Sections that hold no readable image are skipped. The sections were parsed relative to the
    // file's data, so both offsets are added: with data at 24 and a body 4 bytes into it, the
    // image begins at 28.
    if (ReadImageFacts(
            std::span<const uint8_t>(file).subspan(f.DataOffset() + s.BodyOffset(), s.BodySize()),
            s.Type, facts)) {
      machines.push_back(facts.Machine);
    }
  }
  return machines;
}

// Guard tests only against this list and the one in IsDxeFile. A file type in neither of them
// passes the phase check in any volume.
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
  // Without a target the index 0 is only a placeholder. The phase and the machine list stay empty
  // and `end` below becomes 0, so the phase test, the machine test and the search within one
  // volume all fall away, and only the search of the whole image remains.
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
    // A volume without images has no machines to compare with and accepts any. Otherwise the
    // machine of each image in the file must be among those already there.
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
    // Replace passes false, since the file it brings is expected to be in the volume already.
    if (!checkDuplicates) {
      continue;
    }
    // One volume never holds two files of one name (a lookup by name finds only the first).
    const size_t end = target ? EndOfSubtree(l.Survey.Entries, volume) : 0;
    // This search comes before the test of --allow-duplicate, so the flag cannot override it. The
    // subtree also covers nested volumes; the comparison with VolumeOf leaves their files out, as
    // they are in a volume of their own.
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
    // From here the whole image is searched, and every place found goes into one message.
    for (size_t i = 0; i < l.Survey.Entries.size(); ++i) {
      const FlashEntry &e = l.Survey.Entries[i];
      if (e.What == FlashEntry::Kind::File && e.File.Type != kFilePad && !e.File.Deleted() &&
          e.File.Name == name) {
        where += (where.empty() ? "" : "; ") + l.Describe(l.VolumeOf(i)) + " file at " + Where(e);
      }
    }
    // Compares only with the files given before this one, so a pair is reported once, at its later
    // member: for A, B, A the third file finds the first.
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

// Without --rebase the choice keeps the defaults of RebaseChoice. Any word other than the exact
// "auto" and "none" has to be a number, so a misspelt mode is refused by ParseNumber.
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

// ---- Commands -----------------------------------------------------------------------------------

// A bare FFS file, listed as one.
bool ListFfsFile(const std::vector<uint8_t> &image) {
  FileInfo info;
  std::string fileErr;
  // Returning false means only that this is not a bare FFS file; List then reads the bytes as a
  // flash image. The size in the header must match the whole input, which keeps an image that
  // merely begins like a file out of here.
  if (image.size() < kFileHeaderSize || LooksLikeVolume(image) ||
      !ParseFileHeader(image, 0, true, info, fileErr) || info.Size != image.size()) {
    return false;
  }
  VolumeRecipe recipe;
  // The file is wrapped in a temporary volume in memory, so the ordinary reader can decode its
  // sections. The loops below take the traces of that volume out again.
  recipe.Name = *Guid::Parse(kDefaultVolumeName);
  std::vector<uint8_t> volume;
  std::vector<FlashEntry> entries;
  if (!BuildVolume(recipe, {image}, volume, fileErr) || !ReadFlashImage(volume, entries, fileErr)) {
    return false;
  }
  Listing l;
  size_t fileOffset = 0;
  // The volume may hold padding in front of the file, so the origin for the printed offsets is the
  // first file that is not a pad.
  for (const FlashEntry &e : entries) {
    if (e.What == FlashEntry::Kind::File && e.File.Type != kFilePad) {
      fileOffset = e.Offset;
      break;
    }
  }
  for (FlashEntry &e : entries) {
    // One level is taken off, so the file comes to depth 0 and the wrapping volume to -1, which
    // the test below drops. Addresses would be those of a volume that exists nowhere. The min
    // keeps an offset in front of the file from wrapping around: with the file at 0x60 a section
    // at 0x78 becomes 0x18, and the volume at 0 stays 0.
    --e.Depth;
    e.Address.reset();
    e.Offset -= std::min(e.Offset, fileOffset);
    if (e.Depth >= 0 && !(e.What == FlashEntry::Kind::File && e.File.Type == kFilePad)) {
      l.Survey.Entries.push_back(e);
    }
  }
  PrintListing(l);
  return true;
}

int List(const Arguments &a) {
  if (a.Positional.size() != 1) {
    Bad("list takes one image");
  }
  const std::string path = a.Positional[0];
  if (a.Has("--description")) {
    const std::string descriptionPath = a.Get("--description");
    const std::vector<uint8_t> text = ReadFile(descriptionPath);
    ModuleFiles files;
    std::string err;
    if (!ParseModuleFiles(std::string(text.begin(), text.end()), files, err)) {
      Bad(descriptionPath + ": " + err);
    }
    // Has to be done before any output, since DepexText reads this table. A name that is also a
    // well-known one takes the GUID of the description from here on.
    for (const auto &[name, guid] : files.Names) {
      gListNames[name] = guid;
    }
  }
  const std::vector<uint8_t> image = ReadFile(path);
  // With --json the input is read as a flash image without trying it as a bare file first.
  if (!a.Flag("--json") && ListFfsFile(image)) {
    return 0;
  }
  const std::optional<uint64_t> base = FlashBase(a, image);
  const Listing l = Survey(path, image, base);
  if (a.Flag("--json")) {
    std::cout << JsonListing(l, path, image.size(), base).dump(1) << "\n";
  } else {
    PrintListing(l);
  }
  if (l.Survey.FaultCount() != 0) {
    // Sent to stderr, so JSON on stdout stays parseable. The listing is complete at this point in
    // spite of the status.
    std::cerr << "fwimage: " << path << ": " << l.Survey.FaultCount()
              << " fault(s), marked FAULT above (fwimage check lists them)\n";
    return kExitBadInput;
  }
  return 0;
}

int Check(const Arguments &a) {
  if (a.Positional.size() != 1) {
    Bad("check takes one image");
  }
  const std::string path = a.Positional[0];
  const std::vector<uint8_t> image = ReadFile(path);
  const Listing l = Survey(path, image, FlashBase(a, image));
  for (const auto &[index, faults] : l.Survey.Faults) {
    const FlashEntry &e = l.Entry(index);
    std::string what;
    // A faulty volume is described itself. For it VolumeOf would give the volume around it, so
    // only files and sections take the other branch.
    if (e.What == FlashEntry::Kind::Volume) {
      what = l.Describe(index);
    } else {
      what = l.Describe(l.VolumeOf(index)) + ": " +
             (e.What == FlashEntry::Kind::File
                  ? "file " + e.File.Name.ToString()
                  : std::string("section ") + SectionTypeName(e.Section.Type)) +
             " at " + Where(e);
    }
    for (const std::string &f : faults) {
      std::cout << path << ": " << what << ": " << f << "\n";
    }
  }
  const size_t n = l.Survey.FaultCount();
  std::cout << path << ": " << l.Volumes.size() << " volume(s), " << n << " fault(s)\n";
  // An image that could not be surveyed at all has left through Bad with status 2 before this, so
  // 1 means that the image was read and faults were listed.
  return n == 0 ? 0 : kExitFaultFound;
}

// Everything that can be refused is settled before the image is touched: the options, the FFS
// files, the strict reading, the volume and the Guard checks. InsertFiles then changes the copy in
// memory, and --out is written only after it has succeeded.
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
  // The listing and the request use the same flash base, so addresses in messages agree with those
  // the edit works with.
  const Listing l = ReadForEdit(path, image, request.FlashBase);
  const size_t volume = ResolveVolume(l, path, "--volume", volumeText);
  Guard(l, path, volume, request.Files, names, a, true);
  // The request wants the position among the volumes, not the entry index: if the image's second
  // volume is entry 17, this is 1.
  request.VolumeIndex = l.PositionOf(volume);
  InsertReport report;
  std::string err;
  const auto start = std::chrono::steady_clock::now();
  if (!InsertFiles(image, request, report, err)) {
    // The hint appears only where --grow could help, that is for a volume in compressed data when
    // the flag was not given. It hangs on the words "does not fit" in the message of InsertFiles.
    if (!request.Grow && !l.Entry(volume).InFlash &&
        err.find("does not fit") != std::string::npos) {
      err += " (--grow lets a volume inside compressed data grow as far as its file allows)";
    }
    Bad(path + ": " + l.Describe(volume) + ": " + err);
  }
  // Covers InsertFiles alone; reading, checking and writing are not in the time.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  WriteFile(out, image);
  // l was read before the edit, so the volume is described as it was found. What changed is taken
  // from the report.
  std::cout << "inserted " << request.Files.size() << " file(s) into " << l.Describe(volume);
  for (size_t at : report.FileOffsets) {
    std::cout << " +" << Hex(at);
  }
  std::cout << "\n";
  // 0 stands for a volume that kept its size.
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

// The volume that holds the file (given by --volume, or the only one that holds it).
size_t VolumeHolding(const Listing &l, const std::string &path, const Arguments &a,
                     const Guid &file) {
  // With --volume given, the file is not looked for here. That it is missing comes out later, in
  // the edit itself or in Extract's own search.
  if (a.Has("--volume")) {
    return ResolveVolume(l, path, "--volume", a.Get("--volume"));
  }
  std::vector<size_t> holders;
  for (size_t i = 0; i < l.Survey.Entries.size(); ++i) {
    const FlashEntry &e = l.Entry(i);
    // Pad files and deleted ones do not count, so a file that was deleted and stored again
    // elsewhere is still found without ambiguity.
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
  // The file to replace is found by the GUID of the new one, so a replacement cannot change a
  // file's GUID; that takes a remove and an insert.
  request.File = Guid::FromBytes(request.NewFile);
  request.FlashBase = FlashBase(a, image);
  request.Rebase = ParseRebase(a);
  const Listing l = ReadForEdit(path, image, request.FlashBase);
  const size_t volume = VolumeHolding(l, path, a, request.File);
  // The duplicate check is off, because the same GUID in the volume is the purpose here. The phase
  // and machine checks still apply.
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

// Follows Replace without a new file: there is nothing to check against the volume, so Guard is
// not called, and the GUID comes from --file.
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

// Case does not matter, as the text is lowered before the lookup and the keys are all in lower
// case. An unknown name is answered with the known ones, in alphabetical order because the map is
// sorted. A new type needs only an entry in this table.
uint8_t SectionTypeByName(const std::string &text) {
  static const std::map<std::string, uint8_t> names = {
      {"pe32", kSectionPe32},
      {"te", kSectionTe},
      {"raw", kSectionRaw},
      {"ui", kSectionUserInterface},
      {"version", kSectionVersion},
      {"pei-depex", kSectionPeiDepex},
      {"dxe-depex", kSectionDxeDepex},
      {"smm-depex", kSectionSmmDepex},
      {"fv", kSectionFvImage},
      {"pic", kSectionPic},
      {"freeform-guid", kSectionFreeformSubtypeGuid}};
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  const auto it = names.find(lower);
  if (it == names.end()) {
    std::string known;
    for (const auto &[n, t] : names) {
      known += (known.empty() ? "" : ", ") + n;
    }
    Bad("--section: unknown section type '" + text + "' (" + known + ")");
  }
  return it->second;
}

int Extract(const Arguments &a) {
  if (a.Positional.size() != 1) {
    Bad("extract takes one image");
  }
  const std::string path = a.Positional[0];
  const std::string out = a.Get("--out");
  const std::vector<uint8_t> image = ReadFile(path);
  const Listing l = ReadForEdit(path, image, FlashBase(a, image));
  // --file decides what --volume means: without it the volume itself is extracted, with it
  // --volume only says where to look for the file.
  if (!a.Has("--file")) {
    if (a.Has("--section")) {
      Bad("--section needs --file");
    }
    // A whole volume, decompressed when it lies in compressed data.
    const size_t v = ResolveVolume(l, path, "--volume", a.Get("--volume"));
    const FlashEntry &e = l.Entry(v);
    std::vector<uint8_t> bytes;
    // A volume at depth 0 is cut straight out of the image. A deeper one is taken from the entry
    // just before it, the section that holds it, starting right after that section's header. Its
    // own length ends the copy, so bytes that follow the volume in the section are left out.
    if (e.Depth == 0) {
      bytes.assign(image.begin() + e.Offset, image.begin() + e.Offset + e.Volume.Length);
    } else {
      const FlashEntry &section = l.Entry(v - 1);
      bytes.assign(section.Bytes.begin() + section.Section.HeaderSize,
                   section.Bytes.begin() + section.Section.HeaderSize + e.Volume.Length);
    }
    WriteFile(out, bytes);
    std::cout << "extracted " << l.Describe(v) << ": " << Hex(bytes.size()) << " bytes\n";
    return 0;
  }
  const Guid file = ParseGuidArgument("--file", a.Get("--file"));
  const size_t volume = VolumeHolding(l, path, a, file);
  const size_t end = EndOfSubtree(l.Survey.Entries, volume);
  // 0 can mean "not found" because the search starts behind a volume entry, so the index of a file
  // is at least 1.
  size_t fileEntry = 0;
  for (size_t i = volume + 1; i < end; ++i) {
    const FlashEntry &e = l.Entry(i);
    // The same tests as in VolumeHolding plus the volume, since the subtree also contains the
    // files of nested volumes, which may have the same GUID.
    if (e.What == FlashEntry::Kind::File && e.File.Type != kFilePad && !e.File.Deleted() &&
        e.File.Name == file && l.VolumeOf(i) == volume) {
      fileEntry = i;
      break;
    }
  }
  if (fileEntry == 0) {
    Bad(path + ": no file " + file.ToString() + " in " + l.Describe(volume));
  }
  const FlashEntry &f = l.Entry(fileEntry);
  if (!a.Has("--section")) {
    WriteFile(out, f.Bytes);
    std::cout << "extracted file " << file.ToString() << ": " << Hex(f.Bytes.size()) << " bytes\n";
    return 0;
  }
  // The body of the first section of that type in the file, encapsulations included (not
  // those of volumes nested in it).
  const uint8_t type = SectionTypeByName(a.Get("--section"));
  const size_t fileEnd = EndOfSubtree(l.Survey.Entries, fileEntry);
  // Entries are in depth-first order, so this range also covers sections inside the file's
  // encapsulating sections, and the first match in that order wins.
  for (size_t i = fileEntry + 1; i < fileEnd; ++i) {
    const FlashEntry &e = l.Entry(i);
    if (e.What == FlashEntry::Kind::Volume) {
      break;
    }
    if (e.What == FlashEntry::Kind::Section && e.Section.Type == type) {
      const auto body = SectionBody(e);
      WriteFile(out, std::vector<uint8_t>(body.begin(), body.end()));
      std::cout << "extracted the " << SectionTypeName(type) << " section body of file "
                << file.ToString() << ": " << Hex(body.size()) << " bytes\n";
      return 0;
    }
  }
  Bad(path + ": " + l.Describe(volume) + ": file " + file.ToString() + " at " + Where(f) +
      " has no " + SectionTypeName(type) + " section");
}

// Checks names and duplicates against the strictly read image, picks the volume to extend, and
// leaves the building and rebasing to AddVolume. As in the other edits the output is written only
// at the end.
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
    // An unnamed volume has an empty Name, which is never equal to a GUID. --allow-duplicate has
    // no effect on this refusal.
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
    // Only a strictly larger space replaces the best one, so the first of equals wins and a full
    // volume is never chosen: with 0x2000, 0x8000 and 0x8000 bytes free it is the second. When
    // none qualifies, IntoIndex stays as the request set it.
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
  // Kept in step with `all`: the wrapper added to one gets its label in the other, so a clash is
  // reported under the option that can resolve it.
  std::vector<std::string> allNames = names;
  // A bare header with just the GUID and the type, which is all that Guard reads when it has no
  // target. It serves the duplicate check and is not part of the request.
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
            << Hex(report.FileOffset) << "), images rebased for it\n";
  return 0;
}

// Builds one FFS file from a module's description and its linked image. No flash image is
// involved, so neither a flash base nor Guard comes into it.
int MakeFfs(const Arguments &a) {
  const std::string descriptionPath = a.Get("--description");
  const std::vector<uint8_t> text = ReadFile(descriptionPath);
  ModuleFiles files;
  std::string err;
  if (!ParseModuleFiles(std::string(text.begin(), text.end()), files, err)) {
    Bad(descriptionPath + ": " + err);
  }
  const std::string name = a.Get("--module");
  const ModuleDescription *module = files.Find(name);
  if (module == nullptr) {
    Bad(descriptionPath + ": no module " + name);
  }
  // The version section's text and build number: the description's, or those given here (the
  // image build gives the release version).
  ModuleDescription described = *module;
  // The changes go into a copy, so the module in `files` keeps the values of the description.
  // Either option can be given without the other.
  if (a.Has("--version")) {
    described.Version = a.Get("--version");
  }
  if (a.Has("--build")) {
    // The bound fits the 16 bits of the field: 65535 is accepted, while 65536 is refused and not
    // stored as 0.
    described.Build = static_cast<uint16_t>(ParseNumber("--build", a.Get("--build"), 0xFFFF));
  }
  const std::string imagePath = a.Get("--image");
  const std::vector<uint8_t> image = ReadFile(imagePath);
  std::vector<uint8_t> ffs;
  if (!MakeModuleFile(described, files.Names, image, ffs, err)) {
    Bad(imagePath + ": " + err);
  }
  WriteFile(a.Get("--out"), ffs);
  return 0;
}

// Builds a volume from the given files alone. Options that are not given keep the defaults of
// VolumeRecipe. Every positional argument is an FFS file, unlike in insert and add-volume, where
// the first is the image. Guard is not called, so any objection to the files comes from
// ReadFfsFiles or BuildVolume.
int MakeVolume(const Arguments &a) {
  VolumeRecipe recipe;
  recipe.Name = ParseGuidArgument("--name", a.Has("--name") ? a.Get("--name") : kDefaultVolumeName);
  if (a.Has("--size")) {
    recipe.Length = ParseNumber("--size", a.Get("--size"));
  }
  if (a.Has("--block-size")) {
    recipe.BlockSize =
        static_cast<uint32_t>(ParseNumber("--block-size", a.Get("--block-size"), UINT32_MAX));
    // Zero passes the number check, so it is refused here, before BuildVolume would get a block
    // size that no length can be divided by.
    if (recipe.BlockSize == 0) {
      Bad("--block-size: must not be 0");
    }
  }
  if (a.Has("--base")) {
    recipe.Base = ParseNumber("--base", a.Get("--base"));
  }
  const std::string out = a.Get("--out");
  const auto files = ReadFfsFiles(a.Positional);
  std::vector<uint8_t> volume;
  std::string err;
  if (!BuildVolume(recipe, files, volume, err)) {
    Bad(err);
  }
  WriteFile(out, volume);
  return 0;
}

} // namespace

// Picks the command, lets Parse split the rest with that command's option lists, and turns every
// refusal into one line on stderr. Parse runs inside the try block as well, so a bad option is
// reported the same way as a bad image.
int main(int argc, char **argv) {
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::cout << kUsage;
    // Help that was asked for is a success; a call without any command prints the same text but
    // counts as bad input.
    return argc < 2 ? kExitBadInput : 0;
  }
  const std::string command = argv[1];
  try {
    if (command == "--version") {
      std::cout << kVersion << "\n";
      return 0;
    }
    if (command == "list") {
      return List(
          Parse(argc, argv, {"--flash-base", "--description", "--decoded-budget"}, {"--json"}));
    }
    if (command == "check") {
      return Check(Parse(argc, argv, {"--flash-base", "--decoded-budget"}, {}));
    }
    if (command == "insert") {
      // The first list names the options that take a value, the second the flags. An option in the
      // wrong list would either swallow the next argument or leave its value among the positional
      // ones.
      return Insert(
          Parse(argc, argv, {"--volume", "--out", "--rebase", "--flash-base", "--decoded-budget"},
                {"--apriori", "--grow", "--allow-phase", "--allow-machine", "--allow-duplicate"}));
    }
    if (command == "replace") {
      return Replace(Parse(argc, argv,
                           {"--volume", "--out", "--rebase", "--flash-base", "--decoded-budget"},
                           {"--allow-machine"}));
    }
    if (command == "remove") {
      return Remove(Parse(argc, argv,
                          {"--volume", "--out", "--file", "--flash-base", "--decoded-budget"}, {}));
    }
    if (command == "extract") {
      return Extract(Parse(
          argc, argv,
          {"--volume", "--out", "--file", "--section", "--flash-base", "--decoded-budget"}, {}));
    }
    if (command == "add-volume") {
      return AddVolumeCommand(
          Parse(argc, argv,
                {"--out", "--into", "--name", "--file-guid", "--flash-base", "--decoded-budget"},
                {"--allow-duplicate"}));
    }
    if (command == "make-ffs") {
      return MakeFfs(
          Parse(argc, argv,
                {"--description", "--module", "--image", "--out", "--version", "--build"}, {}));
    }
    if (command == "make-volume") {
      return MakeVolume(
          Parse(argc, argv, {"--out", "--name", "--size", "--block-size", "--base"}, {}));
    }
    // Reached only when no branch above has returned. The throw is caught by the handler just
    // below.
    Bad("unknown command '" + command + "' (see fwimage --help)");
  } catch (const BadInput &b) {
    std::cerr << "fwimage: " << b.Message << "\n";
    return kExitBadInput;
  } catch (const std::bad_alloc &) {
    // Limits keep the readers' memory bounded; a request the machine still cannot meet (a
    // huge --size) ends here as a refusal, not an abort.
    std::cerr << "fwimage: out of memory\n";
    return kExitBadInput;
  } catch (const std::exception &x) {
    // Takes what the standard library throws on its own. std::bad_alloc derives from
    // std::exception, so its handler has to stay in front of this one to be reached.
    std::cerr << "fwimage: " << x.what() << "\n";
    return kExitBadInput;
  }
}
