// Quoting for the command lines the image tests hand to the shell.
#pragma once

#include <string>

// `text` as one word for the shell, whatever it holds (the checkout and its build folder may lie
// in a folder whose name has a space or a quote). Quoted words join with what follows them, so
// ShellWord(ImageDir()) + "/board_dxe.ffs" is one word too.
inline std::string ShellWord(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}
