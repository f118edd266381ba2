// board-sim run as a program: the report of the built-in board and of variants reached through
// options, the JSON form, and one-line errors with status 2 for bad command lines.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board_sim_run.h"

namespace {

using json = nlohmann::json;
using board_sim_test::Quoted;
using board_sim_test::ReadText;
using board_sim_test::SimRun;

// CTest runs the cases as separate processes, possibly side by side: each has its own files.
std::string TempPath(const std::string &name) {
  // The process id keeps parallel test processes apart, but two uses of one name inside a process
  // share a path. Callers therefore pick a distinct name for each file and delete it when they are
  // done.
  return testing::TempDir() + "board_sim_test_" + std::to_string(getpid()) + "_" + name;
}

// Every case that runs the program goes through here, so they all share the same capture files in
// turn. Those files are read and removed before RunBoardSim returns, which makes it possible for
// one case to run the program several times. The arguments reach the shell unquoted, so a path
// placed in them must first pass through Quoted.
SimRun RunSim(const std::string &args) {
  return board_sim_test::RunBoardSim(args, TempPath(""));
}

// The trace's access lines as they read without symbol files: each access line of the
// hardware access log cut before the source place that follows it after two spaces.
std::string WithoutSources(const std::string &text) {
  // Work goes line by line because only access lines may be cut. Other report lines can hold two
  // spaces in a row as part of their layout and must come through unchanged.
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.starts_with("    MMIO ") || line.starts_with("    IO ")) {
      // The search starts at index 4 to step over the indentation, which is itself made of spaces
      // and would match at once. For example, "    IO W8 0x0CF9 = 0x0E  BoardPeiGpioPolicyNotify
      // (...) <- firmware" becomes "    IO W8 0x0CF9 = 0x0E". A line with no source place has no
      // second gap, so find gives npos and substr keeps the whole line.
      line = line.substr(0, line.find("  ", 4));
    }
    // getline drops the line break, so it is put back here. Expected texts that span several lines
    // depend on it.
    out += line + "\n";
  }
  return out;
}

