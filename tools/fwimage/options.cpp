// The options of every command, described once.
#include "commands.h"

#include <array>

namespace fwimage {

namespace {

// The second field decides parsing as well as help: main treats an option with nullptr there as a
// flag and one with a placeholder as taking a value. So --json stands alone while --out is
// followed by its file, and adding a placeholder to a flag changes the command line it accepts.
// Help is split at white space and wrapped again when printed, so line breaks in it would be lost.
// With no element type given to std::array, the entries have to spell out OptionSpec.
const std::array kOptions = {
    // Reading an image.
    OptionSpec{"--flash-base", "ADDR",
               "address of the image's first byte (default: what the images that execute in place "
               "were linked for, else the image ending at 4 GiB)"},
    OptionSpec{"--decoded-budget", "N",
               "bytes (suffix M or G for MiB or GiB) that decompressed data and the listing may "
               "take (default 256M)"},
    OptionSpec{"--description", "FILE",
               "module description whose GUID names the listing and the findings use"},
    OptionSpec{"--json", nullptr, "print the result as JSON"},
    OptionSpec{"--strict", nullptr,
               "refuse (check: fail) when a module could never start where it is"},
    // Selecting.
    OptionSpec{"--volume", "VOL",
               "the volume: its name GUID, its file-system GUID when unique, its position #N in "
               "the listing, or pei or dxe (the volume that core dispatches from)"},
    OptionSpec{"--into", "VOL",
               "the volume that receives the new one (default: the volume in "
               "flash with the most free space)"},
    OptionSpec{"--file", "FILE", "the file: its GUID, or its user-interface name as list shows it"},
    OptionSpec{"--section", "TYPE",
               "the section type whose body is extracted (pe32, te, raw, ui, version, pei-depex, "
               "dxe-depex, smm-depex, fv, pic, freeform-guid)"},
    // Writing.
    OptionSpec{"--out", "OUT",
               "file to write: a regular file (mode kept) or a new name, a symlink followed; "
               "written whole or not at all"},
    OptionSpec{"--apriori", nullptr,
               "insert: also add the files to the volume's a-priori list; remove: also remove "
               "the file's entry from it"},
    OptionSpec{"--dry-run", nullptr,
               "print what the edit would do and write nothing (--out may then be left out)"},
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
    OptionSpec{"--name", "NAME",
               "add-volume, make-volume: name GUID of the new volume; vars: the variable's name "
               "(printable ASCII)"},
    OptionSpec{"--file-guid", "GUID", "name of the file that wraps the new volume"},
    // Variable stores.
    OptionSpec{"--guid", "GUID", "the variable's vendor GUID"},
    OptionSpec{"--data", "FILE", "the variable's new data"},
    OptionSpec{"--attributes", "N",
               "the variable's attributes (default: the stored variable's, for a new one 0x7: "
               "non-volatile, boot-service and runtime access)"},
    // Building.
    OptionSpec{"--module", "NAME", "the module of the description"},
    OptionSpec{"--image", "IMAGE", "the module's PE32 or TE image"},
    OptionSpec{"--size", "N", "length of the volume in bytes"},
    OptionSpec{"--block-size", "N", "block size of the volume"},
    OptionSpec{"--base", "ADDR", "address the volume runs at"},
    OptionSpec{"--version", "TEXT",
               "text of the file's version section (default: the description's)"},
    OptionSpec{"--build", "N", "build number of the file's version section, 0 to 65535"},
};

} // namespace

// Compares the whole name, leading dashes included, and returns a pointer into the static table,
// which stays valid while the program runs.
const OptionSpec *FindOption(const std::string &name) {
  for (const OptionSpec &o : kOptions) {
    if (name == o.Name) {
      return &o;
    }
  }
  // An unknown name is no error here: the command help leaves the option out, and main counts it
  // among those that take a value.
  return nullptr;
}

// The command's own entries are searched before the shared table, so a command can give an option
// another help text or turn it from valued into a flag without touching the others. For instance,
// a Local entry --name with a null Value would make it a flag for that command, though the shared
// entry takes NAME. A pointer found here lives as long as `c.Local` does.
const OptionSpec *FindOption(const Command &c, const std::string &name) {
  for (const OptionSpec &o : c.Local) {
    if (name == o.Name) {
      return &o;
    }
  }
  return FindOption(name);
}

} // namespace fwimage
