// The virtual board's access log and counters, and its attachment to the host backend.
#include <gtest/gtest.h>

#include <vector>

#include "hw_access.h"
#include "virtual_board.h"

namespace {

using sim::Access;
using sim::VirtualBoard;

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
  EXPECT_EQ(board.TotalAccesses(), 3u);
}

TEST(AccessLog, Describe) {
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
      EXPECT_EQ(outer.TotalAccesses(), 0u);
    }
    EXPECT_EQ(MmioRead16(0xE00F8002), 0x9D43u);
  }
  EXPECT_EQ(MmioRead32(0xFDAE0708), 0xFFFFFFFFu);
}

} // namespace
