// fwimage: FFS files, firmware volumes and UEFI flash images.
//
//   fwimage list IMAGE [--flash-base ADDR] [--description FILE] [--decoded-budget N]
//   fwimage insert IMAGE --volume GUID --out OUT [--apriori] [--rebase auto|none|ADDR]
//                  [--flash-base ADDR] [--decoded-budget N] FILE.ffs...
//   fwimage add-volume IMAGE --out OUT [--into GUID] [--name GUID] [--file-guid GUID]
//                  [--flash-base ADDR] [--decoded-budget N] FILE.ffs...
//   fwimage make-ffs --description FILE --module NAME --image IMAGE --out OUT
//   fwimage make-volume --out OUT [--name GUID] [--size N] [--block-size N] [--base ADDR]
//                  FILE.ffs...
//
// Faults in the input are reported as one line on stderr naming what and where, with exit
// status 2; nothing is written then. Output files are written whole or not at all.
#include "depex.h"
#include "ffs.h"
#include "firmware_volume.h"
#include "flash_image.h"
#include "guid.h"
#include "lzma_section.h"
#include "module_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int kExitBadInput = 2;

// Volume name of a volume built by make-volume or add-volume without --name, and the file
// that add-volume wraps it in without --file-guid.
const char *const kDefaultVolumeName = "3A5B0C71-9E2D-4F68-B1A4-6C0D8E27F5B3";
const char *const kDefaultVolumeFileName = "D4F1A8E6-27B3-4C59-8E0A-93B6C2F71D45";

const char *const kUsage =
    "usage: fwimage list IMAGE [--flash-base ADDR] [--description FILE] [--decoded-budget N]\n"
    "       fwimage insert IMAGE --volume GUID --out OUT [--apriori] [--rebase auto|none|ADDR]\n"
    "                      [--flash-base ADDR] [--decoded-budget N] FILE.ffs...\n"
    "       fwimage add-volume IMAGE --out OUT [--into GUID] [--name GUID] [--file-guid GUID]\n"
    "                      [--flash-base ADDR] [--decoded-budget N] FILE.ffs...\n"
    "       fwimage make-ffs --description FILE --module NAME --image IMAGE --out OUT\n"
    "       fwimage make-volume --out OUT [--name GUID] [--size N] [--block-size N]\n"
    "                      [--base ADDR] FILE.ffs...\n";

struct BadInput {
  std::string Message;
};

[[noreturn]] void Bad(const std::string &message) {
  throw BadInput{message};
}

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Bad(path + ": cannot be read");
  }
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Written to a temporary name next to the target and renamed: a failed write leaves nothing.
void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  const std::string temporary = path + ".fwimage-tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::filesystem::remove(temporary);
      Bad(path + ": cannot be written");
    }
  }
  std::filesystem::rename(temporary, path);
}

Guid ParseGuidArgument(const std::string &option, const std::string &text) {
  const auto g = Guid::Parse(text);
  if (!g) {
    Bad(option + ": '" + text + "' is not a GUID");
  }
  return *g;
}

// A number in decimal, or hexadecimal with 0x; refused (not cut) when it is above `max`.
uint64_t ParseNumber(const std::string &option, const std::string &text,
                     uint64_t max = UINT64_MAX) {
  char *end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // strtoull takes a sign and leading blanks and wraps "-1" around: a number here is digits.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end != 0) {
    Bad(option + ": '" + text + "' is not a number");
  }
  if (errno == ERANGE || v > max) {
    Bad(option + ": " + text + " is out of range (at most " + std::to_string(max) + ")");
  }
  return v;
}

struct Arguments {
  std::vector<std::string> Positional;
  std::map<std::string, std::string> Options;
  std::map<std::string, bool> Flags;

  bool Has(const std::string &o) const { return Options.count(o) != 0; }
  std::string Get(const std::string &o) const {
    const auto it = Options.find(o);
    if (it == Options.end()) {
      Bad("missing " + o);
    }
    return it->second;
  }
};

Arguments Parse(int argc, char **argv, const std::vector<std::string> &valued,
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
  return a;
}

