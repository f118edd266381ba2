// board-sim run as a program from a test: its exit status and what it printed.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace board_sim_test {

struct SimRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string ReadText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A path as one word for the shell, whatever it holds (the checkout or the build folder may lie
// in a folder whose name has a space or a quote).
inline std::string Quoted(const std::string &path) {
  std::string quoted = "'";
  for (char c : path) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// Runs BOARD_SIM_PROGRAM with `args`, handed to the shell as they are. Its output passes
// through the files `scratch` + "stdout" and + "stderr", removed afterwards: each test process
// gives its own prefix, as CTest may run them side by side.
inline SimRun RunBoardSim(const std::string &args, const std::string &scratch) {
  const std::string out = scratch + "stdout", err = scratch + "stderr";
  const std::string command =
      Quoted(BOARD_SIM_PROGRAM) + " " + args + " >" + Quoted(out) + " 2>" + Quoted(err);
  const int raw = std::system(command.c_str());
  SimRun run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadText(out), ReadText(err)};
  std::remove(out.c_str());
  std::remove(err.c_str());
  return run;
}

} // namespace board_sim_test