// Counts by searching again one character after each hit, so overlapping hits count separately:
// "aa" is found twice in "aaa". The callers' search texts cannot overlap themselves, which makes
// the result a plain number of occurrences.
std::size_t CountOf(const std::string &text, const std::string &part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// ---- reports ---------------------------------------------------------------------------------

TEST(BoardSimReport, DefaultBoardHasEverySectionInOrder) {
  // Only the order and presence of the section titles are checked here, together with the USB2
  // register count. What the sections say is left to the table of report cases below.
  SimRun r = RunSim("");
  // An assertion rather than an expectation: after a failed run the report may be empty, and the
  // checks below would only bury the program's own message from stderr.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The leading line break ties each title to the start of a line, so the same words inside a
  // sentence do not match. Titles that also end in a line break must fill their line; the others
  // are followed by more text on the same line.
  const char *sections[] = {"\nPCH\n",
                            "\nBoard\n",
                            "\nGPIO pads touched",
                            "\nVariables written back",
                            "\nUSB2 per-port registers written\n",
                            "\nSMBIOS structures deleted or edited\n",
                            "\nMAC addresses",
                            "\nResets requested\n",
                            "\nSMI registrations\n",
                            "\nStatuses returned\n"};
  // Each title has to lie strictly behind the one before it. Starting at 0 means that even the
  // first title needs some text ahead of it. A new section belongs in the array at the place where
  // the report prints it.
  std::size_t previous = 0;
  for (const char *s : sections) {
    std::size_t at = r.out.find(s);
    ASSERT_NE(at, std::string::npos) << s << "\n" << r.out;
    EXPECT_GT(at, previous) << s << " out of order";
    previous = at;
  }
  // The access log belongs to runs with --trace, so its title must not show up here.
  EXPECT_EQ(r.out.find("Hardware access log"), std::string::npos);
  // Eleven USB2 ports, port 10 left alone.
  EXPECT_EQ(CountOf(r.out, ": 0x00000000 -> 0xFD85AD01 (read back 0xFD85AD01)"), 11u) << r.out;
  // Ports 1 to 12 have their registers 0x100 apart, from 0xFDCA4100 to 0xFDCA4C00. Twelve ports
  // less port 10 give the eleven writes counted above. The trailing space in the search text
  // matches the report's column layout, where the port number is followed by a space.
  EXPECT_EQ(r.out.find("port 10 "), std::string::npos);
}

// One command line with the texts its report must and must not contain. Absent texts matter as
// much as present ones: they catch a step that ran although the option should have prevented it.
struct ReportCase {
  // Becomes the last part of the GoogleTest name, so it has to be unique in the table and made of
  // letters, digits and underscores only.
  const char *name;
  // Placed on the shell command line as it stands, with options separated by spaces.
  const char *args;
  std::vector<std::string> present; // each a run of whole lines, with its line breaks
  std::vector<std::string> absent;
};

// Holds no state of its own; it only ties the parameter type to the test body, so each row of the
// table becomes a separately named test.
class BoardSimReportCase : public testing::TestWithParam<ReportCase> {};

// Runs the program once per row and looks for each text anywhere in the report. The order among
// separate texts is not checked; where order matters, a row puts neighbouring lines into one
// string with their line breaks, and that string must then match without a gap.
TEST_P(BoardSimReportCase, ShowsWhatTheBootDid) {
  const ReportCase &c = GetParam();
  SimRun r = RunSim(c.args);
  ASSERT_EQ(r.status, 0) << r.err;
  // Has to come before the searches: many expected strings put a line break directly behind an
  // access's value, and with the source place still there they would not match.
  r.out = WithoutSources(r.out); // the trace's source places are checked in BoardSimTrace
  for (const std::string &part : c.present) {
    // An expectation, so one run lists all missing texts of a row at once instead of stopping at
    // the first.
    EXPECT_NE(r.out.find(part), std::string::npos) << "missing:\n" << part << "\nin:\n" << r.out;
  }
  for (const std::string &part : c.absent) {
    EXPECT_EQ(r.out.find(part), std::string::npos) << "unexpected:\n" << part << "\nin:\n" << r.out;
  }
}

// Numbers in the rows follow from each other. In the stored image, Setup data byte 3574 lies at
// offset 3611 and byte 3855 at 3892, so the record's data begins at 37. String sizes count two
// bytes per character plus a terminator: "ZORVAK-Q" gives (8 + 1) * 2 = 18 and "1.01" gives 10. A
// locator is device * 8 + function: 0:28.0 is 0x00E0 and 0:28.4 is 0x00E4. Memory BAR 0xF7D0000C
// loses its low four flag bits, so register 0x40 is read at 0xF7D00040.
const ReportCase kReportCases[] = {
    {"DefaultBoard",
     "",
     {"  LPC bridge device id 0xA145: H series\n",
      "  straps: board type 0, revision 1\n",
      "    field 5, size 18: \"ZORVAK-Q\" -> EFI_SUCCESS\n"
      "    field 10, size 10: \"1.01\" -> EFI_SUCCESS\n",
      "  0x0106000F  board revision strap, bit 0  (3 reads, 2 writes)\n"
      "    before  DW0 0x00000002 DW1 0x00000000  GPIO, input and output, output low, input high",
      "    after   DW0 0x00000102 DW1 0x00000000  GPIO, input only, output low, input high, reset "
      "config 0, host software owned\n",
      "  0x01070014  ready-to-boot pad, driven at ready to boot from Setup byte 3573  (1 read, 1 "
      "write)\n"
      "    before  DW0 0x00000000",
      "    after   DW0 0x00000001 DW1 0x00000000  GPIO, input and output, output high",
      "    offset 3611 (Setup record, data byte 3574): 0x00 -> 0x01\n",
      "  Setup, attributes 0x7, 3856 bytes -> EFI_SUCCESS\n    offset 3574: 0x00 -> 0x01\n",
      "  port 1  0xFDCA4100: 0x00000000 -> 0xFD85AD01",
      "  port 12 0xFDCA4C00: 0x00000000 -> 0xFD85AD01",
      "  read type 17 instance 2 -> 0x1101 (type 17 \"DIMM 1\")\n"
      "    deleted 0x1101 (type 17 \"DIMM 1\") -> EFI_SUCCESS\n"
      "    deleted 0x1103 (type 17 \"DIMM 3\") -> EFI_SUCCESS\n",
      "    rewrote 0x2902 (type 41 \"Onboard 2\") -> EFI_SUCCESS\n"
      "      offset 5 Device Type: 0x07 -> 0x87\n"
      "      offset 9 Bus Number: 0xFF -> 0x04\n"
      "      offset 10 Device/Function Number: 0xFF -> 0x00\n",
      "  device 1: locator 0xFFFF, integrated LAN controller 0:31.6: 02:B0:A4:10:20:30\n"
      "  device 33: locator 0x00E0, behind root port 0:28.0: 11:22:33:44:55:66\n"
      "  second buffer, byte 0: 0x01\n",
      "  PEI policy: notification -> EFI_SUCCESS; no reset\n",
      "  S3 entry: callback #1 at image+0x", // the offset is the callback's, checked by image tests
      " of board_smm.efi (resident), raised -> EFI_SUCCESS\n  S4 entry: callback #1 at image+0x",
      " of board_smm.efi (resident), raised -> EFI_SUCCESS\n  S5 entry: callback #1 at image+0x",
      " of board_smm.efi (resident), raised -> EFI_SUCCESS\n  power button: callback #1 at "
      "image+0x",
      "Images after their entries\n"
      "  board_pei.te: entry EFI_SUCCESS, runs in place from flash\n"
      "  board_dxe.efi: entry EFI_SUCCESS, resident\n"
      "  board_smm.efi: entry EFI_SUCCESS, resident\n",
      "  DXE entry\n    status EFI_SUCCESS\n",
      "  SMM entry\n    status EFI_SUCCESS\n"},
     {"field 7", "PNP0501_1_NV, attributes", "type 8", "PEI policy #2", "not registered",
      "unloaded"}},
    {"PanelBoard",
     "--board-type 1 --revision 3",
     {"  straps: board type 1, revision 3\n",
      "    field 5, size 24: \"ZORVAK-LVDS\" -> EFI_SUCCESS\n"
      "    field 7, size 24: \"ZORVAK-LVDS\" -> EFI_SUCCESS\n"
      "    field 10, size 10: \"1.03\" -> EFI_SUCCESS\n",
      "    offset 3892 (Setup record, data byte 3855): 0x00 -> 0x01\n"
      "    offset 3917 (PNP0501_1_NV record, data byte 0): 0x01 -> 0x00\n",
      "  PNP0501_1_NV, attributes 0x7, 3 bytes -> EFI_SUCCESS\n    offset 0: 0x01 -> 0x00\n"
      "  Setup, attributes 0x7, 3856 bytes -> EFI_SUCCESS\n    offset 3855: 0x00 -> 0x01\n",
      "  read type 8 instance 11 -> 0x080A (type 8 \"J10\")\n"
      "    deleted 0x080A (type 8 \"J10\") -> EFI_SUCCESS\n",
      "  read type 8 instance 9 -> 0x0808 (type 8 \"J8\")\n"
      "    deleted 0x0808 (type 8 \"J8\") -> EFI_SUCCESS\n"
      "    deleted 0x0809 (type 8 \"J9\") -> EFI_NOT_FOUND\n"},
     {"ZORVAK-Q", "data byte 3574", "offset 3574"}},
    {"ResetThenBootAgain",
     "--setup 978=1 --trace",
     {"  PEI policy: notification -> EFI_SUCCESS; platform reset requested (0x0E to port 0xCF9)\n"
      "  PEI policy #2: notification -> EFI_SUCCESS; no reset\n",
      "    after   DW0 0x00000201 DW1 0x00000000  GPIO, output only, output high",
      "\nHardware access log\n  PEI entry (0 accesses)\n  PEI policy (",
      // the pad is driven and read back at its new level before the reset is written
      "    MMIO W32 0xFDAF04C0 = 0x00000201\n    MMIO R16 0xE00F8002 -> 0xA145\n",
      "    MMIO R32 0xFDAF002C -> 0x00000000\n    MMIO R32 0xFDAF04C0 -> 0x00000201\n"
      "    IO W8 0x0CF9 = 0x0E\n",
      "\n  PEI policy #2 ("},
     {"PEI policy #3"}},
    // The output-locked pad drops the level write; the read-back shows it, so no reset (a
    // reset would find the same level and ask again on every boot).
    {"OutputLockedPadAsksForNoReset",
     "--pad-lock 0x01010000=tx --setup 978=1 --trace",
     {"  PEI policy: notification -> EFI_SUCCESS; no reset\n",
      "    after   DW0 0x00000200 DW1 0x00000000  GPIO, output only, output low",
      // the level write, then the read-back (from flash the PCH is identified again)
      "    MMIO W32 0xFDAF04C0 = 0x00000201\n",
      "    MMIO R16 0xE00F8002 -> 0xA145\n    MMIO R32 0xFDAF002C -> 0x00000000\n"
      "    MMIO R32 0xFDAF04C0 -> 0x00000200\n"},
     {"PEI policy #2", "still asks for a reset", "IO W8 0x0CF9"}},
    {"WriteBackThatChangesNothing",
     "--setup 3574=1",
     {"  Setup, attributes 0x7, 3856 bytes -> EFI_SUCCESS: written back unchanged\n"},
     {"offset 3574:"}},
    {"RevisionWithoutPatcher",
     "--revision 2",
     {"Variables written back (byte offsets, old -> new)\n  none\n", "\"1.02\""},
     {}},
    {"PanelBoardWithoutSerialPortSettings",
     "--board-type 1 --absent PNP0501_1_NV",
     {"(PNP0501_1_NV record, data byte 0): 0x01 -> 0x00\n"},
     {"  Setup, attributes", "  PNP0501_1_NV, attributes"}},
    {"InjectedWriteFailure",
     "--fail SetVariable@2",
     {"  Setup, attributes 0x7, 3856 bytes -> EFI_DEVICE_ERROR (injected fault: nothing "
      "written)\n"},
     {}},
    {"LpSeriesPch",
     "--pch-id 0x9D43",
     {"  LPC bridge device id 0x9D43: LP series\n",
      "GPIO pads touched (configuration and level, before -> after)\n  none\n"},
     {}},
    {"StrapPadOwnedByAnotherAgent",
     "--pad-owner 0x0106000C=1",
     {"  0x0106000D  board type strap, bit 1"},
     {"  0x0106000C  board type strap"}},
    {"LocatorsAndSerialNumber",
     "--locator 1=0 --locator 33=0:28.0 --root-port 0:28.0,serial=0x001B21FFFE0A0B0C",
     {"  device 1: locator 0x0000, no controller: not reported (bytes untouched)\n"
      "  device 33: locator 0x00E0, behind root port 0:28.0: 00:1B:21:0A:0B:0C\n"},
     {}},
    // Nothing behind root port 0:28.4: bus 0xFF answers all ones and the walk ends there.
    {"RootPortWithNothingBehindIt",
     "--locator 33=0:28.4 --trace",
     {"  device 33: locator 0x00E4, behind root port 0:28.4: not reported (bytes untouched)\n",
      "    MMIO R8 0xE00E4019 -> 0xFF\n    MMIO R32 0xEFF00100 -> 0xFFFFFFFF\n"
      "  ready to boot ("},
     {"0xEFF00FFF"}},
    {"PrefetchableLanBar",
     "--lan-bar 0xF7D0000C --trace",
     {"  device 1: locator 0xFFFF, integrated LAN controller 0:31.6: 02:B0:A4:10:20:30\n",
      "    MMIO R32 0xE00FE010 -> 0xF7D0000C\n    MMIO R32 0xE00FE014 -> 0x00000000\n"
      "    MMIO R32 0xF7D00040 -> 0x10A4B002\n    MMIO R32 0xF7D00044 -> 0xBEEF3020\n"},
     {}},
    {"IoLanBar",
     "--lan-bar 0x0000E001 --trace",
     {"  device 1: locator 0xFFFF, integrated LAN controller 0:31.6: not reported (bytes "
      "untouched)\n",
      "    MMIO R32 0xE00FE010 -> 0x0000E001\n    MMIO R8 0xE00E0019"},
     {"0x0000E04"}},
    // Both outcomes of an entry whose event cannot be created: the hook protocol withdrawn
    // and the error returned, or, when the withdrawal is refused, success and the hook stays.
    {"EventCreationFailsHookWithdrawn",
     "--fail CreateEventEx",
     {"  DXE entry\n    status EFI_DEVICE_ERROR\n",
      "MAC addresses\n  not asked: the hook protocol's MAC entry was not there to call\n",
      "  board_dxe.efi: entry EFI_DEVICE_ERROR, unloaded by the firmware (its memory poisoned and "
      "released); nothing points into it\n",
      "    entry failed: the firmware unloads the image\n"
      "      nothing points into the unloaded image\n"},
     {"still pointing"}},
    // The S5 registration fails: the entry succeeds, so the image and the S3 and S4 handlers
    // stay; S5 and the power button are not registered.
    {"S5RegistrationFailsImageStays",
     "--fail SxDispatch2.Register@3",
     {"  SMM entry\n    status EFI_SUCCESS\n", "  S3 entry: callback #1 at image+0x",
      " of board_smm.efi (resident), raised -> EFI_SUCCESS\n  S4 entry: callback #1 at image+0x",
      " of board_smm.efi (resident), raised -> EFI_SUCCESS\n"
      "  S5 entry: not registered\n  power button: not registered\n",
      "  board_smm.efi: entry EFI_SUCCESS, resident\n"},
     {"unloaded", "S5 entry: callback"}},
    // An SMM entry that does fail: the image is unloaded, and nothing points into it.
    {"FailedSmmEntryUnloadsTheImage",
     "--fail GetSmstLocation",
     {"  SMM entry\n    status EFI_DEVICE_ERROR\n",
      "  board_smm.efi: entry EFI_DEVICE_ERROR, unloaded by the firmware (its memory poisoned and "
      "released); nothing points into it\n",
      "SMI registrations\n  S3 entry: not registered\n"},
     {"still pointing", "callback #"}},
    {"HookWithdrawalRefused",
     "--fail CreateEventEx --fail UninstallProtocolInterface=EFI_ACCESS_DENIED",
     {"  DXE entry\n    status EFI_SUCCESS\n",
      "  device 1: locator 0xFFFF, integrated LAN controller 0:31.6: 02:B0:A4:10:20:30\n",
      "  ready to boot\n    notifications run: 0\n"},
     {"not asked"}},
    // A 64-bit BAR0 takes its upper half from BAR1: the registers above 4 GiB.
    {"LanRegistersAbove4GiB",
     "--lan-bar 0xF7D0000C --lan-bar1 1 --trace",
     {"  device 1: locator 0xFFFF, integrated LAN controller 0:31.6: 02:B0:A4:10:20:30\n",
      "    MMIO R32 0xE00FE010 -> 0xF7D0000C\n    MMIO R32 0xE00FE014 -> 0x00000001\n"
      "    MMIO R32 0x1F7D00040 -> 0x10A4B002\n    MMIO R32 0x1F7D00044 -> 0xBEEF3020\n"},
     {"MMIO R32 0xF7D00040"}},
    {"Bar1BesideA32BitBar",
     "--lan-bar1 1 --trace",
     {"    MMIO R32 0xE00FE010 -> 0xF7D00000\n    MMIO R32 0xF7D00040 -> 0x10A4B002\n"},
     {"0xE00FE014"}},
    {"LanAnsweringAllOnes",
     "--lan-mac FF:FF:FF:FF:FF:FF",
     {"  device 1: locator 0xFFFF, integrated LAN controller 0:31.6: not reported (bytes "
      "untouched)\n"},
     {}},
    // Neighbour handles beyond 0xFFFF do not wrap round to the BIOS and system information.
    {"MemoryDeviceAtTheLastHandle",
     "--smbios-handle 17:2=0xFFFE",
     {"  read type 17 instance 2 -> 0xFFFE (type 17 \"DIMM 1\")\n"
      "    deleted 0xFFFE (type 17 \"DIMM 1\") -> EFI_SUCCESS\n"
      "  read type 41 instance 3"},
     {"deleted 0x0000", "deleted 0x0001"}},
    {"PortConnectorAtTheLastHandle",
     "--board-type 1 --smbios-handle 8:9=0xFFFE",
     {"  read type 8 instance 9 -> 0xFFFE (type 8 \"J8\")\n"
      "    deleted 0xFFFE (type 8 \"J8\") -> EFI_SUCCESS\n"
      "    deleted 0xFFFF (not in the table before the boot) -> EFI_NOT_FOUND\n"},
     {"deleted 0x0000", "deleted 0x0001"}},
    {"SerialNumberCapabilityMissing",
     "--root-port 0:28.0,caps=1/11",
     {"  device 33: locator 0x00E0, behind root port 0:28.0: not reported (bytes untouched)\n"},
     {}},
    {"NotInSmm",
     "--not-in-smm",
     {"SMI registrations\n  S3 entry: not registered\n  S4 entry: not registered\n"
      "  S5 entry: not registered\n  power button: not registered\n",
      "  SMM entry\n    status EFI_SUCCESS\n", "  board_smm.efi: entry EFI_SUCCESS, resident\n"},
     {"callback #1"}},
};

// Turns each row into its own test, named after the row's name field instead of its index, so a
// filter on a name keeps working when rows are added or moved.
INSTANTIATE_TEST_SUITE_P(Boards, BoardSimReportCase, testing::ValuesIn(kReportCases),
                         [](const auto &info) { return std::string(info.param.name); });

// An image that the program cannot make sense of must not stop the boot or be refused like a bad
// command line. The run ends with status 0 and a quiet stderr, and the effects that do not depend
// on the image stay as on the default board.
TEST(BoardSimReport, MalformedStdDefaultsIsBootedAsItIs) {
  std::string path = TempPath("malformed_defaults.bin");
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file. The program started on the next line therefore finds it complete.
  std::ofstream(path, std::ios::binary) << "NVAR\x00\x00 not a record at all";
  SimRun r = RunSim("--std-defaults " + Quoted(path));
  // Removed ahead of the first assertion, so a failing run leaves no file behind.
  std::remove(path.c_str());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Nothing in it matches: the stored image is not written back, the live Setup still is.
  EXPECT_EQ(r.out.find("StdDefaults, attributes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Setup, attributes 0x7, 3856 bytes -> EFI_SUCCESS\n"
                       "    offset 3574: 0x00 -> 0x01\n"),
            std::string::npos)
      << r.out;
}

// Help is a successful run: status 0 with the text on stdout, whereas bad command lines give
// status 2 and write to stderr. The list is a sample of options, so a newly added option is not
// checked until it is entered here.
TEST(BoardSimReport, HelpDocumentsOptionsWithExamples) {
  SimRun r = RunSim("--help");
  ASSERT_EQ(r.status, 0);
  for (const char *part : {"Usage: board-sim", "--setup OFFSET=VALUE", "--std-defaults FILE",
                           "--absent NAME", "--pad-owner PAD=OWNER", "--root-port BUS:DEV.FN",
                           "--fail [pei:]SERVICE", "UninstallProtocolInterface", "--lan-bar1",
                           "--smbios-handle TYPE:N=HANDLE", "--trace", "--json", "Examples:"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part;
  }
}

// ---- JSON ------------------------------------------------------------------------------------

// The values of one member of each element of an array.
std::vector<json> Each(const json &array, const char *member) {
  // The result keeps the array's order and length, so comparing it with a literal vector also
  // catches extra, missing or reordered elements. An element without the member makes at() throw,
  // which fails the test rather than skipping the element.
  std::vector<json> values;
  for (const json &element : array) {
    values.push_back(element.at(member));
  }
  return values;
}

// Checks the machine-readable form against the same facts as the text report, on a boot that asks
// for one platform reset. Most members are compared as whole arrays, so an additional entry fails
// as well as a wrong one.
TEST(BoardSimJson, ParsesAndCarriesTheReport) {
  SimRun r = RunSim("--json --trace --setup 978=1");
  ASSERT_EQ(r.status, 0) << r.err;
  // With exceptions turned off, a syntax error yields a discarded value. The next assertion can
  // then print the faulty output, which an exception would not show.
  const json d = json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(d.is_discarded()) << r.out;

  EXPECT_EQ(d.at("completed"), true) << d.at("stop_reason");
  EXPECT_EQ(d.at("pch"), json({{"device_id", 0xA145}, {"series", "H"}}));
  EXPECT_EQ(Each(d.at("board").at("strings"), "text"), (std::vector<json>{"ZORVAK-Q", "1.01"}));
  // Gathered in a set because only membership matters: three known pads must be among those
  // reported, while others may be there too and their order is free.
  std::set<uint32_t> pads;
  for (const json &p : d.at("pads")) {
    pads.insert(p.at("pad").get<uint32_t>());
  }
  for (uint32_t pad : {0x01010000u, 0x0106000Cu, 0x01070014u}) {
    EXPECT_TRUE(pads.contains(pad)) << std::hex << pad;
  }
  // Points into the parsed document, which is const and lives until the end of the test, so the
  // pointer stays valid after the loop. It remains null when no variable has the name, and the
  // assertion below stops before it is used.
  const json *setup = nullptr;
  for (const json &v : d.at("variables")) {
    if (v.at("name") == "Setup") {
      setup = &v;
      break;
    }
  }
  ASSERT_NE(setup, nullptr);
  // Compared as a complete array: byte 3574 going from 0 to 1 has to be the only change. Setup
  // byte 978, set on the command line, is part of the starting data and so does not count as a
  // change made by the boot.
  EXPECT_EQ(setup->at("changes"),
            json::parse(R"([{"offset": 3574, "old": 0, "new": 1, "where": ""}])"));
  EXPECT_EQ(d.at("usb2_registers").size(), 11u);
  const std::vector<json> operations = Each(d.at("smbios"), "operation");
  // Guards the iterator arithmetic below, since begin() + 3 on a shorter vector would run past its
  // end. Only the first three operations are compared: one read followed by two deletions.
  ASSERT_GE(operations.size(), 3u);
  EXPECT_EQ(std::vector<json>(operations.begin(), operations.begin() + 3),
            (std::vector<json>{"read", "delete", "delete"}));
  // The first address is what two LAN registers hold, taken lowest byte first: 0x10A4B002 gives 02
  // B0 A4 10, and the low half of 0xBEEF3020 gives 20 30. The trace rows in the report cases show
  // these reads.
  EXPECT_EQ(Each(d.at("mac_addresses").at("controllers"), "mac"),
            (std::vector<json>{json({0x02, 0xB0, 0xA4, 0x10, 0x20, 0x30}),
                               json({0x11, 0x22, 0x33, 0x44, 0x55, 0x66})}));
  // Two runs of the policy: the first drives the pad to its new level and asks for a reset, the
  // second finds that level in place and asks for none. A 1 in the second place would mean a board
  // that resets on each boot.
  EXPECT_EQ(Each(d.at("resets").at("policy_runs"), "resets_requested"), (std::vector<json>{1, 0}));
  EXPECT_EQ(Each(d.at("smi_registrations"), "event"),
            (std::vector<json>{"S3 entry", "S4 entry", "S5 entry", "power button"}));
  // Only the form of the place is checked. The offset inside the image changes whenever the
  // module's code does, so fixing it here would break the test on unrelated edits.
  for (const json &where : Each(d.at("smi_registrations"), "where")) {
    const std::string text = where.get<std::string>();
    EXPECT_TRUE(text.starts_with("image+0x") && text.ends_with(" of board_smm.efi (resident)"))
        << text;
  }
  EXPECT_EQ(d.at("smi_not_registered"), json::array());
  // Each image is reduced to an array of four members in a fixed order: name, entry status, state
  // and leftovers. The comparison below then covers the images, their order and their final states
  // in one step.
  std::vector<json> images;
  for (const json &i : d.at("images_after_entries")) {
    images.push_back({i.at("image"), i.at("entry_status"), i.at("state"), i.at("leftovers")});
  }
  EXPECT_EQ(images, (std::vector<json>{
                        {"board_pei.te", "EFI_SUCCESS", "runs in place from flash", json::array()},
                        {"board_dxe.efi", "EFI_SUCCESS", "resident", json::array()},
                        {"board_smm.efi", "EFI_SUCCESS", "resident", json::array()}}));
  // Checked first because at(0) on an empty array would throw instead of giving a readable
  // failure.
  ASSERT_FALSE(d.at("statuses").empty());
  EXPECT_EQ(d.at("statuses").at(0).at("step"), "PEI entry");

  // The trace: every access named by its source; the platform reset written by the early
  // policy itself (the PEI core calls it: no caller), the pad write by the PCH library on the
  // policy's behalf.
  EXPECT_EQ(d.at("trace_sources_missing"), "");
  // The trace is grouped by boot step; flattening drops the grouping but keeps the order of
  // accesses, so the first match found below is also the earliest one.
  std::vector<json> accesses;
  for (const json &t : d.at("trace")) {
    for (const json &a : t.at("accesses")) {
      accesses.push_back(a);
    }
  }
  ASSERT_FALSE(accesses.empty());
  for (const json &a : accesses) {
    // Comparing the set of keys demands exactly these three members: a source without a line
    // fails, and so does one with an added member. Extending the JSON form therefore means
    // changing this set.
    std::set<std::string> keys;
    for (const auto &[key, value] : a.at("source").items()) {
      keys.insert(key);
    }
    EXPECT_EQ(keys, (std::set<std::string>{"function", "file", "line"})) << a;
  }
  // Picked out by address and value, not by position, so accesses added elsewhere in the boot do
  // not disturb the checks. The value matters for the pad: 0x200 is the configuration with the
  // output low, while 0x201 is written later to drive it high.
  std::vector<json> resets, padWrites;
  for (const json &a : accesses) {
    if (a.at("kind") == "IO W" && a.at("width") == 8 && a.at("address") == 0xCF9 &&
        a.at("value") == 0x0E) {
      resets.push_back(a);
    }
    if (a.at("kind") == "MMIO W" && a.at("address") == 0xFDAF04C0u && a.at("value") == 0x200) {
      padWrites.push_back(a);
    }
  }
  // Exactly one, although the policy runs twice in this boot: the second run must not write the
  // reset port again.
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].at("source").at("function"), "BoardPeiGpioPolicyNotify");
  EXPECT_EQ(resets[0].at("source").at("file"), "pei/early_gpio_policy.cpp");
  EXPECT_TRUE(resets[0].at("caller").is_null()) << resets[0];
  // Several writes of this value would be acceptable; only the earliest is examined below. The
  // assertion protects the access to element 0.
  ASSERT_FALSE(padWrites.empty());
  EXPECT_EQ(padWrites[0].at("source").at("function"), "GpioWritePadConfig");
  EXPECT_EQ(padWrites[0].at("caller").at("function"), "BoardPeiGpioPolicyNotify");
  EXPECT_EQ(padWrites[0].at("caller").at("file"), "pei/early_gpio_policy.cpp");
}

