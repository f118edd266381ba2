// board-sim: boots the shipped images on a virtual board and reports what they did.
//
// Exit status: 0 every step ran; 1 the emulator stopped the boot (or an internal error);
// 2 a bad command line, reported on one line of stderr before anything runs.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "board_version.h"
#include "boot_run.h"
#include "boot_world.h"
#include "sim_inputs.h"
#include "report_format.h"
#include "sim_options.h"

namespace {

constexpr int kBootStopped = 1;
constexpr int kBadInput = 2;

int BadInput(const std::string &problem) {
  std::cerr << "board-sim: " << problem << "\n";
  return kBadInput;
}

// The images' folder when --images is not given, found from where the program lies (so that
// the program names no folder of the machine it was built on): images/ beside its folder in a
// build folder (build/tools/board-sim, build/images), the package's share folder when installed
// (/usr/bin/board-sim, /usr/share/board-firmware).
std::string DefaultImageDir() {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return "images";
  }
  const fs::path top = program.parent_path().parent_path();
  const fs::path built = top / "images";
  if (fs::exists(built / "board_pei.te", error)) {
    return built.string();
  }
  return (top / "share" / "board-firmware").string();
}

} // namespace

int main(int argc, char **argv) {
  // No exception leaves main: one on the command line or in setting up the board it describes
  // is a bad command line (2); one during the boot stops it (1), reported on one line.
  board_sim::SimOptions o;
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    host_result::Result<board_sim::SimOptions> parsed =
        board_sim::ParseOptions(args, DefaultImageDir());
    if (!parsed) {
      return BadInput(parsed.failure().message);
    }
    o = std::move(*parsed);
    if (o.Help) {
      std::cout << board_sim::HelpText();
      return 0;
    }
    if (o.Version) {
      std::cout << "board-sim " BOARD_VERSION_TEXT "\n";
      return 0;
    }
    if (!o.Inputs.ExportDir.empty()) {
      host_result::Result<std::vector<std::string>> written =
          board_sim::ExportInputs(o.Board, o.Inputs.ExportDir);
      if (!written) {
        return BadInput("--export-inputs: " + written.failure().message);
      }
      for (const std::string &w : o.Inputs.Warnings) {
        std::cerr << "board-sim: warning: " << w << "\n";
      }
      std::cout << "board-sim: inputs written to " << o.Inputs.ExportDir << ":";
      for (const std::string &file : *written) {
        std::cout << " " << file;
      }
      std::cout << "\n";
      return 0;
    }
    if (host_result::Status images = board_sim::CheckImages(o.ImageDir); !images) {
      return BadInput(images.failure().message);
    }
    // Builds the board and firmware the options describe: a board that cannot be built (a
    // root port with more capabilities than its configuration space holds) is refused here.
    if (host_result::Status faults = board_sim::CheckFaults(o.Board); !faults) {
      return BadInput(faults.failure().message);
    }
  } catch (const std::bad_alloc &) {
    return BadInput("out of memory while reading the command line");
  } catch (const std::exception &e) {
    return BadInput(std::string("the board described cannot be set up: ") + e.what());
  } catch (...) {
    return BadInput("the board described cannot be set up");
  }
  try {
    std::string varsOutProblem, varsOutSummary;
    auto writeVarsOut = [&](boot::World &world) {
      host_result::Result<std::string> written =
          board_sim::WriteVarsOut(o.Inputs, o.Board, world.variables);
      if (written) {
        varsOutSummary = std::move(*written);
      } else {
        varsOutProblem = written.failure().message;
      }
    };
    board_sim::BootReport report = board_sim::RunBoot(
        o.Board, o.ImageDir, o.Trace,
        o.Inputs.VarsOutPath.empty() ? std::function<void(boot::World &)>()
                                     : std::function<void(boot::World &)>(writeVarsOut));
    std::vector<std::string> used = board_sim::InputsUsed(o.Board, o.Inputs);
    if (o.SetupEdited) {
      used.push_back("Setup bytes set by --setup");
    }
    if (!varsOutSummary.empty()) {
      used.push_back("--vars-out: " + varsOutSummary);
    }
    report.Inputs.insert(report.Inputs.begin(), used.begin(), used.end());
    report.InputWarnings.insert(report.InputWarnings.begin(), o.Inputs.Warnings.begin(),
                                o.Inputs.Warnings.end());
    if (!varsOutProblem.empty()) {
      std::cerr << "board-sim: --vars-out: " << varsOutProblem << "\n";
    }
    std::cout << (o.Json ? board_sim::ReportJson(report, o.Trace)
                         : board_sim::ReportText(report, o.Trace));
    if (!varsOutProblem.empty()) {
      return kBootStopped;
    }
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
