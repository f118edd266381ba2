// board-sim: boots the shipped images on a virtual board and reports what they did.
//
// Exit status: 0 every step ran; 1 the emulator stopped the boot (or an internal error);
// 2 a bad command line, reported on one line of stderr before anything runs.
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "boot_run.h"
#include "report_format.h"
#include "sim_options.h"

namespace {

constexpr int kBootStopped = 1;
constexpr int kBadInput = 2;

int BadInput(const std::string &problem) {
  std::cerr << "board-sim: " << problem << "\n";
  return kBadInput;
}

} // namespace

int main(int argc, char **argv) {
  // No exception leaves main: one on the command line or in setting up the board it describes
  // is a bad command line (2); one during the boot stops it (1), reported on one line.
  board_sim::SimOptions o;
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    board_sim::ParsedOptions parsed = board_sim::ParseOptions(args, BOARD_SIM_IMAGE_DIR);
    if (!parsed.Error.empty()) {
      return BadInput(parsed.Error);
    }
    o = std::move(parsed.Options);
    if (o.Help) {
      std::cout << board_sim::HelpText();
      return 0;
    }
    if (std::string problem = board_sim::CheckImages(o.ImageDir); !problem.empty()) {
      return BadInput(problem);
    }
    // Builds the board and firmware the options describe: a board that cannot be built (a
    // root port with more capabilities than its configuration space holds) is refused here.
    if (std::string problem = board_sim::CheckFaults(o.Board); !problem.empty()) {
      return BadInput(problem);
    }
  } catch (const std::bad_alloc &) {
    return BadInput("out of memory while reading the command line");
  } catch (const std::exception &e) {
    return BadInput(std::string("the board described cannot be set up: ") + e.what());
  } catch (...) {
    return BadInput("the board described cannot be set up");
  }
  try {
    board_sim::BootReport report = board_sim::RunBoot(o.Board, o.ImageDir, o.Trace);
    std::cout << (o.Json ? board_sim::ReportJson(report, o.Trace)
                         : board_sim::ReportText(report, o.Trace));
    return report.StopReason.empty() ? 0 : kBootStopped;
  } catch (const std::bad_alloc &) {
    std::cerr << "board-sim: out of memory; the boot stopped\n";
    return kBootStopped;
  } catch (const std::exception &e) {
    std::cerr << "board-sim: " << e.what() << "\n";
    return kBootStopped;
  } catch (...) {
    std::cerr << "board-sim: the boot stopped on an unknown error\n";
    return kBootStopped;
  }
}
