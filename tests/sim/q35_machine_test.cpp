// The q35 machine's decoding in front of the virtual board: unassigned windows read 0, the
// legacy configuration mechanism answers all ones for a function the machine does not have and
// names the accesses to its own functions, whose registers are not modelled; the reset port
// stays the board's.
#include <gtest/gtest.h>

#include <cstdint>

#include "hw_access.h"
#include "q35_machine.h"
#include "virtual_board.h"

namespace {

class Q35 : public testing::Test {
protected:
  Q35() {
    board.SetMachineDecoder(
        [this](HW_ACCESS_KIND kind, uint8_t width, uint64_t address, uint32_t value) {
          return machine.Access(kind, width, address, value);
        });
  }
  sim::Q35Machine machine;
  sim::VirtualBoard board; // an H-series PCH of its own, hidden behind the machine
};

TEST_F(Q35, UnassignedWindowsReadZeroAndDropWrites) {
  EXPECT_EQ(MmioRead16(0xE00F8002), 0u); // the board's own LPC bridge would answer 0xA145
  MmioWrite32(0xFDCA4100, 0xFD85AD01);
  EXPECT_EQ(MmioRead32(0xFDCA4100), 0u);
  EXPECT_EQ(MmioRead8(0xEFFFFFFF), 0u);
  EXPECT_EQ(board.Peek32(0xFDCA4100), 0u); // the write went nowhere
}

TEST_F(Q35, LegacyConfigurationPorts) {
  IoWrite32(0xCF8, 0x8000E518); // 0:28.5, register 0x18
  EXPECT_EQ(board.Access(HwIoRead, 32, 0xCF8, 0), 0x8000E518u);
  EXPECT_EQ(IoRead8(0xCFE), 0xFFu);
  EXPECT_TRUE(machine.Unmodelled().empty());
  for (uint32_t latch : {0x80000000u, 0x8000F800u, 0x8000FA00u, 0x8000FB00u}) {
    IoWrite32(0xCF8, latch);
    EXPECT_EQ(board.Access(HwIoRead, 16, 0xCFC, 0), 0xFFFFu);
  }
  ASSERT_EQ(machine.Unmodelled().size(), 4u);
  EXPECT_EQ(machine.Unmodelled()[0], "IO R16 0x0CFC: 0:0.0 register 0x00");
  EXPECT_EQ(machine.Unmodelled()[1], "IO R16 0x0CFC: 0:31.0 register 0x00");
  IoWrite32(0xCF8, 0x0000F800); // enable bit clear
  EXPECT_EQ(board.Access(HwIoRead, 32, 0xCFC, 0), 0xFFFFFFFFu);
  EXPECT_EQ(machine.Unmodelled().size(), 4u);
}

TEST_F(Q35, ResetPortIsTheBoards) {
  IoWrite8(0xCF9, 0x0E);
  EXPECT_EQ(board.ResetCount(), 1u);
}

} // namespace
