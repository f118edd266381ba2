// fwimage: FFS files, firmware volumes and UEFI flash images. `fwimage --help` lists the
// commands, `fwimage COMMAND --help` a command's options (both printed from the command
// tables of the families and the option table).
//
// Faults in the input are reported as one line on stderr naming what and where, with exit
// status 2; nothing is written then. Output files are written whole or not at all. `check`
// exits with 1 when the image holds a fault (or, with --strict, a module that cannot start),
// `diff` with 1 when the images differ.
//
// The commands live by family in this folder (see commands.h); the options are described in
// options.cpp.
#include "board_version.h"
#include "cli.h"
#include "commands.h"

#include <algorithm>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *const kVersion = "fwimage " BOARD_VERSION_TEXT;

const char *const kSelectors =
    "VOL: a volume's name GUID, its file-system GUID when unique, its position #N as list\n"
    "     prints it, or pei or dxe (the volume that core dispatches from).\n"
    "FILE: a file's GUID, or its user-interface name as list prints it.\n"
    "OUT: a regular file, replaced whole and keeping its permission bits, or a new name. A\n"
    "     symlink is followed: its target (a regular file or a new name) is replaced and the\n"
    "     symlink kept. A device, FIFO, socket or folder is refused. The bytes go to a new\n"
    "     temporary file in OUT's folder, renamed onto OUT when complete; it is removed on\n"
    "     any failure or on SIGINT, SIGTERM, SIGHUP and SIGQUIT.\n"
    "Names and strings from an image are printed with control characters, quotes, backslashes\n"
    "and bytes from 0x80 escaped (\\n, \\\", \\\\, \\xHH); names longer than 256 characters are\n"
    "cut and their length given.\n";

// Wraps `text` at 98 columns, continuation lines indented by `indent`.
std::string Wrap(const std::string &text, size_t first, size_t indent) {
  std::string out, line;
  std::istringstream words(text);
  std::string word;
  size_t width = first;
  while (words >> word) {
    if (!line.empty() && width + line.size() + 1 + word.size() > 98) {
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
      width = indent;
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line;
}

void PrintUsage() {
  std::string text = "usage: ";
  for (const fwimage::Command &c : fwimage::AllCommands()) {
    const std::string head =
        (text == "usage: " ? "" : "       ") + std::string("fwimage ") + c.Name + " ";
    text += head + Wrap(c.Synopsis, head.size() + (text == "usage: " ? 7 : 0), 15) + "\n";
  }
  text += "       fwimage --version\n"
          "       fwimage COMMAND --help  (the command's options)\n";
  std::cout << text << kSelectors;
}

void PrintCommandHelp(const fwimage::Command &c, bool selectors = true) {
  const std::string head = "usage: fwimage " + c.Name + " ";
  std::cout << head << Wrap(c.Synopsis, head.size(), 15) << "\n";
  for (const std::string &name : c.Options) {
    const fwimage::OptionSpec *o = fwimage::FindOption(c, name);
    if (o == nullptr) {
      continue;
    }
    std::string left = "  " + name + (o->Value != nullptr ? " " + std::string(o->Value) : "");
    left.resize(std::max<size_t>(left.size() + 2, 24), ' ');
    std::cout << left << Wrap(o->Help, left.size(), 24) << "\n";
  }
  if (selectors) {
    std::cout << kSelectors;
  }
}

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
    PrintUsage();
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
      // A family's first word alone (vars): its commands.
      std::vector<const Command *> family;
      for (const Command &f : AllCommands()) {
        if (f.Name.rfind(command + " ", 0) == 0) {
          family.push_back(&f);
        }
      }
      if (family.empty()) {
        Bad("unknown command '" + command + "' (see fwimage --help)");
      }
      if (argc > 2 && (std::string(argv[2]) == "--help" || std::string(argv[2]) == "-h")) {
        for (const Command *f : family) {
          PrintCommandHelp(*f, f == family.back());
        }
        return 0;
      }
      std::string names;
      for (const Command *f : family) {
        names += (names.empty() ? "" : ", ") + f->Name;
      }
      Bad("'" + command + "' takes a command: " + names + " (see fwimage " + command + " --help)");
    }
    for (int i = 1 + words; i < argc; ++i) {
      if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
        PrintCommandHelp(*c);
        return 0;
      }
    }
    std::vector<std::string> valued, flags;
    for (const std::string &o : c->Options) {
      const OptionSpec *spec = FindOption(*c, o);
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
