// The commands of fwimage, by family: each family file (listing.cpp, edit.cpp, extract.cpp,
// make.cpp, ...) returns its commands with their synopsis and the options they take; the
// options themselves are described once, in options.cpp.
#pragma once

#include "cli.h"

#include <string>
#include <vector>

namespace fwimage {

// An option of the table: a flag when `Value` is null, otherwise what its value is.
struct OptionSpec {
  const char *Name;
  const char *Value;
  const char *Help;
};
// The option of that name; null when there is none.
const OptionSpec *FindOption(const std::string &name);

struct Command {
  std::string Name;                 // the words after "fwimage": "list", or "vars list"
  std::string Synopsis;             // what follows the name in the usage line
  std::vector<std::string> Options; // the options it takes, as named in the option table
  int (*Run)(const Arguments &);
  // Options of this command alone (or with a meaning of their own here), which take the place
  // of the table's entry of the same name; list them in Options too.
  std::vector<OptionSpec> Local = {};
};

// The option `name` as command `c` takes it; null when there is none.
const OptionSpec *FindOption(const Command &c, const std::string &name);

// The families.
std::vector<Command> ListingCommands(); // list, check
std::vector<Command> EditCommands();    // insert, replace, remove, add-volume
std::vector<Command> ExtractCommands(); // extract
std::vector<Command> MakeCommands();    // make-ffs, make-volume
std::vector<Command> DiffCommands();    // diff
std::vector<Command> VarsCommands();    // vars list, vars get, vars set

// Every command, families in the order of the table in commands.cpp.
const std::vector<Command> &AllCommands();

} // namespace fwimage
