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
    entries.push_back(j);
  }
  out["entries"] = entries;
  out["faults"] = l.Survey.FaultCount();
  return out;
}

// A bare FFS file, listed as one.
bool ListFfsFile(const std::vector<uint8_t> &image) {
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
  if (!BuildVolume(recipe, {image}, volume, fileErr) || !ReadFlashImage(volume, entries, fileErr)) {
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
