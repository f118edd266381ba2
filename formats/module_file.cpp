/*
 * Turns a line-based text description into ModuleDescription records and wraps a module image,
 * with its metadata sections, into a firmware file. ParseModuleFiles collects GUID names and
 * modules, each settings line applying to the module opened last. MakeModuleFile then takes one
 * description and those names, compiles the dependency expression, works out the padding that puts
 * the image on its alignment, and hands the joined sections to MakeFile. Failures come back as
 * false with the reason in `err`.
 */
#include "module_file.h"

#include "format_error.h"
#include "byte_order.h"
#include "ffs.h"

#include <sstream>

namespace {

using format_error::Fail;

std::string Trim(const std::string &s) {
  // Carriage returns count as blanks, so descriptions with CRLF line ends parse the same way.
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) {
    return "";
  }
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

bool FileTypeByName(const std::string &name, uint8_t &type) {
  // Names match exactly, case included. APPLICATION and FREEFORM are accepted here, but
  // DepexKindOfFileType has no dependency kind for them, so a module of these types must have no
  // `depex`.
  static const std::pair<const char *, uint8_t> kTypes[] = {
      {"PEIM", kFilePeim},
      {"DRIVER", kFileDriver},
      {"SMM", kFileSmm},
      {"COMBINED_SMM_DXE", kFileCombinedSmmDxe},
      {"APPLICATION", kFileApplication},
      {"FREEFORM", kFileFreeform}};
  for (const auto &[n, t] : kTypes) {
    if (name == n) {
      type = t;
      return true;
    }
  }
  return false;
}

} // namespace

// With two modules of the same name, the first one in the description is found; the parser does
// not refuse the second.
const ModuleDescription *ModuleFiles::Find(const std::string &name) const {
  for (const ModuleDescription &m : Modules) {
    if (m.Name == name) {
      return &m;
    }
  }
  return nullptr;
}

bool ParseModuleFiles(const std::string &text, ModuleFiles &files, std::string &err) {
  files = ModuleFiles{};
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string where = "line " + std::to_string(number) + ": ";
    // The comment is cut before trimming, and a '#' inside a value starts one too: `version 1.0#2`
    // gives the version "1.0".
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) {
      continue;
    }
    const size_t space = line.find_first_of(" \t");
    const std::string key = line.substr(0, space);
    // Without a blank in the line the whole line is the key and the value is empty; each key
    // decides whether that is allowed.
    const std::string value = space == std::string::npos ? "" : Trim(line.substr(space));
    if (key == "name") {
      std::istringstream parts(value);
      std::string name, guid;
      parts >> name >> guid;
      const auto g = Guid::Parse(guid);
      if (name.empty() || !g) {
        return Fail(err, where + "expected 'name <Name> <GUID>'");
      }
      files.Names[name] = *g;
    } else if (key == "module") {
      if (value.empty()) {
        return Fail(err, where + "module without a name");
      }
      // Fields without a line of their own keep their defaults, such as file type 0 and build 0.
      files.Modules.push_back({});
      files.Modules.back().Name = value;
    } else if (files.Modules.empty()) {
      // This test must come before the branch below, which takes back() of the module list and so
      // needs a module to be there.
      return Fail(err, where + "'" + key + "' outside a module");
    } else {
      ModuleDescription &m = files.Modules.back();
      if (key == "file-guid") {
        const auto g = Guid::Parse(value);
        if (!g) {
          return Fail(err, where + "bad GUID '" + value + "'");
        }
        m.FileGuid = *g;
      } else if (key == "type") {
        if (!FileTypeByName(value, m.FileType)) {
          return Fail(err, where + "unknown file type '" + value + "'");
        }
      } else if (key == "depex") {
        // Only the text is kept. It is compiled in MakeModuleFile, so an expression may use names
        // defined further down, and a mistake in it shows up only when the file is built.
        m.Depex = value;
      } else if (key == "version") {
        m.Version = value;
      } else if (key == "build") {
        // The version section stores a 16-bit build number: anything else is refused, not cut.
        uint32_t build = 0;
        // Five characters are enough for 65535 and keep std::stoul far from overflow: "70000"
        // passes here and is refused by the range test below, "655360" is refused for its length.
        bool digits = !value.empty() && value.size() <= 5;
        for (char c : value) {
          digits = digits && c >= '0' && c <= '9';
        }
        if (digits) {
          build = static_cast<uint32_t>(std::stoul(value));
        }
        if (!digits || build > 0xFFFF) {
          return Fail(err, where + "build number '" + value + "' is not a number from 0 to 65535");
        }
        m.Build = static_cast<uint16_t>(build);
      } else {
        return Fail(err, where + "unknown key '" + key + "'");
      }
    }
  }
  return true;
}