// ---- source places in the trace ---------------------------------------------------------------

std::string SourceLine(const std::string &file, unsigned line) {
  std::istringstream in(ReadText(std::string(BOARD_SOURCE_DIR) + "/" + file));
  std::string text;
  for (unsigned n = 0; n < line && std::getline(in, text); ++n) {
  }
  return text;
}

// "  Function (file:line) <- Caller (file:line)" or "... <- firmware" behind an access.
const std::regex
    kPlaces(R"(^    (MMIO|IO) ([RW])(\d+) \S+ (?:=|->) \S+  (\w+) \(([^ :]+):(\d+)\) <- )"
            R"((?:(\w+) \(([^ :]+):(\d+)\)|firmware)$)");

// Every access of the shipped images names the line that made it: a line of our sources that
// uses the hardware access primitive of the access's kind and width.
TEST(BoardSimTrace, EveryAccessNamesTheSourceLineThatMadeIt) {
  // A panel board with a reset request is used so that the trace covers more of the modules' code
  // than a plain boot would.
  SimRun r = RunSim("--trace --setup 978=1 --board-type 1");
  ASSERT_EQ(r.status, 0) << r.err;
  // Starts at the log's title, because the sections before it are not part of the trace. Without
  // that title, find gives npos and substr throws, so a missing log cannot pass for an empty one.
  std::istringstream in(r.out.substr(r.out.find("\nHardware access log\n")));
  std::string line;
  unsigned accesses = 0;
  while (std::getline(in, line)) {
    // Step headings and other lines between the accesses are passed over, but not the notice that
    // an image has no source lines, since that would explain away the very thing under test.
    if (!line.starts_with("    MMIO ") && !line.starts_with("    IO ")) {
      EXPECT_EQ(line.find("no source lines"), std::string::npos) << line;
      continue;
    }
    ++accesses;
    // The match refers to characters inside line instead of copying them, so line must stay
    // unchanged until the last use of m in this round.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kPlaces)) << line;
    // Rebuilds the name of the access function from the trace: "MMIO W32" becomes "MmioWrite32("
    // and "IO R8" becomes "IoRead8(". The opening parenthesis makes the search find a call and not
    // a longer name that begins the same way.
    const std::string primitive = (m[1] == "MMIO" ? "Mmio" : "Io") +
                                  std::string(m[2] == "R" ? "Read" : "Write") + m[3].str() + "(";
    // Groups 5 and 6 are the file and line of the access itself. The test thus reads the sources
    // as they are now, and they must be the ones the images were built from, or the line numbers
    // point elsewhere.
    EXPECT_NE(SourceLine(m[5], std::stoul(m[6])).find(primitive), std::string::npos)
        << line << "\n"
        << m[5] << ":" << m[6] << ": " << SourceLine(m[5], std::stoul(m[6]));
  }
  // Keeps the loop from passing with little or nothing to check, for instance if the access lines
  // took on another indentation and were all skipped.
  EXPECT_GT(accesses, 100u);
}