std::string Hex(uint64_t v) {
  char s[24];
  std::snprintf(s, sizeof s, "0x%llX", static_cast<unsigned long long>(v));
  return s;
}

// The names the listing uses in dependency expressions (from --description).
GuidNames gListNames;
const GuidNames &KnownNames() {
  return gListNames;
}

std::string DepexText(const FlashEntry &e) {
  DepexKind kind = DepexKind::Dxe;
  if (e.Section.Type == kSectionPeiDepex) {
    kind = DepexKind::Pei;
  } else if (e.Section.Type == kSectionSmmDepex) {
    kind = DepexKind::Smm;
  }
  std::string text, err;
  const auto body = std::span<const uint8_t>(e.Bytes).subspan(e.Section.HeaderSize);
  if (!DecodeDepex(body, kind, KnownNames(), text, err)) {
    return "(undecodable: " + err + ")";
  }
  return text;
}

void PrintEntries(const std::vector<FlashEntry> &entries) {
  for (const FlashEntry &e : entries) {
    std::string line(2 * e.Depth, ' ');
    const std::string where =
        e.Address ? "@" + Hex(*e.Address) : (e.InFlash ? "+" : "~") + Hex(e.Offset);
    switch (e.What) {
    case FlashEntry::Kind::Volume: {
      const VolumeInfo &v = e.Volume;
      line += "volume " + (v.Name ? v.Name->ToString() : std::string("(no name)")) + " " + where +
              " length " + Hex(v.Length) + " attributes " + Hex(v.Attributes) + " align " +
              Hex(v.Alignment());
      if (v.HasFileSystem) {
        line += " free " + Hex(v.Length - v.FreeSpaceOffset) + " from +" + Hex(v.FreeSpaceOffset);
      } else {
        line += " file system " + v.FileSystem.ToString();
      }
      break;
    }
    case FlashEntry::Kind::File: {
      const FileInfo &f = e.File;
      if (f.Type == kFilePad) {
        line += "pad " + where + " size " + Hex(f.Size);
        break;
      }
      line += "file " + f.Name.ToString() + " " + FileTypeName(f.Type) + " " + where + " size " +
              Hex(f.Size);
      if (f.Alignment() > 1) {
        line += " align " + Hex(f.Alignment());
      }
      if (f.Deleted()) {
        line += " DELETED";
      }
      if (!e.Ui.empty()) {
        line += " \"" + e.Ui + "\"";
      } else if (f.Name == guids::kPeiAprioriFile) {
        line += " (PEI a-priori list)";
      } else if (f.Name == guids::kDxeAprioriFile) {
        line += " (DXE a-priori list)";
      }
      break;
    }
    case FlashEntry::Kind::Section: {
      const SectionInfo &s = e.Section;
      line +=
          std::string("section ") + SectionTypeName(s.Type) + " " + where + " size " + Hex(s.Size);
      if (s.Type == kSectionGuidDefined) {
        line += " " + s.DefinitionGuid.ToString();
        if (s.DefinitionGuid == guids::kLzmaSection) {
          line += " LZMA, " + Hex(e.DecodedSize) + " bytes decoded";
        }
      } else if (s.Type == kSectionPeiDepex || s.Type == kSectionDxeDepex ||
                 s.Type == kSectionSmmDepex) {
        line += ": " + DepexText(e);
      } else if (s.Type == kSectionUserInterface) {
        line +=
            ": \"" + SectionText(std::span<const uint8_t>(e.Bytes).subspan(s.HeaderSize)) + "\"";
      } else if (s.Type == kSectionVersion) {
        // A build number (2 bytes), then the text; a body too short for the number is shown
        // as such rather than read past.
        const auto body = std::span<const uint8_t>(e.Bytes).subspan(s.HeaderSize);
        if (body.size() < 2) {
          line += ": (too short for a build number)";
        } else {
          line += ": build " + std::to_string(body[0] | body[1] << 8) + " \"" +
                  SectionText(body.subspan(2)) + "\"";
        }
      }
      break;
    }
    }
    std::cout << line << "\n";
  }
}

