// board-sim's inputs and outputs as files, run as a program: the inputs exported and booted
// again from their store, the store written after the boot, damaged and foreign stores, the
// warnings about stored-defaults images, and the q35 board.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_sim_run.h"
#include "nv_variable_store.h"

namespace {

using board_sim_test::SimRun;

std::vector<uint8_t> ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

class Dir {
public:
  Dir() : path_(testing::TempDir() + "board_sim_inputs_" + std::to_string(getpid())) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~Dir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

SimRun RunSim(const Dir &dir, const std::string &args) {
  return board_sim_test::RunBoardSim(args, dir / "");
}

// The report's section that starts with the line `title`, up to the blank line after it.
std::string Section(const std::string &report, const std::string &title) {
  const std::size_t at = report.find("\n" + title);
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t end = report.find("\n\n", at + 1);
  return report.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

const Guid kSetupGuid = *Guid::Parse("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
const Guid kStdDefaultsGuid = *Guid::Parse("4599D26F-1A11-49B8-B91F-858745CFF824");

VariableStoreInfo ReadStore(const std::vector<uint8_t> &file) {
  VariableStoreInfo store;
  std::string err;
  EXPECT_TRUE(ReadVariableStore(file, store, err)) << err;
  return store;
}

// The exported inputs boot to the same report as the built-in ones, and --vars-out onto the
// store itself leaves the firmware's picture: old records deleted, the written ones appended
// with their attributes, the data the modules wrote.
TEST(BoardSimInputs, ExportedStoreBootsAsTheBuiltInInputsAndIsWrittenBack) {
  Dir dir;
  SimRun exported = RunSim(dir, "--setup 3573=1 --export-inputs " + dir / "in");
  ASSERT_EQ(exported.status, 0) << exported.err;
  for (const char *file :
       {"Setup.bin", "StdDefaults.bin", "PNP0501_1_NV.bin", "variables.fd", "inputs.txt"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / "in" + "/" + file)) << file;
  }
  EXPECT_EQ(ReadBytes(dir / "in/Setup.bin").at(3573), 1);
  const std::vector<uint8_t> setupBefore = ReadBytes(dir / "in/Setup.bin");

  SimRun builtIn = RunSim(dir, "--setup 3573=1");
  const std::string store = dir / "in/variables.fd";
  SimRun fromStore = RunSim(dir, "--vars " + store + " --vars-out " + store);
  ASSERT_EQ(fromStore.status, 0) << fromStore.err;
  EXPECT_EQ(fromStore.err, "");
  for (const char *title :
       {"Variables read", "Variables written back", "GPIO pads touched", "Resets requested"}) {
    EXPECT_EQ(Section(fromStore.out, title), Section(builtIn.out, title)) << title;
  }
  EXPECT_NE(Section(fromStore.out, "Inputs").find("Setup: 3856 bytes, attributes 0x7, from --vars"),
            std::string::npos)
      << fromStore.out;
  EXPECT_NE(Section(fromStore.out, "Variables read")
                .find("StdDefaults: 0 -> 3941 bytes, "
                      "EFI_BUFFER_TOO_SMALL"),
            std::string::npos);

  const VariableStoreInfo after = ReadStore(ReadBytes(store));
  EXPECT_TRUE(after.Damage.empty());
  ASSERT_EQ(after.Variables.size(), 5u);                // three exported, two written back
  EXPECT_EQ(after.Variables[0].StateName(), "deleted"); // Setup
  EXPECT_EQ(after.Variables[1].StateName(), "added");   // PNP0501_1_NV, not written
  EXPECT_EQ(after.Variables[2].StateName(), "deleted"); // StdDefaults
  const StoreVariable *setup = after.Find(u"Setup", kSetupGuid);
  const StoreVariable *defaults = after.Find(u"StdDefaults", kStdDefaultsGuid);
  ASSERT_TRUE(setup != nullptr && defaults != nullptr);
  EXPECT_EQ(setup->Attributes, 0x7u);
  EXPECT_EQ(defaults->Attributes, 0x3u);
  std::vector<uint8_t> want = setupBefore;
  want[3574] = 1; // the standard board of revision 1
  EXPECT_TRUE(setup->Data == want);

  // A second boot from the written store writes the same data again: the firmware adds no
  // record for it, and neither does --vars-out.
  SimRun again = RunSim(dir, "--vars " + store + " --vars-out " + dir / "again.fd");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("0 record(s) appended, 2 write(s) of unchanged data left out"),
            std::string::npos);
  EXPECT_EQ(ReadBytes(dir / "again.fd"), ReadBytes(store));
}

// Stores the modules cannot use: damaged, foreign or without Setup are booted with the
// variables a firmware would show (none, or no Setup), and the report says why; a file that is
// no store at all, and --vars-out into a damaged store, are refused.
TEST(BoardSimInputs, UnusableStores) {
  Dir dir;
  std::vector<uint8_t> store = BuildVariableStore();
  {
    VariableStoreInfo info = ReadStore(store);
    std::string err;
    std::vector<uint8_t> data(3856, 0);
    ASSERT_TRUE(SetStoreVariable(store, info, u"Setup", kSetupGuid, 0x7u, data, err)) << err;
  }
  std::vector<uint8_t> damaged = store;
  damaged[0x64 + 2] = 0x12;
  WriteBytes(dir / "damaged.fd", damaged);
  std::vector<uint8_t> foreign = store;
  std::copy(guids::kPlainVariables.Bytes.begin(), guids::kPlainVariables.Bytes.end(),
            foreign.begin() + 0x48);
  WriteBytes(dir / "foreign.fd", foreign);
  WriteBytes(dir / "nosetup.fd", BuildVariableStore());
  WriteBytes(dir / "text.fd", std::vector<uint8_t>(200, 'x'));

  struct Case {
    std::string file;
    std::string warning;
    std::string setupRead;
  };
  const Case cases[] = {
      {"damaged.fd", "damaged store: record at 0x64: bad state 0x12", "EFI_NOT_FOUND"},
      {"foreign.fd", "plain (not authenticated)", "EFI_NOT_FOUND"},
      {"nosetup.fd", "the store holds no Setup variable", "EFI_NOT_FOUND"},
  };
  for (const Case &c : cases) {
    SimRun r = RunSim(dir, "--vars " + dir / c.file);
    EXPECT_EQ(r.status, 0) << c.file << r.err;
    EXPECT_NE(Section(r.out, "Inputs").find("WARNING: --vars " + dir / c.file), std::string::npos)
        << r.out;
    EXPECT_NE(Section(r.out, "Inputs").find(c.warning), std::string::npos) << r.out;
    EXPECT_NE(Section(r.out, "Variables read").find("Setup: 3856 -> 3856 bytes, " + c.setupRead),
              std::string::npos)
        << r.out;
  }
  SimRun text = RunSim(dir, "--vars " + dir / "text.fd");
  EXPECT_EQ(text.status, 2);
  EXPECT_NE(text.err.find("cannot be read as a variable store: no firmware volume header"),
            std::string::npos)
      << text.err;
  SimRun into = RunSim(dir, "--vars " + dir / "damaged.fd" + " --vars-out " + dir / "damaged.fd");
  EXPECT_EQ(into.status, 2);
  EXPECT_NE(into.err.find("nothing is written into it"), std::string::npos) << into.err;
  EXPECT_EQ(ReadBytes(dir / "damaged.fd"), damaged);
}

// A stored-defaults image that the walk does not read in full is booted as it is, with a
// warning naming the place.
TEST(BoardSimInputs, StdDefaultsWarnings) {
  Dir dir;
  WriteBytes(dir / "empty.bin", {});
  const std::string text = "not a stored-defaults image";
  WriteBytes(dir / "text.bin", std::vector<uint8_t>(text.begin(), text.end()));
  // One record "Lang" of 16 bytes, then four bytes that are no record.
  std::vector<uint8_t> cut = {'N', 'V', 'A', 'R', 16,  0, 0, 0, 0, 0,
                              0,   'L', 'a', 'n', 'g', 0, 1, 2, 3, 4};
  WriteBytes(dir / "cut.bin", cut);
  const std::pair<std::string, std::string> cases[] = {
      {"empty.bin", "empty (0 bytes)"},
      {"text.bin", "the record walk stops at offset 0x0 of 27 bytes: no \"NVAR\" signature (bytes "
                   "6E 6F 74 20)"},
      {"cut.bin", "the record walk stops at offset 0x10 of 20 bytes: 4 byte(s) left"},
      {"cut.bin", "no record named Setup among its 1 record(s)"},
  };
  for (const auto &[file, warning] : cases) {
    SimRun r = RunSim(dir, "--std-defaults " + dir / file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(Section(r.out, "Inputs").find("WARNING: StdDefaults from '" + dir / file + "': "),
              std::string::npos)
        << r.out;
    EXPECT_NE(Section(r.out, "Inputs").find(warning), std::string::npos) << r.out;
  }
}

// The q35 board: no PCH (unassigned memory reads 0 there), so no pad is touched and no reset
// asked for, even by a Setup that asks for one on the built-in board; the ready-to-boot
// fix-ups' legacy configuration read meets a function the machine does not have and reads all
// ones.
TEST(BoardSimInputs, Q35Board) {
  Dir dir;
  SimRun r = RunSim(dir, "--board q35 --setup 978=1 --trace");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("LPC bridge device id 0x0000: not a known PCH"), std::string::npos);
  EXPECT_EQ(Section(r.out, "GPIO pads touched"),
            "GPIO pads touched (configuration and level, before -> after)\n  none");
  EXPECT_NE(Section(r.out, "Resets requested").find("no reset"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("IO W32 0x0CF8 = 0x8000E518"), std::string::npos);
  EXPECT_NE(r.out.find("IO R8 0x0CFE -> 0xFF"), std::string::npos);
  EXPECT_NE(r.out.find("MMIO R16 0xE00F8002 -> 0x0000"), std::string::npos);
  EXPECT_NE(r.out.find("MMIO R32 0xFDCA4100 -> 0x00000000"), std::string::npos);
  EXPECT_EQ(r.out.find("IO W8 0x0CF9"), std::string::npos);
  SimRun builtIn = RunSim(dir, "--setup 978=1 --trace");
  EXPECT_NE(builtIn.out.find("IO W8 0x0CF9 = 0x0E"), std::string::npos);

  SimRun unknown = RunSim(dir, "--board nope");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("'nope' is not a board; the boards are:"), std::string::npos);
  EXPECT_NE(unknown.err.find("built-in"), std::string::npos);
  EXPECT_NE(unknown.err.find("q35"), std::string::npos);
}

} // namespace
