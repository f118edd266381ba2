// The reading commands: list (text and JSON) and check.
#include "commands.h"
#include "reading.h"
#include "startup.h"

#include "debug_record.h"
#include "depex.h"
#include "ffs.h"
#include "firmware_volume.h"
#include "module_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <map>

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
        r.Base = r.Header + 40 - (image[6] | image[7] << 8);
      }
      r.Entry = facts.EntryPoint - facts.ImageBase + r.Base;
      run[i] = r;
    }
  }
  return run;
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

std::string ImageText(const FlashEntry &e) {
  ImageFacts facts;
  if (!ReadImageFacts(SectionBody(e), e.Section.Type, facts)) {
    return " (not a readable image)";
  }
  return std::string(" ") + MachineName(facts.Machine) + " entry " + Hex(facts.EntryPoint) +
         " base " + Hex(facts.ImageBase) + DebugText(SectionBody(e));
}

void PrintListing(const Listing &l) {
  const auto &entries = l.Survey.Entries;
  const std::map<size_t, RunAt> run = RunAddresses(l);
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
        line += " \"" + e.Ui + "\"";
      } else if (f.Name == guids::kPeiAprioriFile) {
        line += " (PEI a-priori list)";
      } else if (f.Name == guids::kDxeAprioriFile) {
        line += " (DXE a-priori list)";
      }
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
          line += ": build " + std::to_string(body[0] | body[1] << 8) + " \"" +
                  SectionText(body.subspan(2)) + "\"";
        }
      } else if (s.Type == kSectionPe32 || s.Type == kSectionTe) {
        line += ImageText(e);
        const auto r = run.find(i);
        if (r != run.end()) {
          line += "; runs at " + Hex(r->second.Base) + " entry " + Hex(r->second.Entry);
          if (s.Type == kSectionTe) {
            line += " (TE header at " + Hex(r->second.Header) + ")";
          }
        }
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
  const Dispatch dispatch = FindDispatch(l);
  const std::map<size_t, RunAt> run = RunAddresses(l);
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
      // The cores that dispatch from it ("PEI", "DXE", "PEI+DXE", or empty).
      j["dispatchedBy"] = dispatch.ByPei.count(i) && dispatch.ByDxe.count(i) ? "PEI+DXE"
                          : dispatch.ByPei.count(i)                          ? "PEI"
                          : dispatch.ByDxe.count(i)                          ? "DXE"
                                                                             : "";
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
        json list = json::array(), names = json::array();
        for (const Guid &g : AprioriEntries(e)) {
          list.push_back(g.ToString());
          const auto ui = l.UiByFile.find(g);
          names.push_back(ui == l.UiByFile.end() ? json(nullptr) : json(ui->second));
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
      } else if (s.Type == kSectionPeiDepex || s.Type == kSectionDxeDepex ||
                 s.Type == kSectionSmmDepex) {
        j["depex"] = DepexText(e);
      } else if (s.Type == kSectionUserInterface) {
        j["text"] = SectionText(SectionBody(e));
      } else if (s.Type == kSectionVersion) {
        const auto body = SectionBody(e);
        if (body.size() < 2) {
          j["tooShort"] = true;
        } else {
          j["build"] = body[0] | body[1] << 8;
          j["text"] = SectionText(body.subspan(2));
        }
      } else if (s.Type == kSectionPe32 || s.Type == kSectionTe) {
        ImageFacts facts;
        const auto r = run.find(i);
        if (r != run.end()) {
          j["runBase"] = r->second.Base;
          j["runEntryPoint"] = r->second.Entry;
          j["runHeader"] = r->second.Header;
        }
        j["readable"] = ReadImageFacts(SectionBody(e), s.Type, facts);
        if (j["readable"]) {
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
  out["faults"] = l.Survey.FaultCount();
  return out;
}

// --description: the GUID names of a module description, for the listing and the findings.
void LoadDescription(const Arguments &a) {
  if (!a.Has("--description")) {
    return;
  }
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

int List(const Arguments &a) {
  if (a.Positional.size() != 1) {
    Bad("list takes one image");
  }
  const std::string path = a.Positional[0];
  LoadDescription(a);
  const std::vector<uint8_t> image = ReadFile(path);
  const Input in = ReadInput(a, path, image, false);
  const Listing &l = in.L;
  const size_t faults = l.Survey.FaultCount() + (in.Truncated ? 1 : 0);
  if (a.Flag("--json")) {
    nlohmann::json j = JsonListing(l, path, image.size(), in.Base);
    if (in.FfsFile) {
      j["ffsFile"] = true;
    }
    if (in.Truncated) {
      j["truncated"] = {{"expected", in.Truncated->Expected},
                        {"actual", in.Truncated->Actual},
                        {"volume", l.PositionOf(in.Truncated->Volume)},
                        {"text", TruncationText(l, *in.Truncated)}};
    }
    j["faults"] = faults;
    std::cout << j.dump(1) << "\n";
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
  LoadDescription(a);
  const std::vector<uint8_t> image = ReadFile(path);
  const Input in = ReadInput(a, path, image, false);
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
      {"list", "IMAGE [--flash-base ADDR] [--decoded-budget N] [--description FILE] [--json]",
       {"--flash-base", "--description", "--decoded-budget", "--json"}, List},
      {"check",
       "IMAGE [--strict] [--json] [--description FILE] [--flash-base ADDR] [--decoded-budget N]",
       {"--strict", "--json", "--description", "--flash-base", "--decoded-budget"}, Check},
  };
}

} // namespace fwimage