std::optional<uint64_t> FlashBase(const Arguments &a) {
  if (!a.Has("--flash-base")) {
    return std::nullopt;
  }
  return ParseNumber("--flash-base", a.Get("--flash-base"));
}

// --decoded-budget: bytes (or with a suffix M or G, MiB or GiB) that one image's decoded data
// and listing may take.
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
  const uint64_t v = ParseNumber("--decoded-budget", text, UINT64_MAX >> shift);
  return v << shift;
}

std::vector<std::vector<uint8_t>> ReadFfsFiles(const std::vector<std::string> &paths) {
  std::vector<std::vector<uint8_t>> files;
  for (const std::string &path : paths) {
    std::vector<uint8_t> f = ReadFile(path);
    FileInfo info;
    std::string err;
    if (!ParseFileHeader(f, 0, true, info, err)) {
      Bad(path + ": " + err);
    }
    if (info.Size != f.size()) {
      Bad(path + ": file header says " + Hex(info.Size) + " bytes, the file has " + Hex(f.size()));
    }
    files.push_back(std::move(f));
  }
  if (files.empty()) {
    Bad("no FFS files given");
  }
  return files;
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
    gListNames = files.Names;
  }
  const std::vector<uint8_t> image = ReadFile(path);
  std::vector<FlashEntry> entries;
  std::string err;
  FlashReadOptions options;
  options.FlashBase = FlashBase(a);
  options.DecodedBudget = DecodedBudget(a);
  if (ReadFlashImage(image, entries, err, options)) {
    PrintEntries(entries);
    return 0;
  }
  // A bare FFS file is listed as one too.
  FileInfo info;
  std::string fileErr;
  if (image.size() >= kFileHeaderSize && !LooksLikeVolume(image) &&
      ParseFileHeader(image, 0, true, info, fileErr) && info.Size == image.size()) {
    // Wrap it in a volume for the reader.
    VolumeRecipe recipe;
    recipe.Name = *Guid::Parse(kDefaultVolumeName);
    std::vector<uint8_t> volume;
    if (BuildVolume(recipe, {image}, volume, fileErr) && ReadFlashImage(volume, entries, fileErr)) {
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
      }
      std::vector<FlashEntry> fileOnly;
      for (const FlashEntry &e : entries) {
        if (e.Depth >= 0 && !(e.What == FlashEntry::Kind::File && e.File.Type == kFilePad)) {
          fileOnly.push_back(e);
        }
      }
      PrintEntries(fileOnly);
      return 0;
    }
  }
  Bad(path + ": " + err);
}