// The caller is the function that called the one that made the access, at the line of the call;
// an entry or notification that the firmware called has none.
TEST(BoardSimTrace, CallersAreNamedAtTheLineOfTheCall) {
  // Follows a handful of known accesses to their callers; unlike the test above, it states by name
  // which function and file are expected.
  SimRun r = RunSim("--trace --setup 978=1");
  ASSERT_EQ(r.status, 0) << r.err;
  // One access, searched by the start of its trace line, and the two places expected behind it. No
  // line numbers are stored, so moving code inside a file does not break the rows.
  struct Expected {
    const char *access;
    const char *function, *file, *caller, *callerFile; // caller nullptr: the firmware
  };
  // The access text has to single out the wanted line, since the first match is the one examined.
  // The last row adds the function name behind the two-space gap, because the same register is
  // read with the same result in other places of the trace too.
  const Expected cases[] = {
      {"MMIO W32 0xFDAF04C0 = 0x00000200", "GpioWritePadConfig", "pch/gpio_pad_config.cpp",
       "BoardPeiGpioPolicyNotify", "pei/early_gpio_policy.cpp"},
      {"IO W8 0x0CF9 = 0x0E", "BoardPeiGpioPolicyNotify", "pei/early_gpio_policy.cpp", nullptr,
       nullptr},
      {"MMIO W32 0xFDAE0708 = 0x00000100", "GpioWritePadConfig", "pch/gpio_pad_config.cpp",
       "IdentifyBoard", "dxe/board_identify.cpp"},
      {"MMIO W32 0xFDCA4100 = 0xFD85AD01", "TuneUsb2Ports", "dxe/ready_to_boot.cpp",
       "BoardReadyToBoot", "dxe/ready_to_boot.cpp"},
      // inlined into its caller: named from the inlining information
      {"MMIO R16 0xE00F8002 -> 0xA145  PchIsKnown", "PchIsKnown", "pch/pch_identify.cpp",
       "GpioGroupTable", "pch/gpio_group_tables.cpp"},
  };
  for (const Expected &e : cases) {
    const std::size_t at = r.out.find("    " + std::string(e.access));
    ASSERT_NE(at, std::string::npos) << e.access << "\n" << r.out;
    // Cut to a single line, since the pattern describes one from start to end and would not match
    // with the rest of the report attached.
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kPlaces)) << line;
    EXPECT_EQ(m[4], e.function) << line;
    EXPECT_EQ(m[5], e.file) << line;
    // With the firmware as caller, groups 7 to 9 take no part in the match and are empty. The loop
    // moves on before they are read; std::stoul would throw on an empty group.
    if (e.caller == nullptr) {
      EXPECT_TRUE(line.ends_with(" <- firmware")) << line;
      continue;
    }
    EXPECT_EQ(m[7], e.caller) << line;
    EXPECT_EQ(m[8], e.callerFile) << line;
    // The caller's line must contain the called function's name with its parenthesis, which proves
    // that the line is the call site and not merely some line inside the caller.
    EXPECT_NE(SourceLine(m[8], std::stoul(m[9])).find(std::string(e.function) + "("),
              std::string::npos)
        << line << "\n"
        << SourceLine(m[8], std::stoul(m[9]));
  }
}

