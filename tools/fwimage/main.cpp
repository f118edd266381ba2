// fwimage: FFS files, firmware volumes and UEFI flash images.
//
//   fwimage list IMAGE [--flash-base ADDR] [--decoded-budget N] [--description FILE] [--json]
//   fwimage check IMAGE [--flash-base ADDR] [--decoded-budget N]
//   fwimage insert IMAGE --volume VOL --out OUT [--apriori] [--rebase auto|none|ADDR] [--grow]
//                  [--allow-phase] [--allow-machine] [--allow-duplicate] [--flash-base ADDR]
//                  [--decoded-budget N] FILE.ffs...
//   fwimage replace IMAGE --out OUT [--volume VOL] [--rebase auto|none|ADDR] [--allow-machine]
//                  [--flash-base ADDR] [--decoded-budget N] FILE.ffs
//   fwimage remove IMAGE --file GUID --out OUT [--volume VOL] [--flash-base ADDR]
//                  [--decoded-budget N]
//   fwimage extract IMAGE --out OUT (--file GUID [--section TYPE] | --volume VOL)
//   fwimage add-volume IMAGE --out OUT [--into VOL] [--name GUID] [--file-guid GUID]
//                  [--allow-duplicate] [--flash-base ADDR] [--decoded-budget N] FILE.ffs...
//   fwimage make-ffs --description FILE --module NAME --image IMAGE --out OUT
//   fwimage make-volume --out OUT [--name GUID] [--size N] [--block-size N] [--base ADDR]
//                  FILE.ffs...
//   fwimage --version
//
// VOL is a volume's name GUID, its file-system GUID when no other volume has that one, or its
// position #N as `list` prints it (N or #N).
//
// Faults in the input are reported as one line on stderr naming what and where, with exit
// status 2; nothing is written then. Output files are written whole or not at all. `check`
// exits with 1 when the image holds a fault.
//
// The commands live by family in this folder (see commands.h); the options are described in
// options.cpp.
#include "cli.h"
#include "commands.h"

#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *const kVersion = "fwimage 2.0";

const char *const kUsage =
    "usage: fwimage list IMAGE [--flash-base ADDR] [--decoded-budget N] [--description FILE] "
    "[--json]\n"
    "       fwimage check IMAGE [--flash-base ADDR] [--decoded-budget N]\n"
    "       fwimage insert IMAGE --volume VOL --out OUT [--apriori] [--rebase auto|none|ADDR]\n"
    "                      [--grow] [--allow-phase] [--allow-machine] [--allow-duplicate]\n"
    "                      [--flash-base ADDR] [--decoded-budget N] FILE.ffs...\n"
    "       fwimage replace IMAGE --out OUT [--volume VOL] [--rebase auto|none|ADDR]\n"
    "                      [--allow-machine] [--flash-base ADDR] [--decoded-budget N] FILE.ffs\n"
    "       fwimage remove IMAGE --file GUID --out OUT [--volume VOL] [--flash-base ADDR] "
    "[--decoded-budget N]\n"
    "       fwimage extract IMAGE --out OUT (--file GUID [--section TYPE] | --volume VOL)\n"
    "       fwimage add-volume IMAGE --out OUT [--into VOL] [--name GUID] [--file-guid GUID]\n"
    "                      [--allow-duplicate] [--flash-base ADDR] [--decoded-budget N] "
    "FILE.ffs...\n"
    "       fwimage make-ffs --description FILE --module NAME --image IMAGE --out OUT\n"
    "       fwimage make-volume --out OUT [--name GUID] [--size N] [--block-size N]\n"
    "                      [--base ADDR] FILE.ffs...\n"
    "       fwimage --version\n"
    "VOL: a volume's name GUID, its file-system GUID when unique, or its position #N in list.\n"
    "OUT: a regular file, replaced whole and keeping its permission bits, or a new name. A\n"
    "     symlink is followed: its target (a regular file or a new name) is replaced and the\n"
    "     symlink kept. A device, FIFO, socket or folder is refused. The bytes go to a new\n"
    "     temporary file in OUT's folder, renamed onto OUT when complete; it is removed on\n"
    "     any failure or on SIGINT, SIGTERM, SIGHUP and SIGQUIT.\n"
    "Names and strings from an image are printed with control characters, quotes, backslashes\n"
    "and bytes from 0x80 escaped (\\n, \\\", \\\\, \\xHH); names longer than 256 characters are "
    "cut\n"
    "and their length given.\n";

// The command named by the words at the start of argv[1..]: the longest name that matches.
const fwimage::Command *FindCommand(int argc, char **argv, int &words) {
  const fwimage::Command *found = nullptr;
  words = 0;
  for (const fwimage::Command &c : fwimage::AllCommands()) {
    std::istringstream name(c.Name);
    std::string word;
    int n = 0;
    bool match = true;
    while (name >> word) {
      if (1 + n >= argc || word != argv[1 + n]) {
        match = false;
        break;
      }
      ++n;
    }
    if (match && n > words) {
      found = &c;
      words = n;
    }
  }
  return found;
}

} // namespace

int main(int argc, char **argv) {
  using namespace fwimage;
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::cout << kUsage;
    return argc < 2 ? kExitBadInput : 0;
  }
  const std::string command = argv[1];
  try {
    if (command == "--version") {
      std::cout << kVersion << "\n";
      return 0;
    }
    int words = 0;
    const Command *c = FindCommand(argc, argv, words);
    if (c == nullptr) {
      Bad("unknown command '" + command + "' (see fwimage --help)");
    }
    std::vector<std::string> valued, flags;
    for (const std::string &o : c->Options) {
      const OptionSpec *spec = FindOption(o);
      (spec != nullptr && spec->Value == nullptr ? flags : valued).push_back(o);
    }
    return c->Run(Parse(argc, argv, 1 + words, valued, flags));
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
