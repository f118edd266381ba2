// The FFS files of the board modules: their description (file GUID, file type, dependency
// expression in readable form, version) and the file built from a module image.
//
// Description file: '#' starts a comment; `name <Name> <GUID>` gives a GUID name for the
// dependency expressions; `module <name>` starts a module, followed by its lines
// `file-guid <GUID>`, `type PEIM|DRIVER|SMM|COMBINED_SMM_DXE`, `depex <expression>`,
// `version <text>`, `build <number>`.
#pragma once

#include "depex.h"
#include "guid.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct ModuleDescription {
  std::string Name;
  Guid FileGuid;
  uint8_t FileType = 0;
  std::string Depex;
  std::string Version;
  uint16_t Build = 0;
};

struct ModuleFiles {
  GuidNames Names;
  std::vector<ModuleDescription> Modules;

  const ModuleDescription *Find(const std::string &name) const;
};

bool ParseModuleFiles(const std::string &text, ModuleFiles &files, std::string &err);

// The dependency-expression flavour and section type of a file type.
bool DepexKindOfFileType(uint8_t fileType, DepexKind &kind, uint8_t &sectionType);

// Builds the module's file: dependency section, a raw pad section when the image needs it to
// land on its alignment, the image section (PE32 for a PE image, TE for a TE image), the
// user-interface and version sections. The file's data alignment is the image's, so the image
// stays aligned wherever a volume builder puts the file. Data checksum on, erase polarity 1.
bool MakeModuleFile(const ModuleDescription &module, const GuidNames &names,
                    std::span<const uint8_t> image, std::vector<uint8_t> &file, std::string &err);
