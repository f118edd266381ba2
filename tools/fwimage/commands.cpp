/*
 * Gathers the commands of the families into one list, built on the first call and shared by later
 * ones, in the order of the table.
 */
#include "commands.h"

namespace fwimage {

const std::vector<Command> &AllCommands() {
  // One line per family.
  static const std::vector<std::vector<Command> (*)()> families = {
      ListingCommands, EditCommands, ExtractCommands, DiffCommands, MakeCommands, VarsCommands,
  };
  static const std::vector<Command> all = [] {
    std::vector<Command> commands;
    for (const auto family : families) {
      for (Command &c : family()) {
        commands.push_back(std::move(c));
      }
    }
    return commands;
  }();
  return all;
}

} // namespace fwimage
