/*
 * Turns the bytes of a flash image or a lone FFS file into a Listing, and resolves the volume or
 * file a user names to a place in it. ReadInput tries the bytes as an FFS file, then as an image
 * read strictly, then as a survey that records faults; ReadForEdit stops at the strict read.
 * Volumes are passed around as indices into Survey.Entries, where content follows its container at
 * a greater depth, and the subtree walks rely on that order. Index has to run once the entries are
 * in place, before the volume list is used. Refusals go through Bad, which does not return.
 */
#include "reading.h"
#include "startup.h"

#include <set>

#include "byte_order.h"
#include "depex.h"
#include "ffs.h"
#include "firmware_volume.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace fwimage {

std::string GuidText(const Guid &g) {
  const std::string name = WellKnownGuidName(g);
  return name.empty() ? g.ToString() : g.ToString() + " (" + name + ")";
}

// A header size larger than the bytes present gives an empty span, so callers must expect a body
// of length zero.
std::span<const uint8_t> SectionBody(const FlashEntry &e) {
  const std::span<const uint8_t> bytes(e.Bytes);
  return e.Section.HeaderSize <= bytes.size() ? bytes.subspan(e.Section.HeaderSize)
                                              : std::span<const uint8_t>();
}

// A section type that is neither PEI nor SMM is decoded as DXE, so the caller has to pass a
// dependency section. A decoding error becomes the returned text instead of a refusal, and the
// rest of a listing can still be printed.
std::string DepexText(const FlashEntry &e, const GuidNames &names) {
  DepexKind kind = DepexKind::Dxe;
  if (e.Section.Type == kSectionPeiDepex) {
    kind = DepexKind::Pei;
  } else if (e.Section.Type == kSectionSmmDepex) {
    kind = DepexKind::Smm;
  }
  std::string text, err;
  if (!DecodeDepex(SectionBody(e), kind, names, text, err)) {
    return "(undecodable: " + err + ")";
  }
  return text;
}

// The user's address wins over inference. An empty result means that neither gave a base.
std::optional<uint64_t> FlashBase(const Arguments &a, std::span<const uint8_t> image) {
  if (a.Has("--flash-base")) {
    return ParseNumber("--flash-base", a.Get("--flash-base"));
  }
  return InferFlashBase(image);
}

// Returns an entry index, or SIZE_MAX when there is none. The walk covers sections nested in other
// sections of the file, but ends at the first volume inside it, so that a section of an inner file
// is not taken for one of this file.
size_t FirstSectionOf(const Listing &l, size_t file, uint8_t type) {
  const size_t end = EndOfSubtree(l.Survey.Entries, file);
  for (size_t i = file + 1; i < end; ++i) {
    const FlashEntry &e = l.Entry(i);
    if (e.What == FlashEntry::Kind::Volume) {
      break;
    }
    if (e.What == FlashEntry::Kind::Section && e.Section.Type == type) {
      return i;
    }
  }
  return SIZE_MAX;
}

FileVersion VersionOf(const Listing &l, size_t file) {
  FileVersion v;
  const size_t at = FirstSectionOf(l, file, kSectionVersion);
  if (at != SIZE_MAX) {
    const auto body = SectionBody(l.Entry(at));
    v.Found = true;
    // The body starts with a two-byte little-endian build number, followed by the text: bytes 05
    // 01 give build 261. With fewer than two bytes, Found is still true but Build and Text keep
    // their defaults, so check TooShort before using them.
    v.TooShort = body.size() < 2;
    if (!v.TooShort) {
      v.Build = LoadLe16(body, 0);
      v.Text = SectionText(body.subspan(2));
    }
  }
  return v;
}

std::string FileVersion::BuildText() const {
  return "build " + std::to_string(Build) + " \"" + Text + "\"";
}

std::string VolumeName(const VolumeInfo &v) {
  return v.Name ? v.Name->ToString() : std::string("(unnamed)");
}

FlashReadOptions ReadOptions(std::optional<uint64_t> flashBase, uint64_t budget) {
  FlashReadOptions options;
  options.FlashBase = flashBase;
  options.DecodedBudget = budget;
  return options;
}

namespace {

// Where the flash base does not fit the address space, the image cannot be read at all.
void CheckBase(const std::string &path, size_t size, std::optional<uint64_t> flashBase) {
  if (const host_result::Status fits = CheckFlashBase(size, flashBase); !fits) {
    Bad(path + ": " + fits.failure().message);
  }
}

} // namespace