// The README's trace excerpt is today's output: each of its access lines is a line of the trace
// of the command it names, source lines included.
TEST(BoardSimTrace, ReadmeExcerptIsTodaysOutput) {
  // The README is read from the source folder, so the test follows the text as it stands. Since
  // the excerpt includes source line numbers, an edit that moves one of the quoted accesses or
  // calls also needs an update of the README.
  const std::string readme = ReadText(std::string(BOARD_SOURCE_DIR) + "/README.md");
  const std::string command = "    scripts/run.sh --setup 978=1 --trace";
  ASSERT_NE(readme.find(command), std::string::npos) << "the README no longer shows " << command;
  std::vector<std::string> excerpt;
  std::istringstream in(readme);
  for (std::string line; std::getline(in, line);) {
    // The arrow is required as well as the indentation, so only access lines with source places
    // are collected; an access quoted without them elsewhere in the README is left out.
    if ((line.starts_with("    MMIO ") || line.starts_with("    IO ")) &&
        line.find(" <- ") != std::string::npos) {
      excerpt.push_back(line);
    }
  }
  // Without this lower limit, a README whose excerpt was removed or indented differently would
  // pass with nothing compared.
  ASSERT_GE(excerpt.size(), 2u) << "no trace excerpt found in the README";
  // These options must stay the same as in the command searched for above, or the excerpt would be
  // compared with another boot.
  SimRun r = RunSim("--setup 978=1 --trace");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string &line : excerpt) {
    // The line breaks on both sides demand a whole line: an excerpt line that is only part of a
    // longer trace line does not count.
    EXPECT_NE(r.out.find("\n" + line + "\n"), std::string::npos)
        << "README line not in today's output:\n"
        << line;
  }
}

