// The reading commands: list (text and JSON) and check.
#include "commands.h"
#include "reading.h"

#include "depex.h"
#include "ffs.h"
#include "firmware_volume.h"
#include "module_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <string_view>

namespace fwimage {

namespace {

std::string ImageText(const FlashEntry &e) {
  ImageFacts facts;
  if (!ReadImageFacts(SectionBody(e), e.Section.Type, facts)) {
    return " (not a readable image)";
  }
  return std::string(" ") + MachineName(facts.Machine) + " entry " + Hex(facts.EntryPoint) +
         " base " + Hex(facts.ImageBase);
}

// Text from the image as the text listing prints it: control characters, the quote, the
// backslash and bytes from 0x80 escaped (\n, \", \\, \xHH), so that a name can neither
// start a line of its own nor send terminal sequences.
std::string Escaped(std::string_view text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// A name or string in quotes, escaped; one longer than kShownCharacters is cut there and its
// length said, so that a name repeated on many lines (a-priori entries) costs little.
constexpr size_t kShownCharacters = 256;
std::string Quoted(const std::string &text) {
  if (text.size() <= kShownCharacters) {
    return "\"" + Escaped(text) + "\"";
  }
  return "\"" + Escaped(std::string_view(text).substr(0, kShownCharacters)) + "...\" (" +
         std::to_string(text.size()) + " characters)";
}

// The a-priori lists cost the listing a line (text) or an array element (JSON) per GUID: all
// of them are counted against what the decoded-data budget leaves after the read, before
// anything is printed, so that a list of millions of GUIDs in compressed data is refused with
// the limit named instead of being printed.
void CountAprioriEntries(const Listing &l, const std::string &path) {
  uint64_t spent = 0, lines = 0;
  for (const FlashEntry &e : l.Survey.Entries) {
    spent += sizeof(FlashEntry) + e.DecodedSize;
    if (e.What == FlashEntry::Kind::File && e.File.Valid() &&
        (e.File.Name == guids::kPeiAprioriFile || e.File.Name == guids::kDxeAprioriFile)) {
      lines += AprioriEntryCount(e);
    }
  }
  if (spent > gDecodedBudget || lines > (gDecodedBudget - spent) / sizeof(FlashEntry)) {
    Bad(path + ": its a-priori lists name " + std::to_string(lines) +
        " files, which take the listing past its decoded-data budget of " +
        std::to_string((gDecodedBudget + (1u << 20) - 1) >> 20) +
        " MiB (raise it with --decoded-budget)");
  }
}

// What an a-priori entry names: the file's UI name, or that it has none or is not there.
std::string AprioriTarget(const Listing &l, const Guid &g) {
  const auto ui = l.UiByFile.find(g);
  if (ui != l.UiByFile.end()) {
    return " " + Quoted(ui->second);
  }
  return l.Files.count(g) != 0 ? " (in the image, without a UI name)" : " (not in the image)";
}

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
        line += " free " + Hex(v.Length - v.FreeSpaceOffset) + " from +" + Hex(v.FreeSpaceOffset);
      } else {
        line += " file system " + GuidText(v.FileSystem);
      }
      break;
    }
    case FlashEntry::Kind::File: {
      const FileInfo &f = e.File;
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
        line += " " + Quoted(e.Ui);
      } else if (f.Name == guids::kPeiAprioriFile) {
        line += " (PEI a-priori list)";
      } else if (f.Name == guids::kDxeAprioriFile) {
        line += " (DXE a-priori list)";
      }
      if (apriori && f.Valid()) {
        size_t n = 0;
        for (const Guid &g : AprioriEntries(e)) {
          extra.push_back(indent + "  a-priori " + std::to_string(n++) + ": " + g.ToString() +
                          AprioriTarget(l, g));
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
        line += ": " + Escaped(DepexText(e));
      } else if (s.Type == kSectionUserInterface) {
        line += ": " + Quoted(SectionText(SectionBody(e)));
      } else if (s.Type == kSectionVersion) {
        const auto body = SectionBody(e);
        // A build number (2 bytes), then the text; a body too short for the number is shown
        // as such rather than read past.
        if (body.size() < 2) {
          line += ": (too short for a build number)";
        } else {
          line += ": build " + std::to_string(body[0] | body[1] << 8) + " " +
                  Quoted(SectionText(body.subspan(2)));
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

// The length of the UTF-8 sequence that starts at `at`, or 0 when it is not one (overlong
// forms, surrogates and code points above U+10FFFF included).
size_t Utf8Sequence(std::string_view t, size_t at) {
  const auto c = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
  const unsigned char b = c(at);
  if (b < 0x80) {
    return 1;
  }
  const size_t n = b >= 0xC2 && b <= 0xDF   ? 2
                   : b >= 0xE0 && b <= 0xEF ? 3
                   : b >= 0xF0 && b <= 0xF4 ? 4
                                            : 0;
  if (n == 0 || t.size() - at < n) {
    return 0;
  }
  for (size_t i = 1; i < n; ++i) {
    if ((c(at + i) & 0xC0) != 0x80) {
      return 0;
    }
  }
  const unsigned char second = c(at + 1);
  if ((b == 0xE0 && second < 0xA0) || (b == 0xED && second > 0x9F) ||
      (b == 0xF0 && second < 0x90) || (b == 0xF4 && second > 0x8F)) {
    return 0;
  }
  return n;
}

// A path as JSON carries it: as it is when it is UTF-8; otherwise each byte that is not part
// of a UTF-8 sequence written as \xHH (and a backslash as \\), with the exact bytes in hex
// beside it ("imageBytes").
bool PathIsUtf8(std::string_view path) {
  for (size_t at = 0; at < path.size();) {
    const size_t n = Utf8Sequence(path, at);
    if (n == 0) {
      return false;
    }
    at += n;
  }
  return true;
}
std::string PathText(std::string_view path) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t at = 0; at < path.size();) {
    const size_t n = Utf8Sequence(path, at);
    if (n == 0) {
      const unsigned char b = static_cast<unsigned char>(path[at++]);
      out += "\\x";
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    } else {
      out += path[at] == '\\' ? "\\\\" : std::string(path.substr(at, n));
      at += n;
    }
  }
  return out;
}
std::string HexBytes(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : bytes) {
    const unsigned char b = static_cast<unsigned char>(ch);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// JSON of one value, never refused: a string that is not UTF-8 (a name from a description
// file) gets U+FFFD for its bad bytes.
std::string JsonDump(const nlohmann::json &j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The JSON listing, written entry by entry as it is made: one entry's object at a time is
// held, not a tree of the whole image.
void PrintJson(const Listing &l, const std::string &path, size_t size,
               std::optional<uint64_t> flashBase) {
  using nlohmann::json;
  std::cout << "{\n \"image\": " << JsonDump(PathIsUtf8(path) ? path : PathText(path));
  if (!PathIsUtf8(path)) {
    std::cout << ",\n \"imageBytes\": \"" << HexBytes(path) << "\"";
  }
  std::cout << ",\n \"size\": " << size;
  if (flashBase) {
    std::cout << ",\n \"flashBase\": " << *flashBase;
  }
  std::cout << ",\n \"entries\": [";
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
        if (ReadImageFacts(SectionBody(e), s.Type, facts)) {
          j["machine"] = MachineName(facts.Machine);
          j["entryPoint"] = facts.EntryPoint;
          j["imageBase"] = facts.ImageBase;
        }
      }
      break;
    }
    }
    const auto faults = l.Survey.Faults.find(i);
    if (faults != l.Survey.Faults.end()) {
      j["faults"] = faults->second;
    }
    std::cout << (i == 0 ? "\n  " : ",\n  ") << JsonDump(j);
  }
  std::cout << "\n ],\n \"faults\": " << l.Survey.FaultCount() << "\n}\n";
}

