// The reading commands: list (text and JSON) and check.
#include "commands.h"
#include "reading.h"
#include "startup.h"

#include "byte_order.h"
#include "debug_record.h"
#include "depex.h"
#include "ffs.h"
#include "firmware_volume.h"
#include "module_file.h"
#include "te_layout.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <map>
#include <string_view>

namespace fwimage {

namespace {

// Where an image in a volume that the first stage decompresses runs: the volume runs at the
// address its images that execute in place were linked for (they all agree), and every image
// in it at that address plus its offset in the volume.
struct RunAt {
  uint64_t Header = 0; // the image's first byte (the TE header for a TE image)
  uint64_t Base = 0;   // its image base (PE numbering for TE: header - StrippedSize + 40)
  uint64_t Entry = 0;
};

std::map<size_t, RunAt> RunAddresses(const Listing &l) {
  std::map<size_t, RunAt> run;
  const auto &entries = l.Survey.Entries;
  for (size_t v : l.Volumes) {
    const FlashEntry &vol = entries[v];
    if (vol.InFlash || v == 0 || entries[v - 1].What != FlashEntry::Kind::Section) {
      continue;
    }
    const FlashEntry &holder = entries[v - 1];
    const auto body = SectionBody(holder);
    if (body.size() < vol.Volume.Length) {
      continue;
    }
    const std::optional<uint64_t> at = VolumeRunAddress(body.first(vol.Volume.Length));
    if (!at) {
      continue;
    }
    // The images of the volume's own files, not inside further encapsulations or volumes.
    const size_t end = EndOfSubtree(entries, v);
    for (size_t i = v + 1; i < end; ++i) {
      const FlashEntry &e = entries[i];
      if (e.What == FlashEntry::Kind::Volume ||
          (e.What == FlashEntry::Kind::Section &&
           (e.Section.Type == kSectionGuidDefined || e.Section.Type == kSectionCompression))) {
        i = EndOfSubtree(entries, i) - 1;
        continue;
      }
      if (e.What != FlashEntry::Kind::Section ||
          (e.Section.Type != kSectionPe32 && e.Section.Type != kSectionTe)) {
        continue;
      }
      ImageFacts facts;
      const auto image = SectionBody(e);
      if (!ReadImageFacts(image, e.Section.Type, facts) || e.Offset < vol.Offset) {
        continue;
      }
      RunAt r;
      r.Header = *at + (e.Offset + e.Section.HeaderSize - vol.Offset);
      r.Base = r.Header;
      if (e.Section.Type == kSectionTe && image.size() >= 8) {
        r.Base = r.Header + te_layout::kHeaderSize - LoadLe16(image, te_layout::kStrippedSize);
      }
      r.Entry = facts.EntryPoint - facts.ImageBase + r.Base;
      run[i] = r;
    }
  }
  return run;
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
void CountAprioriEntries(const Listing &l, const std::string &path, uint64_t budget) {
  uint64_t spent = 0, lines = 0;
  for (const FlashEntry &e : l.Survey.Entries) {
    spent += sizeof(FlashEntry) + e.DecodedSize;
    if (e.What == FlashEntry::Kind::File && e.File.Valid() &&
        (e.File.Name == guids::kPeiAprioriFile || e.File.Name == guids::kDxeAprioriFile)) {
      lines += AprioriEntryCount(e);
    }
  }
  if (spent > budget || lines > (budget - spent) / sizeof(FlashEntry)) {
    Bad(path + ": its a-priori lists name " + std::to_string(lines) +
        " files, which take the listing past its decoded-data budget of " +
        std::to_string((budget + (1u << 20) - 1) >> 20) + " MiB (raise it with --decoded-budget)");
  }
}

// ---- The typed listing ---------------------------------------------------------------------

// One entry of the listing with everything either printer shows of it, made one at a time
// (an image may have millions of entries: no tree of the whole listing is held).
struct ListedImage {
  bool Readable = false;
  ImageFacts Facts;
  std::optional<RunAt> Run;
  std::optional<CodeViewRecord> Debug;
  std::string DebugError; // the debug directory cannot be read: why
};

struct AprioriItem {
  Guid File;
  // The user-interface name of its file, when it has one (held by the listing: a list may
  // name one file with a long name many times).
  const std::string *Ui = nullptr;
  bool InImage = false;
};

struct ListedEntry {
  const FlashEntry *E = nullptr;
  // Volumes
  size_t Position = 0;
  std::string Phase;        // the phase whose dispatcher starts its files
  std::string DispatchedBy; // the cores that dispatch from it
  // Files
  size_t VolumePosition = 0;
  std::optional<std::vector<AprioriItem>> Apriori; // a valid a-priori list file
  // Sections
  std::optional<std::string> Depex;
  std::optional<std::string> Text; // UI text, or the version text behind a build number
  std::optional<unsigned> Build;   // VERSION
  bool TooShort = false;           // VERSION too short for a build number
  std::optional<ListedImage> Image;
  const std::vector<std::string> *Faults = nullptr;
};

// What the listing needs beyond the entries, worked out once per image.
class Lister {
public:
  explicit Lister(const Listing &l) : l_(l), dispatch_(FindDispatch(l)), run_(RunAddresses(l)) {}

  ListedEntry Entry(size_t i) const {
    const auto &entries = l_.Survey.Entries;
    const FlashEntry &e = entries[i];
    ListedEntry x;
    x.E = &e;
    switch (e.What) {
    case FlashEntry::Kind::Volume:
      x.Position = l_.PositionOf(i);
      x.Phase = VolumePhase(entries, i);
      x.DispatchedBy = dispatch_.ByPei.count(i) && dispatch_.ByDxe.count(i) ? "PEI+DXE"
                       : dispatch_.ByPei.count(i)                           ? "PEI"
                       : dispatch_.ByDxe.count(i)                           ? "DXE"
                                                                            : "";
      break;
    case FlashEntry::Kind::File:
      x.VolumePosition = l_.PositionOf(l_.VolumeOf(i));
      if ((e.File.Name == guids::kPeiAprioriFile || e.File.Name == guids::kDxeAprioriFile) &&
          e.File.Valid()) {
        x.Apriori.emplace();
        for (const Guid &g : AprioriEntries(e)) {
          AprioriItem item{g, nullptr, l_.Files.count(g) != 0};
          if (const auto ui = l_.UiByFile.find(g); ui != l_.UiByFile.end()) {
            item.Ui = &ui->second;
          }
          x.Apriori->push_back(std::move(item));
        }
      }
      break;
    case FlashEntry::Kind::Section: {
      const uint8_t type = e.Section.Type;
      const auto body = SectionBody(e);
      if (type == kSectionPeiDepex || type == kSectionDxeDepex || type == kSectionSmmDepex) {
        x.Depex = DepexText(e, l_.Names);
      } else if (type == kSectionUserInterface) {
        x.Text = SectionText(body);
      } else if (type == kSectionVersion) {
        // A build number (2 bytes), then the text; a body too short for the number is shown
        // as such rather than read past.
        if (body.size() < 2) {
          x.TooShort = true;
        } else {
          x.Build = LoadLe16(body, 0);
          x.Text = SectionText(body.subspan(2));
        }
      } else if (type == kSectionPe32 || type == kSectionTe) {
        ListedImage image;
        if (const auto r = run_.find(i); r != run_.end()) {
          image.Run = r->second;
        }
        image.Readable = ReadImageFacts(body, type, image.Facts);
        if (image.Readable) {
          std::string err;
          if (!ReadDebugRecord(body, image.Debug, err)) {
            image.DebugError = err;
          }
        }
        x.Image = std::move(image);
      }
      break;
    }
    }
    if (const auto faults = l_.Survey.Faults.find(i); faults != l_.Survey.Faults.end()) {
      x.Faults = &faults->second;
    }
    return x;
  }

private:
  const Listing &l_;
  const Dispatch dispatch_;
  const std::map<size_t, RunAt> run_;
};

// ---- The listing as text ---------------------------------------------------------------------

std::string ImageText(const ListedImage &image, uint8_t type) {
  if (!image.Readable) {
    return " (not a readable image)";
  }
  std::string text = std::string(" ") + MachineName(image.Facts.Machine) + " entry " +
                     Hex(image.Facts.EntryPoint) + " base " + Hex(image.Facts.ImageBase);
  if (!image.DebugError.empty()) {
    text += " debug (unreadable: " + image.DebugError + ")";
  } else if (image.Debug) {
    text += " debug " + DebugRecordText(*image.Debug);
  }
  if (image.Run) {
    text += "; runs at " + Hex(image.Run->Base) + " entry " + Hex(image.Run->Entry);
    if (type == kSectionTe) {
      text += " (TE header at " + Hex(image.Run->Header) + ")";
    }
  }
  return text;
}

void PrintListing(const Listing &l) {
  const Lister lister(l);
  for (size_t i = 0; i < l.Survey.Entries.size(); ++i) {
    const ListedEntry x = lister.Entry(i);
    const FlashEntry &e = *x.E;
    const std::string indent(2 * e.Depth, ' ');
    std::string line = indent;
    std::vector<std::string> extra;
    switch (e.What) {
    case FlashEntry::Kind::Volume: {
      const VolumeInfo &v = e.Volume;
      line += "volume " + VolumeName(v) + " " + Where(e) + " #" + std::to_string(x.Position) +
              (x.Phase.empty() ? "" : " " + x.Phase) + " length " + Hex(v.Length) + " attributes " +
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
      if (!e.Ui.empty()) {
        line += " " + Quoted(e.Ui);
      } else if (f.Name == guids::kPeiAprioriFile) {
        line += " (PEI a-priori list)";
      } else if (f.Name == guids::kDxeAprioriFile) {
        line += " (DXE a-priori list)";
      }
      if (x.Apriori) {
        size_t n = 0;
        for (const AprioriItem &item : *x.Apriori) {
          extra.push_back(indent + "  a-priori " + std::to_string(n++) + ": " +
                          item.File.ToString() +
                          (item.Ui != nullptr ? " " + Quoted(*item.Ui)
                           : item.InImage     ? " (in the image, without a UI name)"
                                              : " (not in the image)"));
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
      } else if (x.Depex) {
        line += ": " + Escaped(*x.Depex);
      } else if (x.TooShort) {
        line += ": (too short for a build number)";
      } else if (x.Build) {
        line += ": build " + std::to_string(*x.Build) + " " + Quoted(*x.Text);
      } else if (x.Text) {
        line += ": " + Quoted(*x.Text);
      } else if (x.Image) {
        line += ImageText(*x.Image, s.Type);
      }
      break;
    }
    }
    std::cout << line << "\n";
    for (const std::string &more : extra) {
      std::cout << more << "\n";
    }
    if (x.Faults != nullptr) {
      for (const std::string &f : *x.Faults) {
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
// `extra` holds the listing's further top-level members (whether it is one FFS file, whether
// the image is truncated); `faults` counts the faults, the truncation included.
void PrintJson(const Listing &l, const std::string &path, size_t size,
               std::optional<uint64_t> flashBase, const nlohmann::json &extra, size_t faults) {
  using nlohmann::json;
  std::cout << "{\n \"image\": " << JsonDump(PathIsUtf8(path) ? path : PathText(path));
  if (!PathIsUtf8(path)) {
    std::cout << ",\n \"imageBytes\": \"" << HexBytes(path) << "\"";
  }
  std::cout << ",\n \"size\": " << size;
  if (flashBase) {
    std::cout << ",\n \"flashBase\": " << *flashBase;
  }
  for (const auto &[key, value] : extra.items()) {
    std::cout << ",\n " << JsonDump(key) << ": " << JsonDump(value);
  }
  std::cout << ",\n \"entries\": [";
  const Lister lister(l);
  for (size_t i = 0; i < l.Survey.Entries.size(); ++i) {
    const ListedEntry x = lister.Entry(i);
    const FlashEntry &e = *x.E;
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
      j["position"] = x.Position;
      j["name"] = v.Name ? json(v.Name->ToString()) : json(nullptr);
      j["fileSystem"] = v.FileSystem.ToString();
      j["length"] = v.Length;
      j["attributes"] = v.Attributes;
      j["alignment"] = v.Alignment();
      j["phase"] = x.Phase;
      // The cores that dispatch from it ("PEI", "DXE", "PEI+DXE", or empty).
      j["dispatchedBy"] = x.DispatchedBy;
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
      j["volume"] = x.VolumePosition;
      if (!e.Ui.empty()) {
        j["ui"] = e.Ui;
      }
      if (x.Apriori) {
        json list = json::array(), names = json::array();
        for (const AprioriItem &item : *x.Apriori) {
          list.push_back(item.File.ToString());
          names.push_back(item.Ui != nullptr ? json(*item.Ui) : json(nullptr));
        }
        j["apriori"] = list;
        // The user-interface name of each entry's file; null when it is not in the image.
        j["aprioriNames"] = names;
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
      } else if (x.Depex) {
        j["depex"] = *x.Depex;
      } else if (x.TooShort) {
        j["tooShort"] = true;
      } else if (x.Build) {
        j["build"] = *x.Build;
        j["text"] = *x.Text;
      } else if (x.Text) {
        j["text"] = *x.Text;
      } else if (x.Image) {
        const ListedImage &image = *x.Image;
        if (image.Run) {
          j["runBase"] = image.Run->Base;
          j["runEntryPoint"] = image.Run->Entry;
          j["runHeader"] = image.Run->Header;
        }
        j["readable"] = image.Readable;
        if (image.Readable) {
          j["machine"] = MachineName(image.Facts.Machine);
          j["entryPoint"] = image.Facts.EntryPoint;
          j["imageBase"] = image.Facts.ImageBase;
          if (!image.DebugError.empty()) {
            j["debug"] = {{"error", image.DebugError}};
          } else if (image.Debug) {
            j["debug"] = {{"type", "CodeView"},
                          {"symbolFile", image.Debug->Name},
                          {"guid", image.Debug->Signature.ToString()},
                          {"age", image.Debug->Age}};
          }
        }
      }
      break;
    }
    }
    if (x.Faults != nullptr) {
      j["faults"] = *x.Faults;
    }
    std::cout << (i == 0 ? "\n  " : ",\n  ") << JsonDump(j);
  }
  std::cout << "\n ],\n \"faults\": " << faults << "\n}\n";
}

// --description: the GUID names of a module description, for the listing and the findings
// (read before the image, so that a bad description is refused first).
GuidNames DescriptionNames(const Arguments &a) {
  GuidNames names;
  if (!a.Has("--description")) {
    return names;
  }
  const std::string descriptionPath = a.Get("--description");
  const std::vector<uint8_t> text = ReadFile(descriptionPath);
  ModuleFiles files;
  std::string err;
  if (!ParseModuleFiles(std::string(text.begin(), text.end()), files, err)) {
    Bad(descriptionPath + ": " + err);
  }
  for (const auto &[name, guid] : files.Names) {
    names[name] = guid;
  }
  return names;
}

// The image (or FFS file) at `path` as the reading commands take it, its GUID names with
// --description's; its bytes in `image`.
Input ReadListing(const Arguments &a, const std::string &path, std::vector<uint8_t> &image) {
  const GuidNames described = DescriptionNames(a);
  image = ReadFile(path);
  Input in = ReadInput(a, path, image, false);
  for (const auto &[name, guid] : described) {
    in.L.Names[name] = guid;
  }
  return in;
}

int List(const Arguments &a) {
  if (a.Positional.size() != 1) {
    Bad("list takes one image");
  }
  const std::string path = a.Positional[0];
  std::vector<uint8_t> image;
  const Input in = ReadListing(a, path, image);
  const Listing &l = in.L;
  CountAprioriEntries(l, path, a.DecodedBudget);
  const size_t faults = l.Survey.FaultCount() + (in.Truncated ? 1 : 0);
  if (a.Flag("--json")) {
    nlohmann::json extra;
    if (in.FfsFile) {
      extra["ffsFile"] = true;
    }
    if (in.Truncated) {
      extra["truncated"] = {{"expected", in.Truncated->Expected},
                            {"actual", in.Truncated->Actual},
                            {"volume", l.PositionOf(in.Truncated->Volume)},
                            {"text", TruncationText(l, *in.Truncated)}};
    }
    PrintJson(l, path, image.size(), in.Base, extra, faults);
  } else {
    if (in.Truncated) {
      std::cout << "TRUNCATED: " << TruncationText(l, *in.Truncated) << "\n";
    }
    PrintListing(l);
  }
  if (faults != 0) {
    std::cerr << "fwimage: " << path << ": " << faults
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
  std::vector<uint8_t> image;
  const Input in = ReadListing(a, path, image);
  const Listing &l = in.L;
  // Whether a module starts is a question about an image, not about one file.
  const StartAnalysis start = in.FfsFile ? StartAnalysis{} : AnalyzeStart(l);
  nlohmann::json faultsJson = nlohmann::json::array();
  if (in.Truncated) {
    if (a.Flag("--json")) {
      faultsJson.push_back(
          {{"where", "image"}, {"text", "truncated: " + TruncationText(l, *in.Truncated)}});
    } else {
      std::cout << path << ": truncated: " << TruncationText(l, *in.Truncated) << "\n";
    }
  }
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
      if (a.Flag("--json")) {
        faultsJson.push_back({{"where", what}, {"text", f}});
      } else {
        std::cout << path << ": " << what << ": " << f << "\n";
      }
    }
  }
  const size_t n = l.Survey.FaultCount() + (in.Truncated ? 1 : 0);
  const size_t w = start.Findings.size();
  if (a.Flag("--json")) {
    nlohmann::json out;
    out["image"] = path;
    out["ffsFile"] = in.FfsFile;
    out["volumes"] = l.Volumes.size();
    out["faults"] = faultsJson;
    nlohmann::json warnings = nlohmann::json::array();
    for (const StartFinding &f : start.Findings) {
      warnings.push_back(FindingJson(l, f));
    }
    out["warnings"] = warnings;
    std::cout << out.dump(1) << "\n";
  } else {
    for (const StartFinding &f : start.Findings) {
      std::cout << path << ": warning: " << DescribeFile(l, f.File) << ": " << f.Text << "\n";
    }
    std::cout << path << ": "
              << (in.FfsFile ? std::string("one FFS file")
                             : std::to_string(l.Volumes.size()) + " volume(s)")
              << ", " << n << " fault(s), " << w << " warning(s)\n";
  }
  return n != 0 || (w != 0 && a.Flag("--strict")) ? kExitFaultFound : 0;
}

} // namespace

std::vector<Command> ListingCommands() {
  return {
      {"list",
       "IMAGE [--flash-base ADDR] [--decoded-budget N] [--description FILE] [--json]",
       {"--flash-base", "--description", "--decoded-budget", "--json"},
       List},
      {"check",
       "IMAGE [--strict] [--json] [--description FILE] [--flash-base ADDR] [--decoded-budget N]",
       {"--strict", "--json", "--description", "--flash-base", "--decoded-budget"},
       Check},
  };
}

} // namespace fwimage