// Without symbol files the trace is the same, with one line that says why; a symbol file of
// other code is refused by name.
TEST(BoardSimTrace, WithoutSymbolFilesTheTraceSaysWhyAndStaysAsItWas) {
  // A folder with copies of the three images but not their .debug files stands in for an
  // installation without symbols. The images are the same bytes, so both runs boot alike and can
  // differ only in the source places.
  const std::string dir = TempPath("images");
  const std::string images = BOARD_IMAGE_DIR;
  ASSERT_EQ(std::system(("mkdir -p " + Quoted(dir) + " && cp " + Quoted(images + "/board_pei.te") +
                         " " + Quoted(images + "/board_dxe.efi") + " " +
                         Quoted(images + "/board_smm.efi") + " " + Quoted(dir))
                            .c_str()),
            0);
  SimRun with = RunSim("--trace --setup 978=1");
  SimRun without = RunSim("--trace --setup 978=1 --images " + Quoted(dir));
  ASSERT_EQ(with.status, 0) << with.err;
  ASSERT_EQ(without.status, 0) << without.err;
  // One line covers all three images, separated by semicolons in boot order, and names the path
  // where each symbol file was looked for.
  const std::string why = "  no source lines for board_pei.te: no symbol file " + dir +
                          "/board_pei.debug; board_dxe.efi: no symbol file " + dir +
                          "/board_dxe.debug; board_smm.efi: no symbol file " + dir +
                          "/board_smm.debug\n";
  const std::string log = "\nHardware access log\n";
  // Builds the expected report from the run with symbols: everything up to and including the log's
  // title, then the explaining line, then the rest with its source places cut. The position is
  // found in the uncut text but also holds in the cut one, because access lines stand only behind
  // the title and nothing before it gets shorter.
  const std::string expected = WithoutSources(with.out).substr(0, with.out.find(log) + log.size()) +
                               why +
                               WithoutSources(with.out).substr(with.out.find(log) + log.size());
  // Compared from the first line break on, which leaves each report's first line out of the
  // comparison. Everything after it must agree to the byte.
  EXPECT_EQ(without.out.substr(without.out.find('\n')), expected.substr(expected.find('\n')));

  // board_smm's symbol file in place of board_dxe's: code at the same address, other bytes.
  ASSERT_EQ(std::system(("cp " + Quoted(images + "/board_smm.debug") + " " +
                         Quoted(dir + "/board_dxe.debug"))
                            .c_str()),
            0);
  // This boot still succeeds: a symbol file that does not fit costs the source places, not the
  // run. The two symbol files for the other images are still absent here.
  SimRun other = RunSim("--trace --images " + Quoted(dir));
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_NE(other.out.find("board_dxe.efi: " + dir + "/board_dxe.debug does not describe " + dir +
                           "/board_dxe.efi (their code differs: another build)"),
            std::string::npos)
      << other.out;
  // IdentifyBoard is a function of the DXE image. Its name must not appear, which shows that no
  // source places were given for that image after its symbol file was refused.
  EXPECT_EQ(other.out.find("IdentifyBoard"), std::string::npos);
  std::system(("rm -r " + Quoted(dir)).c_str());
}

