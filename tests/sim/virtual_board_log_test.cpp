// The virtual board's access log and counters, and its attachment to the host backend.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <vector>

#include "hw_access.h"
#include "virtual_board.h"

namespace {

using sim::Access;
using sim::VirtualBoard;

// Exercises what the virtual board records about the accesses it serves: the ordered log, the
// counters per kind, the list of rejected accesses and the text form of one entry. Accesses arrive
// through the Mmio and Io functions, which go to the most recently constructed live board, or
// through board.Access directly where a test passes kind, width and value itself. Log and counters
// are separate state: switching off or clearing the log leaves the counts alone.
TEST(AccessLog, RecordsEveryAccessInOrderWithTheValueReadOrWritten) {
  VirtualBoard board;
  board.AddRootPort(0, 28, 5, 3, 4, {});
  MmioWrite32(0xFDAE0708, 0x00000100);
  (void)MmioRead16(0xE00F8002);
  IoWrite32(0xCF8, 0x8000E518);
  (void)IoRead8(0xCFE);
  MmioWrite8(0xE00F90E1, 0x01);
  (void)MmioRead16(0xE00F90D8); // hidden: reads all ones
  IoWrite8(0xCF9, 0x0E);

  // The order of the calls sets the values: latch 0x8000E518 with port 0xCFE selects register
  // 0x1A, the root port's subordinate bus 4, and the hide byte written to 0xE00F90E1 makes the
  // next read return 0xFFFF.
  const std::vector<Access> expected = {
      {HwMmioWrite, 32, 0xFDAE0708, 0x00000100},
      {HwMmioRead, 16, 0xE00F8002, 0xA145},
      {HwIoWrite, 32, 0xCF8, 0x8000E518},
      {HwIoRead, 8, 0xCFE, 0x04},
      {HwMmioWrite, 8, 0xE00F90E1, 0x01},
      {HwMmioRead, 16, 0xE00F90D8, 0xFFFF},
      {HwIoWrite, 8, 0xCF9, 0x0E},
  };
  EXPECT_EQ(board.Log(), expected);
  EXPECT_EQ(board.Count(HwMmioRead), 2u);
  EXPECT_EQ(board.Count(HwMmioWrite), 2u);
  EXPECT_EQ(board.Count(HwIoRead), 1u);
  EXPECT_EQ(board.Count(HwIoWrite), 2u);
  EXPECT_EQ(board.TotalAccesses(), 7u);
}

TEST(AccessLog, WrittenValuesAreCutToTheWidth) {
  VirtualBoard board;
  // Calling Access directly passes a value wider than the access: 0x1234 at width 8 is logged and
  // stored as 0x34.
  board.Access(HwMmioWrite, 8, 0xFDCA4100, 0x1234);
  board.Access(HwIoWrite, 16, 0x80, 0xABCDEF);
  EXPECT_EQ(board.Log()[0].Value, 0x34u);
  EXPECT_EQ(board.Log()[1].Value, 0xCDEFu);
  EXPECT_EQ(board.Peek32(0xFDCA4100), 0x34u);
}

TEST(AccessLog, SwitchedOffItRecordsNothingButTheCountersRun) {
  VirtualBoard board;
  board.EnableLog(false);
  MmioWrite32(0xFDCA4100, 1);
  (void)MmioRead16(0xE00F90D8);
  EXPECT_TRUE(board.Log().empty());
  EXPECT_EQ(board.TotalAccesses(), 2u);
  board.EnableLog(true);
  (void)MmioRead32(0xFDCA4100);
  ASSERT_EQ(board.Log().size(), 1u);
  board.ClearLog();
  EXPECT_TRUE(board.Log().empty());
  // The count is made of two accesses while logging was off and one after; ClearLog did not reset
  // it.
  EXPECT_EQ(board.TotalAccesses(), 3u);
}

// An access no silicon takes as one transaction is a test failure naming the access; it is
// logged and kept, and not decoded: a read returns all ones, a write changes nothing.
struct RejectCase {
  const char *name;
  HW_ACCESS_KIND kind;
  uint8_t width;
  uint64_t address;
  const char *reason;
};
void PrintTo(const RejectCase &c, std::ostream *os) {
  *os << c.name;
}

class RejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(RejectTest, IsATestFailureWithTheAccess) {
  const RejectCase &c = GetParam();
  VirtualBoard board;
  // Bus 3 has to exist, because the 0xE0300xxx cases address its device 0; capability id 3 gives
  // the byte at 0x100 a known value to check afterwards.
  board.AddRootPort(0, 28, 4, 3, 3, {{3}, {1, 2, 3, 4, 5, 6, 7, 8}});
  board.Poke32(0xFDCA4100, 0x11223344);
  const bool read = c.kind == HwMmioRead || c.kind == HwIoRead;
  uint32_t result = 0;
  // The gtest-spi macro intercepts the failure that Access reports and passes if there is exactly
  // one and its text contains the reason; the assignment to result still takes effect.
  EXPECT_NONFATAL_FAILURE(result = board.Access(c.kind, c.width, c.address, 0xA5A5A5A5), c.reason);
  // Width 32 is handled apart because shifting a 32-bit value by 32 is undefined; width 16 gives
  // 0xFFFF.
  const uint32_t ones = c.width == 32 ? 0xFFFFFFFF : (1u << c.width) - 1;
  const Access access{c.kind, c.width, c.address, read ? ones : 0xA5A5A5A5 & ones};
  EXPECT_EQ(result, read ? ones : 0u);
  EXPECT_EQ(board.Rejected(), std::vector<Access>{access});
  EXPECT_EQ(board.Log(), std::vector<Access>{access});
  EXPECT_EQ(board.Peek32(0xFDCA4100), 0x11223344u);
  EXPECT_EQ(board.ConfigPeek8(3, 0, 0, 0x100), 3u);
}

// 0xE0300FFF is misaligned as well, but the cases there expect the crossing message, so that check
// takes precedence over alignment.
INSTANTIATE_TEST_SUITE_P(
    Accesses, RejectTest,
    ::testing::Values(
        RejectCase{"UnalignedMmioRead32", HwMmioRead, 32, 0xE0300102,
                   "MMIO R32 0xE0300102 -> 0xFFFFFFFF: not aligned"},
        RejectCase{"UnalignedMmioRead16", HwMmioRead, 16, 0xE0300101,
                   "MMIO R16 0xE0300101 -> 0xFFFF: not aligned"},
        RejectCase{"UnalignedMmioWrite32", HwMmioWrite, 32, 0xFDCA4101,
                   "MMIO W32 0xFDCA4101 = 0xA5A5A5A5: not aligned"},
        RejectCase{"UnalignedIoWrite16", HwIoWrite, 16, 0xCF9,
                   "IO W16 0x0CF9 = 0xA5A5: not aligned"},
        RejectCase{"UnalignedIoRead32", HwIoRead, 32, 0xCFE, "IO R32 0x0CFE -> 0xFFFFFFFF: not"},
        RejectCase{"ReadIntoTheNextFunction", HwMmioRead, 32, 0xE0300FFF,
                   "MMIO R32 0xE0300FFF -> 0xFFFFFFFF: crosses a configuration-space function"},
        RejectCase{"WriteIntoTheNextFunction", HwMmioWrite, 16, 0xE0300FFF,
                   "MMIO W16 0xE0300FFF = 0xA5A5: crosses"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AccessLog, AlignedAccessesUpToTheFunctionEndAreTaken) {
  VirtualBoard board;
  board.AddRootPort(0, 28, 4, 3, 3, {});
  board.Access(HwMmioWrite, 32, 0xE0300FFC, 0x44332211);
  // Stored little endian, 0x44332211 leaves 0x33 at 0xFFE and 0x44 at 0xFFF, the function's last
  // byte.
  EXPECT_EQ(board.Access(HwMmioRead, 16, 0xE0300FFE, 0), 0x4433u);
  EXPECT_EQ(board.Access(HwMmioRead, 8, 0xE0300FFF, 0), 0x44u);
  EXPECT_TRUE(board.Rejected().empty());
}

TEST(AccessLog, Describe) {
  // Digits follow the access: eight for these MMIO addresses, four for a port, and width / 4 for
  // the value.
  EXPECT_EQ(sim::Describe({HwMmioWrite, 32, 0xFDAE0708, 0x100}),
            "MMIO W32 0xFDAE0708 = 0x00000100");
  EXPECT_EQ(sim::Describe({HwMmioRead, 16, 0xE00F90D8, 0x1300}), "MMIO R16 0xE00F90D8 -> 0x1300");
  EXPECT_EQ(sim::Describe({HwIoWrite, 8, 0xCF9, 0x0E}), "IO W8 0x0CF9 = 0x0E");
  EXPECT_EQ(sim::Describe({HwIoRead, 8, 0xCFE, 0x04}), "IO R8 0x0CFE -> 0x04");
}

TEST(Attachment, TheNewestBoardServesAndTheOldOneComesBack) {
  EXPECT_EQ(MmioRead16(0xE00F8002), 0xFFFFu) << "empty bus without a board";
  {
    VirtualBoard outer;
    outer.SetLpcDeviceId(0x9D43);
    {
      VirtualBoard inner;
      EXPECT_EQ(MmioRead16(0xE00F8002), 0xA145u);
      // The inner board's accesses are not passed on to the one underneath, so the outer count
      // stays 0.
      EXPECT_EQ(outer.TotalAccesses(), 0u);
    }
    EXPECT_EQ(MmioRead16(0xE00F8002), 0x9D43u);
  }
  EXPECT_EQ(MmioRead32(0xFDAE0708), 0xFFFFFFFFu);
}

} // namespace