// There is no tolerant second read as in ReadInput: whatever fault or limit the strict read meets
// ends the command, so an edit does not start from a partly read image.
Listing ReadForEdit(const std::string &path, std::span<const uint8_t> image,
                    std::optional<uint64_t> flashBase, uint64_t budget) {
  CheckBase(path, image.size(), flashBase);
  Listing l;
  if (const host_result::Status read =
          ReadFlashImage(image, l.Survey.Entries, ReadOptions(flashBase, budget));
      !read) {
    Bad(path + ": " + read.failure().message);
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
  // SIZE_MAX marks a core that FindDispatch did not find.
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
      // Volumes are collected once each, so two cores of the phase in one volume do not make the
      // choice ambiguous.
      if (std::find(holders.begin(), holders.end(), v) == holders.end()) {
        holders.push_back(v);
      }
    }
  }
  const std::set<size_t> &dispatched = pei ? d.ByPei : d.ByDxe;
  // The dispatched volumes count only when no volume holds a live core file of this phase. If one
  // volume holds the core and it dispatches from three, the holder is the answer.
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
  // "#3" and "3" mean the same position. Text made of digits alone is settled here and is not
  // tried as a GUID.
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
  // The phase names are matched in any letter case, so PEI works like pei.
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  if (lower == "pei" || lower == "dxe") {
    return VolumeOfPhase(l, path, option, lower == "pei");
  }
  const std::optional<Guid> parsed = Guid::Parse(text);
  if (!parsed) {
    Bad(path + ": " + option + ": '" + text +
        "' is not a GUID, a position or a phase; give the volume's name GUID or file-system "
        "GUID (8-4-4-4-12 hexadecimal digits), its position #N as list shows it, or pei or dxe "
        "(the volume that core dispatches from)");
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
  // A name match takes precedence over file-system matches. A GUID that is the name of one volume
  // and the file system of three others selects the named one; the file-system list is used when
  // no name matches.
  const std::vector<size_t> &found = byName.empty() ? byFileSystem : byName;
  if (found.size() == 1) {
    return found[0];
  }
  if (found.size() > 1) {
    std::string where;
    for (size_t n = 0; n < found.size() && n < 16; ++n) {
      where += (where.empty() ? "" : ", ") + l.Describe(found[n]);
    }
    // Twenty matches print sixteen descriptions and "and 4 more".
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
// The prefix tells what the number is: "@" an address, "+" an offset in flash, "~" an offset of an
// entry that does not lie directly in flash. The address is preferred when the entry has one.
std::string Where(const FlashEntry &e) {
  return e.Address ? "@" + Hex(*e.Address) : (e.InFlash ? "+" : "~") + Hex(e.Offset);
}

// Text that parses as a GUID is returned without a look at the image, so the caller still has to
// find the file. Names are matched exactly, and pad and deleted files are passed over.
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
      // Ambiguity is judged by distinct GUIDs, not by copies: one GUID in two volumes resolves
      // here, and picking the volume is left to VolumeHolding. `named` keeps the repeats for the
      // message, so three files with two GUIDs are reported as 2 different files at three places.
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

// With --volume the chosen volume is returned without checking that it holds the file; the search
// and its refusals apply when the option is absent.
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
      // insert reports true for the first sighting of a volume, which keeps `holders` and
      // `volumes` parallel: the same length, with the file entry and its volume at the same index.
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

// Counts the live copies directly in `volume`. The walk ends at the first entry no deeper than the
// volume, and the VolumeOf test leaves out files of volumes nested in it. Zero copies pass as well
// as one, so absence has to be caught elsewhere.
void RefuseSecondCopy(const Listing &l, const std::string &path, size_t volume, const Guid &file) {
  size_t count = 0;
  std::string first;
  for (size_t i = volume + 1;
       i < l.Survey.Entries.size() && l.Entry(i).Depth > l.Entry(volume).Depth; ++i) {
    const FlashEntry &e = l.Entry(i);
    // The increment stands last in the condition, so it happens for matching files alone, and the
    // comparison with 0 lets just the first match set `first`.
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

// The tests run from recognisable wrong inputs to general header faults, so that a PE image, TE
// image or volume given by mistake is named as such. An empty Status means the bytes are one FFS
// file.
host_result::Status CheckFfsFile(std::span<const uint8_t> f) {
  FileInfo info;
  std::string err;
  if (f.size() >= 2 && f[0] == 'M' && f[1] == 'Z') {
    return host_result::Fault("it starts like a PE image (MZ)");
  }
  if (f.size() >= 2 && f[0] == 'V' && f[1] == 'Z') {
    return host_result::Fault("it starts like a TE image (VZ)");
  }
  if (LooksLikeVolume(f)) {
    return host_result::Fault("it is a firmware volume");
  }
  // This has to come before the header is parsed and before the size field at bytes 20 to 22 is
  // loaded below.
  if (f.size() < kFileHeaderSize) {
    return host_result::Fault("it has " + std::to_string(f.size()) +
                              " bytes, less than a file header");
  }
  if (!ParseFileHeader(f, 0, true, info, err)) {
    // When the size field itself is impossible, it is quoted beside the real length; otherwise the
    // parser's own reason is given.
    const size_t declared = LoadLe24(f, 20);
    if (declared > f.size() || declared < kFileHeaderSize) {
      return host_result::Fault(
          "it does not start with an FFS file header (the size field would say " + Hex(declared) +
          " bytes, the file has " + Hex(f.size()) + ")");
    }
    return host_result::Fault("it does not start with a valid FFS file header (" + err + ")");
  }
  // The length must match exactly: a header saying 0x200 bytes in a file of 0x208 is refused for
  // the 8 trailing bytes.
  if (info.Size != f.size()) {
    return host_result::Fault("its header says " + Hex(info.Size) + " bytes, the file has " +
                              Hex(f.size()));
  }
  return {};
}

std::vector<std::vector<uint8_t>> ReadFfsFiles(const std::vector<std::string> &paths) {
  std::vector<std::vector<uint8_t>> files;
  for (const std::string &path : paths) {
    std::vector<uint8_t> f = ReadFile(path);
    if (const host_result::Status file = CheckFfsFile(f); !file) {
      Bad(path + ": not an FFS file: " + file.failure().message);
    }
    files.push_back(std::move(f));
  }
  if (files.empty()) {
    Bad("no FFS files given");
  }
  return files;
}

// Has three outcomes: true with `l` filled, false when the bytes should be tried as an image, and
// a failure when a limit was hit. The caller must test the Result before its value.
host_result::Result<bool> ReadFfsFileListing(std::span<const uint8_t> bytes, Listing &l,
                                             uint64_t budget) {
  if (!CheckFfsFile(bytes)) {
    return false;
  }
  // The file is put into a temporary volume in memory, so that the ordinary image reader can list
  // it.
  VolumeRecipe recipe;
  recipe.Name = *Guid::Parse(kDefaultVolumeName);
  std::vector<uint8_t> volume;
  std::vector<FlashEntry> entries;
  std::string err;
  if (!BuildVolume(recipe, {std::vector<uint8_t>(bytes.begin(), bytes.end())}, volume, err)) {
    return false;
  }
  if (host_result::Status read = ReadFlashImage(volume, entries, ReadOptions(std::nullopt, budget));
      !read) {
    // A limit (the decoded-data budget, the nesting depth) is one for the file as for any
    // image; a fault leaves the file to the survey of the image.
    if (read.failure().IsLimit()) {
      return read.TakeFailure();
    }
    return false;
  }
  // The builder may place pad files ahead of the file, so its offset is taken from the first file
  // that is not a pad.
  size_t fileOffset = 0;
  for (const FlashEntry &e : entries) {
    if (e.What == FlashEntry::Kind::File && e.File.Type != kFilePad) {
      fileOffset = e.Offset;
      break;
    }
  }
  // The wrapper volume and its pad files left out; offsets from the file's first byte.
  for (FlashEntry &e : entries) {
    // The wrapper at depth 0 drops to -1 and is filtered out below, while the file moves from 1 to
    // 0 and becomes the top entry.
    --e.Depth;
    e.Address.reset();
    // std::min stops the subtraction at zero for entries ahead of the file. With the file at 0x60,
    // offset 0x78 becomes 0x18 and 0x48 becomes 0.
    e.Offset -= std::min(e.Offset, fileOffset);
    if (e.Depth >= 0 && !(e.What == FlashEntry::Kind::File && e.File.Type == kFilePad)) {
      l.Survey.Entries.push_back(e);
    }
  }
  l.Index();
  return true;
}

std::optional<Truncation> FindTruncation(std::span<const uint8_t> image, const Listing &l) {
  std::optional<Truncation> t;
  for (size_t v : l.Volumes) {
    const FlashEntry &e = l.Entry(v);
    // Volumes inside other content are skipped, as their offsets need not refer to `image`. The
    // length field is 8 bytes at 0x20, so the header must be present up to 0x28 to be read.
    if (e.Depth != 0 || !e.InFlash || e.Offset + 0x28 > image.size()) {
      continue;
    }
    const uint64_t length = LoadLe64(image, e.Offset + 0x20);
    // The test above keeps the offset within the image, so this subtraction cannot go below zero.
    // In an image of 0x8000 bytes, a volume at 0x4000 that declares 0x8000 has 0x4000 left, and
    // the expected size becomes 0xC000.
    if (length > image.size() - e.Offset) {
      const uint64_t expected = e.Offset + length;
      // The volume reaching furthest is kept, as its end is the size the image would need; on a
      // tie the earlier one stays.
      if (!t || expected > t->Expected) {
        t = Truncation{expected, image.size(), v, length};
      }
    }
  }
  return t;
}

std::string TruncationText(const Listing &l, const Truncation &t) {
  return "the image has " + Hex(t.Actual) + " bytes, its volumes need " + Hex(t.Expected) + " (#" +
         std::to_string(l.PositionOf(t.Volume)) + " at +" + Hex(l.Entry(t.Volume).Offset) +
         " says " + Hex(t.VolumeLength) + " bytes)";
}

// Callers with `strict` set get an image without read faults or a refusal. The others may get a
// listing with faults recorded in its survey, and should look at Truncated as well.
Input ReadInput(const Arguments &a, const std::string &path, std::span<const uint8_t> image,
                bool strict) {
  Input in;
  const host_result::Result<bool> file = ReadFfsFileListing(image, in.L, a.DecodedBudget);
  if (!file) {
    Bad(path + ": " + file.failure().message);
  }
  if (*file) {
    // For a lone FFS file Base and Truncated stay unset, and its entries carry offsets instead of
    // addresses.
    in.FfsFile = true;
    return in;
  }
  in.Base = FlashBase(a, image);
  CheckBase(path, image.size(), in.Base);
  // The image read strictly; when that finds a fault, read again as far as it can be read with
  // each fault recorded. A limit (nesting depth, decoded-data budget) is no fault of a part of
  // the image: it is refused.
  const FlashReadOptions options = ReadOptions(in.Base, a.DecodedBudget);
  const host_result::Status read = ReadFlashImage(image, in.L.Survey.Entries, options);
  if (!read) {
    if (read.failure().IsLimit()) {
      Bad(path + ": " + read.failure().message);
    }
    if (const host_result::Status surveyed = SurveyFlashImage(image, in.L.Survey, options);
        !surveyed) {
      // Nothing read and no limit: no volume in it.
      if (in.L.Survey.Entries.empty() && !surveyed.failure().IsLimit()) {
        Bad(path + ": " + surveyed.failure().message +
            "; and not an FFS file: " + CheckFfsFile(image).failure().message);
      }
      Bad(path + ": " + surveyed.failure().message);
    }
    // The survey is indexed even when `strict` is about to refuse, because FindTruncation needs
    // the volume list to explain the refusal.
    in.L.Index();
    if (strict) {
      // What the strict read refused may be a cut image: say so.
      if (const auto t = FindTruncation(image, in.L)) {
        Bad(path + ": truncated: " + TruncationText(in.L, *t) + "; " + read.failure().message);
      }
      Bad(path + ": " + read.failure().message);
    }
  } else {
    in.L.Index();
  }
  // This also runs after a successful strict read, so Truncated is set from the volume lengths
  // alone, whichever read filled the listing.
  in.Truncated = FindTruncation(image, in.L);
  // A cut image would be placed to end at 4 GiB, which it no longer does: where it lies is
  // unknown (what is missing may have held more volumes), so it is listed by offsets.
  if (in.Truncated && !a.Has("--flash-base") && !InferFlashBase(image)) {
    // Base and the entry addresses are cleared together, so that Where falls back to offsets and
    // nothing shows an address from the dropped base. A base that was given or inferred from the
    // image is kept.
    in.Base.reset();
    for (FlashEntry &e : in.L.Survey.Entries) {
      e.Address.reset();
    }
  }
  return in;
}

} // namespace fwimage