int Insert(const Arguments &a) {
  if (a.Positional.size() < 2) {
    Bad("insert takes an image and at least one FFS file");
  }
  InsertRequest request;
  request.Volume = ParseGuidArgument("--volume", a.Get("--volume"));
  const std::string out = a.Get("--out");
  request.Apriori = a.Flags.count("--apriori") != 0;
  request.FlashBase = FlashBase(a);
  request.DecodedBudget = DecodedBudget(a);
  if (a.Has("--rebase")) {
    const std::string r = a.Get("--rebase");
    if (r == "auto") {
      request.Rebase.How = RebaseChoice::Mode::Auto;
    } else if (r == "none") {
      request.Rebase.How = RebaseChoice::Mode::None;
    } else {
      request.Rebase.How = RebaseChoice::Mode::Address;
      request.Rebase.VolumeAddress = ParseNumber("--rebase", r);
    }
  }
  std::vector<uint8_t> image = ReadFile(a.Positional[0]);
  request.Files = ReadFfsFiles({a.Positional.begin() + 1, a.Positional.end()});
  InsertReport report;
  std::string err;
  const auto start = std::chrono::steady_clock::now();
  if (!InsertFiles(image, request, report, err)) {
    Bad(a.Positional[0] + ": " + err);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  WriteFile(out, image);
  std::cout << "inserted " << request.Files.size() << " file(s) into volume "
            << request.Volume.ToString();
  for (size_t at : report.FileOffsets) {
    std::cout << " +" << Hex(at);
  }
  std::cout << "\n";
  if (report.RebasedTo) {
    std::cout << "images rebased for the volume at " << Hex(*report.RebasedTo) << "\n";
  }
  if (report.Compressed) {
    std::cout << "LZMA section rebuilt: " << Hex(report.CompressedBefore) << " -> "
              << Hex(report.CompressedAfter) << " bytes, " << Hex(report.DecodedSize)
              << " bytes decoded (unchanged)\n";
  }
  if (request.Apriori) {
    std::cout << "a-priori list extended\n";
  }
  std::printf("took %.2f s\n", seconds);
  return 0;
}

int AddVolumeCommand(const Arguments &a) {
  if (a.Positional.size() < 2) {
    Bad("add-volume takes an image and at least one FFS file");
  }
  AddVolumeRequest request;
  const std::string out = a.Get("--out");
  if (a.Has("--into")) {
    request.Into = ParseGuidArgument("--into", a.Get("--into"));
  }
  request.Volume.Name = ParseGuidArgument(
      "--name", a.Has("--name") ? a.Get("--name") : std::string(kDefaultVolumeName));
  request.FileName = ParseGuidArgument(
      "--file-guid", a.Has("--file-guid") ? a.Get("--file-guid") : kDefaultVolumeFileName);
  request.FlashBase = FlashBase(a);
  request.DecodedBudget = DecodedBudget(a);
  std::vector<uint8_t> image = ReadFile(a.Positional[0]);
  request.Files = ReadFfsFiles({a.Positional.begin() + 1, a.Positional.end()});
  AddVolumeReport report;
  std::string err;
  if (!AddVolume(image, request, report, err)) {
    Bad(a.Positional[0] + ": " + err);
  }
  WriteFile(out, image);
  std::cout << "volume " << request.Volume.Name.ToString() << " of " << Hex(report.VolumeLength)
            << " bytes added at " << Hex(report.VolumeAddress) << " (file +"
            << Hex(report.FileOffset) << "), images rebased for it\n";
  return 0;
}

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
  const std::string imagePath = a.Get("--image");
  const std::vector<uint8_t> image = ReadFile(imagePath);
  std::vector<uint8_t> ffs;
  if (!MakeModuleFile(*module, files.Names, image, ffs, err)) {
    Bad(imagePath + ": " + err);
  }
  WriteFile(a.Get("--out"), ffs);
  return 0;
}

int MakeVolume(const Arguments &a) {
  VolumeRecipe recipe;
  recipe.Name = ParseGuidArgument("--name", a.Has("--name") ? a.Get("--name") : kDefaultVolumeName);
  if (a.Has("--size")) {
    recipe.Length = ParseNumber("--size", a.Get("--size"));
  }
  if (a.Has("--block-size")) {
    recipe.BlockSize =
        static_cast<uint32_t>(ParseNumber("--block-size", a.Get("--block-size"), UINT32_MAX));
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

int main(int argc, char **argv) {
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::cout << kUsage;
    return argc < 2 ? kExitBadInput : 0;
  }
  const std::string command = argv[1];
  try {
    if (command == "list") {
      return List(Parse(argc, argv, {"--flash-base", "--description", "--decoded-budget"}, {}));
    }
    if (command == "insert") {
      return Insert(
          Parse(argc, argv, {"--volume", "--out", "--rebase", "--flash-base", "--decoded-budget"},
                {"--apriori"}));
    }
    if (command == "add-volume") {
      return AddVolumeCommand(
          Parse(argc, argv,
                {"--out", "--into", "--name", "--file-guid", "--flash-base", "--decoded-budget"},
                {}));
    }
    if (command == "make-ffs") {
      return MakeFfs(Parse(argc, argv, {"--description", "--module", "--image", "--out"}, {}));
    }
    if (command == "make-volume") {
      return MakeVolume(
          Parse(argc, argv, {"--out", "--name", "--size", "--block-size", "--base"}, {}));
    }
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
    std::cerr << "fwimage: " << x.what() << "\n";
    return kExitBadInput;
  }
}