// On false, `kind` and `sectionType` are left unset, so a caller must test the result before using
// them.
bool DepexKindOfFileType(uint8_t fileType, DepexKind &kind, uint8_t &sectionType) {
  switch (fileType) {
  case kFilePeim:
    kind = DepexKind::Pei;
    sectionType = kSectionPeiDepex;
    return true;
  case kFileDriver:
    kind = DepexKind::Dxe;
    sectionType = kSectionDxeDepex;
    return true;
  case kFileSmm:
  case kFileCombinedSmmDxe:
    kind = DepexKind::Smm;
    sectionType = kSectionSmmDepex;
    return true;
  default:
    return false;
  }
}

bool MakeModuleFile(const ModuleDescription &module, const GuidNames &names,
                    std::span<const uint8_t> image, std::vector<uint8_t> &file, std::string &err) {
  if (image.size() < 2) {
    return Fail(err, "image too small");
  }
  uint8_t imageType = 0;
  if (image[0] == 'M' && image[1] == 'Z') {
    imageType = kSectionPe32;
  } else if (image[0] == 'V' && image[1] == 'Z') {
    imageType = kSectionTe;
  } else {
    return Fail(err, "image is neither PE32 nor TE");
  }
  ImageAlignment alignment;
  if (!ImageAlignmentOf(imageType, image, alignment, err)) {
    return false;
  }
  // A file can promise at most 16 MiB of data alignment; a larger one is refused before any
  // padding for it is made.
  if (alignment.Alignment > kMaxFileAlignment) {
    return Fail(err, "image section alignment " + format_error::Hex(alignment.Alignment) +
                         " is above the largest file alignment " +
                         format_error::Hex(kMaxFileAlignment));
  }
  std::vector<uint8_t> data;
  if (!module.Depex.empty()) {
    DepexKind kind;
    uint8_t depexSection = 0;
    if (!DepexKindOfFileType(module.FileType, kind, depexSection)) {
      return Fail(err, "file type " + std::to_string(module.FileType) + " takes no dependency");
    }
    std::vector<uint8_t> opcodes;
    if (!CompileDepex(module.Depex, kind, names, opcodes, err)) {
      err = "dependency expression of " + module.Name + ": " + err;
      return false;
    }
    AppendSection(data, MakeSection(depexSection, opcodes));
  }
  // The image body starts behind its section header; a pad section in front moves it to
  // where (offset - skew) is a multiple of the alignment.
  const std::vector<uint8_t> imageSection = MakeSection(imageType, image);
  // Measured from the built section rather than assumed, so the padding stays right whatever
  // header length MakeSection chose.
  const size_t imageHeader = imageSection.size() - image.size();
  const size_t a = alignment.Alignment;
  const size_t start = AlignUp(data.size(), 4);
  // The remainder is below `a`, so the subtraction cannot wrap. With no dependency, a 4-byte
  // section header, alignment 4096 and skew 0, this is (4096 - 4) % 4096 = 4092: the image section
  // starts at 4092 and its body at 4096.
  size_t pad = (a + alignment.Skew - (start + imageHeader) % a) % a;
  if (pad % 4 != 0) {
    return Fail(err, "image alignment cannot be reached with 4-byte section steps");
  }
  if (pad != 0 && pad < kSectionHeaderSize) {
    // A gap too small for a section header grows by one whole alignment, which leaves the body's
    // remainder as it was.
    pad += a;
  }
  if (pad != 0) {
    AppendSection(data,
                  MakeSection(kSectionRaw, std::vector<uint8_t>(pad - kSectionHeaderSize, 0)));
  }
  AppendSection(data, imageSection);
  AppendSection(data, MakeUserInterfaceSection(module.Name));
  AppendSection(data, MakeVersionSection(module.Build, module.Version));
  FileRecipe recipe;
  recipe.Name = module.FileGuid;
  recipe.Type = module.FileType;
  recipe.Alignment = static_cast<uint32_t>(a);
  recipe.DataChecksum = true;
  return MakeFile(recipe, data, true, file, err);
}
