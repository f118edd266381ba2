// The two GPIO group tables against the virtual board's register layout, and the operations
// that choose between them.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "gpio_registers.h"
#include "pch_test_support.h"

namespace pchtest {
namespace {

// The library's tables against the virtual board's own register layout, which is written apart
// from them: for every group, the registers the library addresses for its first and last pad
// are the registers the board gives those pads, the pad after the last and the group after the
// last are none of the board's, and the interrupt registers the board does not model sit in
// the bank that the board's GPE-enable register belongs to.
struct TableCase {
  const char *Name;
  uint32_t Chipset; // bits 24..31 of the pads of this series
  const GPIO_GROUP_DESCRIPTOR *Table;
  size_t Count;
  std::vector<uint32_t> GroupsWithoutSmiNmi; // groups whose SMI and NMI registers are absent
};
void PrintTo(const TableCase &c, std::ostream *os) {
  *os << c.Name;
}

class GroupTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(GroupTableTest, AddressesTheBoardsRegistersOfEveryGroup) {
  const TableCase &c = GetParam();
  for (uint32_t g = 0; g < c.Count; ++g) {
    const GPIO_GROUP_DESCRIPTOR &row = c.Table[g];
    SCOPED_TRACE("group " + std::to_string(g));
    auto at = [&](UINT32 offset) { return (uint64_t)GpioRegisterAddress(&row, offset); };
    ASSERT_GT(row.PadTotal, 0u);
    for (uint32_t n : {0u, row.PadTotal - 1}) {
      const uint32_t pad = c.Chipset << 24 | g << 16 | n;
      SCOPED_TRACE("pad " + std::to_string(n));
      sim::PadRegisters regs;
      try {
        regs = sim::VirtualBoard::PadRegs(pad);
      } catch (const std::out_of_range &) {
        ADD_FAILURE() << "the board has no such pad";
        continue;
      }
      EXPECT_EQ((uint64_t)GpioPadDw0Address(&row, n), regs.Dw0);
      EXPECT_EQ((uint64_t)GpioPadDw1Address(&row, n), regs.Dw1);
      EXPECT_EQ(at(row.OwnershipReg + 4 * (n / 8)), regs.Ownership);
      EXPECT_EQ(at(row.SoftwareOwnerReg), regs.HostSwOwnership);
      EXPECT_EQ(at(row.GpeEnableReg), regs.GpeEnable);
      EXPECT_EQ(at(row.CfgLockReg + 4 * (n / 32)), regs.CfgLock);
      EXPECT_EQ(at(row.TxLockReg + 4 * (n / 32)), regs.TxLock);
    }
    EXPECT_THROW(sim::VirtualBoard::PadRegs(c.Chipset << 24 | g << 16 | row.PadTotal),
                 std::out_of_range);

    // The interrupt bank: status and enable words of each kind, one word per group, the kinds
    // 0x20 apart in the order IRQ, GPE, SMI, NMI.
    EXPECT_EQ(row.IrqStatusReg, row.GpeEnableReg - 0x60);
    EXPECT_EQ(row.IrqEnableReg, row.GpeEnableReg - 0x40);
    EXPECT_EQ(row.GpeStatusReg, row.GpeEnableReg - 0x20);
    const bool noSmiNmi = std::count(c.GroupsWithoutSmiNmi.begin(), c.GroupsWithoutSmiNmi.end(), g);
    EXPECT_EQ(row.SmiStatusReg, noSmiNmi ? GpioNoRegister : row.GpeEnableReg + 0x20);
    EXPECT_EQ(row.SmiEnableReg, noSmiNmi ? GpioNoRegister : row.GpeEnableReg + 0x40);
    EXPECT_EQ(row.NmiStatusReg, noSmiNmi ? GpioNoRegister : row.GpeEnableReg + 0x60);
    EXPECT_EQ(row.NmiEnableReg, noSmiNmi ? GpioNoRegister : row.GpeEnableReg + 0x80);
  }
  EXPECT_THROW(sim::VirtualBoard::PadRegs(c.Chipset << 24 | (uint32_t)c.Count << 16),
               std::out_of_range);
}

INSTANTIATE_TEST_SUITE_P(
    Series, GroupTableTest,
    ::testing::Values(TableCase{"H", 0x01, mGpioGroupTableH, std::size(mGpioGroupTableH), {9}},
                      TableCase{
                          "LP", 0x02, mGpioGroupTableLp, std::size(mGpioGroupTableLp), {5, 6, 7}}),
    [](const auto &info) { return std::string(info.param.Name); });

struct SeriesCase {
  const char *Name;
  uint16_t DeviceId;
  const GPIO_GROUP_DESCRIPTOR *Table;
  UINTN Count;
  uint32_t FirstGroup, LastGroup;
  bool HPad, LpPad;
};

class SeriesTest : public PchTest, public ::testing::WithParamInterface<SeriesCase> {};

TEST_P(SeriesTest, TableRangeAndPadOwnershipOfChipset) {
  const auto &c = GetParam();
  board.SetLpcDeviceId(c.DeviceId);
  UINTN count = 99;
  EXPECT_EQ(GpioGroupTable(&count), c.Table);
  EXPECT_EQ(count, c.Count);
  EXPECT_EQ(GpioFirstGroupId(), c.FirstGroup);
  EXPECT_EQ(GpioLastGroupId(), c.LastGroup);
  // Only the chipset id (bits 24..31) is examined.
  EXPECT_EQ(GpioIsPadOfThisPch(0x01000000), c.HPad);
  EXPECT_EQ(GpioIsPadOfThisPch(0x01FFFFFF), c.HPad);
  EXPECT_EQ(GpioIsPadOfThisPch(0x02000000), c.LpPad);
  EXPECT_EQ(GpioIsPadOfThisPch(0x02AB1234), c.LpPad);
  EXPECT_FALSE(GpioIsPadOfThisPch(0x03000000));
  EXPECT_FALSE(GpioIsPadOfThisPch(0x00000000));
}

INSTANTIATE_TEST_SUITE_P(
    Series, SeriesTest,
    ::testing::Values(SeriesCase{"H", kH, mGpioGroupTableH, 10, 0x100, 0x109, true, false},
                      SeriesCase{"LP", kLp, mGpioGroupTableLp, 8, 0x200, 0x207, false, true},
                      // An undetermined series gets no table and the H group range.
                      SeriesCase{"Neither", kNeither, nullptr, 0, 0x100, 0x109, false, false}),
    [](const auto &info) { return std::string(info.param.Name); });

} // namespace
} // namespace pchtest