// A bare FFS file, listed as one, read with the decoded-data budget of any image.
bool ListFfsFile(const std::string &path, const std::vector<uint8_t> &image) {
  FileInfo info;
  std::string fileErr;
  if (image.size() < kFileHeaderSize || LooksLikeVolume(image) ||
      !ParseFileHeader(image, 0, true, info, fileErr) || info.Size != image.size()) {
    return false;
  }
  VolumeRecipe recipe;
  recipe.Name = *Guid::Parse(kDefaultVolumeName);
  std::vector<uint8_t> volume;
  std::vector<FlashEntry> entries;
  if (!BuildVolume(recipe, {image}, volume, fileErr)) {
    return false;
  }
  if (!ReadFlashImage(volume, entries, fileErr, ReadOptions(std::nullopt))) {
    // A limit is refused as for an image; a fault is listed by the survey of the image.
    if (fileErr.find("budget") != std::string::npos ||
        fileErr.find("deeper than the limit") != std::string::npos) {
      Bad(path + ": " + fileErr);
    }
    return false;
  }
  Listing l;
  size_t fileOffset = 0;
  for (const FlashEntry &e : entries) {
    if (e.What == FlashEntry::Kind::File && e.File.Type != kFilePad) {
      fileOffset = e.Offset;
      break;
    }
  }
  for (FlashEntry &e : entries) {
    --e.Depth;
    e.Address.reset();
    e.Offset -= std::min(e.Offset, fileOffset);
    if (e.Depth >= 0 && !(e.What == FlashEntry::Kind::File && e.File.Type == kFilePad)) {
      l.Survey.Entries.push_back(e);
    }
  }
  l.Index();
  CountAprioriEntries(l, path);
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
    for (const auto &[name, guid] : files.Names) {
      gListNames[name] = guid;
    }
  }
  const std::vector<uint8_t> image = ReadFile(path);
  if (!a.Flag("--json") && ListFfsFile(path, image)) {
    return 0;
  }
  const std::optional<uint64_t> base = FlashBase(a, image);
  const Listing l = Survey(path, image, base);
  CountAprioriEntries(l, path);
  if (a.Flag("--json")) {
    PrintJson(l, path, image.size(), base);
  } else {
    PrintListing(l);
  }
  if (l.Survey.FaultCount() != 0) {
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
  return n == 0 ? 0 : kExitFaultFound;
}


} // namespace

std::vector<Command> ListingCommands() {
  return {
      {"list", "IMAGE [--flash-base ADDR] [--decoded-budget N] [--description FILE] [--json]",
       {"--flash-base", "--description", "--decoded-budget", "--json"}, List},
      {"check", "IMAGE [--flash-base ADDR] [--decoded-budget N]",
       {"--flash-base", "--decoded-budget"}, Check},
  };
}

} // namespace fwimage
