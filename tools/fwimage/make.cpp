// The builders: make-ffs (an FFS file from a module description and its image) and
// make-volume (a firmware volume from FFS files).
#include "commands.h"
#include "reading.h"

#include "firmware_volume.h"
#include "module_file.h"

namespace fwimage {

namespace {

// Both inputs are read and the FFS file is built in memory before WriteFile runs, so a refused
// description, module name or image leaves the output as it was. Bad does not return, which is why
// `module` may be dereferenced after its null check.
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
  if (a.Has("--version")) {
    described.Version = a.Get("--version");
  }
  if (a.Has("--build")) {
    // The limit handed to ParseNumber is the largest value of the 16-bit field, so the cast drops
    // no bits: 65535 still fits.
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

// An option that is not given leaves the recipe's own default in place; the name is the exception
// and falls back to kDefaultVolumeName here.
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
  // ReadFfsFiles refuses an empty list and any file that fails CheckFfsFile, so BuildVolume gets
  // at least one file, in command-line order.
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

// The third field must name each option its handler reads, since main builds the lists it gives to
// Parse from it.
std::vector<Command> MakeCommands() {
  return {
      {"make-ffs",
       "--description FILE --module NAME --image IMAGE --out OUT [--version TEXT] [--build N]",
       {"--description", "--module", "--image", "--out", "--version", "--build"},
       MakeFfs},
      {"make-volume",
       "--out OUT [--name GUID] [--size N] [--block-size N] [--base ADDR] FILE.ffs...",
       {"--out", "--name", "--size", "--block-size", "--base"},
       MakeVolume},
  };
}

} // namespace fwimage
