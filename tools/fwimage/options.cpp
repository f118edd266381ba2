// The options of every command, described once.
#include "commands.h"

#include <array>

namespace fwimage {

namespace {

const std::array kOptions = {
    // Reading an image.
    OptionSpec{"--flash-base", "ADDR",
               "address of the image's first byte (default: what the images that execute in place "
               "were linked for, else the image ending at 4 GiB)"},
    OptionSpec{"--decoded-budget", "N",
               "bytes (suffix M or G for MiB or GiB) that decompressed data and the listing may "
               "take (default 256M)"},
    OptionSpec{"--description", "FILE", "module description whose GUID names the listing uses"},
    OptionSpec{"--json", nullptr, "print the listing as JSON"},
    // Selecting.
    OptionSpec{"--volume", "VOL", "the volume: its name GUID, its file-system GUID when unique, "
                                  "or its position #N in the listing"},
    OptionSpec{"--into", "VOL", "the volume that receives the new one (default: the volume in "
                                "flash with the most free space)"},
    OptionSpec{"--file", "GUID", "the file"},
    OptionSpec{"--section", "TYPE",
               "the section type whose body is extracted (pe32, te, raw, ui, version, pei-depex, "
               "dxe-depex, smm-depex, fv, pic, freeform-guid)"},
    // Writing.
    OptionSpec{"--out", "OUT",
               "file to write: a regular file (mode kept) or a new name, a symlink followed; "
               "written whole or not at all"},
    OptionSpec{"--apriori", nullptr, "also add the files to the volume's a-priori list"},
    OptionSpec{"--rebase", "auto|none|ADDR",
               "rebase images that execute in place: for where they land (auto), not at all, or "
               "for the volume at ADDR"},
    OptionSpec{"--grow", nullptr,
               "let a volume inside compressed data grow as far as its file allows"},
    OptionSpec{"--allow-phase", nullptr,
               "put a file into a volume whose phase does not dispatch its type"},
    OptionSpec{"--allow-machine", nullptr,
               "put a file into a volume whose images are of another machine type"},
    OptionSpec{"--allow-duplicate", nullptr, "add a file whose GUID is already in the image"},
    OptionSpec{"--name", "GUID", "name of the new volume"},
    OptionSpec{"--file-guid", "GUID", "name of the file that wraps the new volume"},
    // Building.
    OptionSpec{"--module", "NAME", "the module of the description"},
    OptionSpec{"--image", "IMAGE", "the module's PE32 or TE image"},
    OptionSpec{"--size", "N", "length of the volume in bytes"},
    OptionSpec{"--block-size", "N", "block size of the volume"},
    OptionSpec{"--base", "ADDR", "address the volume runs at"},
};

} // namespace

const OptionSpec *FindOption(const std::string &name) {
  for (const OptionSpec &o : kOptions) {
    if (name == o.Name) {
      return &o;
    }
  }
  return nullptr;
}

} // namespace fwimage