// ---- bad input -------------------------------------------------------------------------------

struct BadInputCase {
  // Used as the test's name, under the same limits as in the report cases: unique, and without
  // spaces or punctuation.
  const char *name;
  const char *args;
  const char *problem; // part of the one-line message
};

// An empty fixture that carries the row type, separate from the report cases because its test body
// expects the run to be refused.
class BoardSimBadInput : public testing::TestWithParam<BadInputCase> {};

// Together the checks fix the whole form of an error: status 2, nothing on stdout, and a single
// line on stderr that starts with the program's name. A script can thus tell a refused command
// line from a report without reading either.
TEST_P(BoardSimBadInput, OneLineOnStderrStatusTwoNothingRun) {
  const BadInputCase &c = GetParam();
  SimRun r = RunSim(c.args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // rfind with position 0 can match only at the very start, so this is a test for a prefix and not
  // a search through the message.
  EXPECT_EQ(r.err.rfind("board-sim: ", 0), 0u) << r.err;
  // One line break in all, and by the next check it is the last character: the message is exactly
  // one finished line.
  EXPECT_EQ(CountOf(r.err, "\n"), 1u) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
}

// Several rows sit directly beyond a limit. Setup has 3856 bytes, so 3855 is the last valid offset
// and 3856 is refused; 256 is one more than a byte holds, and 0x10000 one more than 16 bits.
// SMBIOS instances count from 1, so 0 is refused by form, while 9 is refused because the table
// holds only four structures of type 17. The file rows quote the system's own error text.
const BadInputCase kBadInputCases[] = {
    {"UnknownOption", "--bogus", "unknown option '--bogus'"},
    {"BoardTypeOutOfRange", "--board-type 8", "--board-type: '8' is not a board type"},
    {"SetupWithoutValue", "--setup 978", "--setup: expected OFFSET=VALUE, got '978'"},
    {"SetupByteTooLarge", "--setup 978=256", "'256' is not a byte value"},
    {"SetupOffsetBeyondSetup", "--setup 3856=1", "'3856' is not a Setup offset"},
    {"DeviceIdTooWide", "--pch-id 0x10000", "--pch-id: '0x10000' is not a 16-bit device id"},
    {"NoSuchPad", "--pad-owner 0x01990000=1", "'0x01990000' is not a GPIO pad"},
    {"ShortMac", "--lan-mac 02:B0:A4", "'02:B0:A4' is not a MAC address"},
    {"RootPortWithoutFunction", "--root-port 0:28", "--root-port: expected BUS:DEV.FN"},
    {"UnknownVariable", "--absent Lang", "'Lang' is not a variable the modules use"},
    {"Bar1TooWide", "--lan-bar1 0x100000000", "--lan-bar1: '0x100000000' is not a 32-bit value"},
    {"SmbiosHandleWithoutInstance", "--smbios-handle 17=1",
     "--smbios-handle: expected TYPE:N=HANDLE, got '17=1'"},
    {"SmbiosInstanceZero", "--smbios-handle 17:0=1", "'0' is not an instance number"},
    {"SmbiosInstanceMissing", "--smbios-handle 17:9=1",
     "the table has 4 structure(s) of type 17, no '9'"},
    {"SmbiosHandleTooWide", "--smbios-handle 8:1=0x10000", "'0x10000' is not a 16-bit handle"},
    {"UnknownService", "--fail NoSuchService", "'NoSuchService' is not a service"},
    {"UnknownStatus", "--fail SetVariable=EFI_BOGUS", "'EFI_BOGUS' is not a status"},
    {"MissingValue", "--revision", "--revision needs a value"},
    {"FlagWithValue", "--json=yes", "--json takes no value"},
    {"UnreadableFile", "--std-defaults /nonexistent/defaults.bin",
     "cannot read '/nonexistent/defaults.bin': No such file or directory"},
    {"DirectoryAsFile", "--std-defaults /", "cannot read '/': Is a directory"},
    {"NoImages", "--images /nonexistent", "cannot read image '/nonexistent/board_pei.te'"},
};

// Each command line becomes its own named test, so a failure points to the option concerned
// without a look at the table's order.
INSTANTIATE_TEST_SUITE_P(CommandLines, BoardSimBadInput, testing::ValuesIn(kBadInputCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
