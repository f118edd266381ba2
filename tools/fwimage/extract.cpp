// extract: a file, a section body of a file, or a whole volume.
#include "commands.h"
#include "reading.h"

#include "ffs.h"

#include <algorithm>
#include <iostream>
#include <map>

namespace fwimage {

namespace {

// Writes one piece of a firmware image to the --out file. Extract reads the image into a listing
// of entries, where nested things follow their container, and picks an entry index by --volume or
// --file. A volume is copied out directly. A file goes through ExtractFrom, which writes its bytes
// or, with --section, looks the type up by name and writes that section's body without its header.
// Bad ends the command on wrong input, so nothing after a call to it runs.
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
  // Only the copy is lowered, so "PE32" finds "pe32" while the error below still quotes what was
  // typed.
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  const auto it = names.find(lower);
  if (it == names.end()) {
    std::string known;
    // The map is ordered by key, so the message lists the names alphabetically, from "dxe-depex"
    // on.
    for (const auto &[n, t] : names) {
      known += (known.empty() ? "" : ", ") + n;
    }
    Bad("--section: unknown section type '" + text + "' (" + known + ")");
  }
  return it->second;
}

// The file at entry `fileEntry`, or with --section the body of its first section of that type
// (encapsulations included, not those of volumes nested in it).
int ExtractFrom(const Arguments &a, const Listing &l, const std::string &path, size_t fileEntry,
                const Guid &file) {
  const std::string out = a.Get("--out");
  const FlashEntry &f = l.Entry(fileEntry);
  if (!a.Has("--section")) {
    WriteFile(out, f.Bytes);
    std::cout << "extracted file " << file.ToString() << ": " << Hex(f.Bytes.size()) << " bytes\n";
    return 0;
  }
  const uint8_t type = SectionTypeByName(a.Get("--section"));
  // SIZE_MAX means no such section; 0 could not serve, being a valid entry index.
  if (const size_t at = FirstSectionOf(l, fileEntry, type); at != SIZE_MAX) {
    const auto body = SectionBody(l.Entry(at));
    WriteFile(out, std::vector<uint8_t>(body.begin(), body.end()));
    std::cout << "extracted the " << SectionTypeName(type) << " section body of file "
              << file.ToString() << ": " << Hex(body.size()) << " bytes\n";
    return 0;
  }
  Bad(path + ": file " + file.ToString() + " at " + Where(f) + " has no " + SectionTypeName(type) +
      " section");
}

int Extract(const Arguments &a) {
  if (a.Positional.size() != 1) {
    Bad("extract takes one image");
  }
  const std::string path = a.Positional[0];
  const std::string out = a.Get("--out");
  const std::vector<uint8_t> image = ReadFile(path);
  const Input in = ReadInput(a, path, image, true);
  const Listing &l = in.L;
  if (!a.Has("--file")) {
    if (a.Has("--section")) {
      Bad("--section needs --file");
    }
    // A whole volume, decompressed when it lies in compressed data.
    const size_t v = ResolveVolume(l, path, "--volume", a.Get("--volume"));
    const FlashEntry &e = l.Entry(v);
    std::vector<uint8_t> bytes;
    // At depth 0 the volume's offset counts from the start of the image, so its bytes come
    // straight from there.
    if (e.Depth == 0) {
      bytes.assign(image.begin() + e.Offset, image.begin() + e.Offset + e.Volume.Length);
    } else {
      // A nested volume is taken from the entry just before it, its enclosing section. With a
      // 4-byte section header and a volume length of 0x1000, bytes 4 up to 0x1004 are copied.
      const FlashEntry &section = l.Entry(v - 1);
      bytes.assign(section.Bytes.begin() + section.Section.HeaderSize,
                   section.Bytes.begin() + section.Section.HeaderSize + e.Volume.Length);
    }
    WriteFile(out, bytes);
    std::cout << "extracted " << l.Describe(v) << ": " << Hex(bytes.size()) << " bytes\n";
    return 0;
  }
  const Guid file = ResolveFile(l, path, "--file", a.Get("--file"));
  if (in.FfsFile) {
    // The input is the file itself.
    if (l.Entry(0).File.Name != file) {
      Bad(path + ": the FFS file is " + l.Entry(0).File.Name.ToString() + ", not " +
          file.ToString());
    }
    return ExtractFrom(a, l, path, 0, file);
  }
  const size_t volume = VolumeHolding(l, path, a, file);
  const size_t end = EndOfSubtree(l.Survey.Entries, volume);
  // 0 can stand for "not found" because the search starts at volume + 1, which is at least 1.
  size_t fileEntry = 0;
  for (size_t i = volume + 1; i < end; ++i) {
    const FlashEntry &e = l.Entry(i);
    // The subtree also holds files of volumes nested in this one; the VolumeOf test passes over
    // them, so a same-named inner file is not taken. Pad and deleted files are skipped too, and
    // the first match wins.
    if (e.What == FlashEntry::Kind::File && e.File.Type != kFilePad && !e.File.Deleted() &&
        e.File.Name == file && l.VolumeOf(i) == volume) {
      fileEntry = i;
      break;
    }
  }
  if (fileEntry == 0) {
    Bad(path + ": no file " + file.ToString() + " in " + l.Describe(volume));
  }
  return ExtractFrom(a, l, path, fileEntry, file);
}

} // namespace

std::vector<Command> ExtractCommands() {
  return {
      {"extract",
       "IMAGE --out OUT (--file FILE [--section TYPE] | --volume VOL) [--flash-base ADDR] "
       "[--decoded-budget N]",
       {"--volume", "--out", "--file", "--section", "--flash-base", "--decoded-budget"},
       Extract},
  };
}

} // namespace fwimage
