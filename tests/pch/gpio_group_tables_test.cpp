// The two GPIO group tables, cell by cell, and the operations that choose between them.
#include <sstream>

#include "pch_test_support.h"

namespace pchtest {
namespace {

// The tables as the hardware documentation lists them: hexadecimal offsets, "-" for a
// register the group does not have, the pad count in decimal.
constexpr const char *kLpRows = R"(
AF 20 D0 100 120 140 160 180 1A0 1C0 1E0 A0 A4 400 24
AF 30 D4 104 124 144 164 184 1A4 1C4 1E4 A8 AC 4C0 24
AE 20 D0 100 120 140 160 180 1A0 1C0 1E0 A0 A4 400 24
AE 30 D4 104 124 144 164 184 1A4 1C4 1E4 A8 AC 4C0 24
AE 40 D8 108 128 148 168 188 1A8 1C8 1E8 B0 B4 580 24
AC 20 D0 100 120 140 160 - - - - A0 A4 400 24
AC 30 D4 104 124 144 164 - - - - A8 AC 4C0 8
AD 20 D0 100 120 140 160 - - - - A0 A4 400 12
)";

constexpr const char *kHRows = R"(
AF 20 D0 100 120 140 160 180 1A0 1C0 1E0 90 94 400 24
AF 2C D4 104 124 144 164 184 1A4 1C4 1E4 98 9C 4C0 24
AE 20 D0 100 120 140 160 180 1A0 1C0 1E0 90 94 400 24
AE 2C D4 104 124 144 164 184 1A4 1C4 1E4 98 9C 4C0 24
AE 38 D8 108 128 148 168 188 1A8 1C8 1E8 A0 A4 580 13
AE 40 DC 10C 12C 14C 16C 18C 1AC 1CC 1EC A8 AC 5E8 24
AE 4C E0 110 130 150 170 190 1B0 1D0 1F0 B0 B4 6A8 24
AE 58 E4 114 134 154 174 194 1B4 1D4 1F4 B8 BC 768 24
AC 20 D0 100 120 140 160 180 1A0 1C0 1E0 90 94 400 11
AD 20 D0 100 120 140 160 - - - - 90 94 400 12
)";

std::vector<std::vector<uint32_t>> ParseRows(const char *text) {
  std::vector<std::vector<uint32_t>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream cells(line);
    std::vector<uint32_t> row;
    std::string cell;
    while (cells >> cell) {
      bool last = row.size() == 14;
      row.push_back(cell == "-" ? 0xFFFFFFFFu
                                : (uint32_t)std::stoul(cell, nullptr, last ? 10 : 16));
    }
    if (!row.empty()) {
      rows.push_back(row);
    }
  }
  return rows;
}

void ExpectTableEquals(const GPIO_GROUP_DESCRIPTOR *table, size_t count, const char *text) {
  auto rows = ParseRows(text);
  ASSERT_EQ(count, rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    ASSERT_EQ(rows[r].size(), 15u);
    const UINT32 *cells = reinterpret_cast<const UINT32 *>(&table[r]);
    for (size_t c = 0; c < 15; ++c) {
      EXPECT_EQ(cells[c], rows[r][c]) << "row " << r << " column " << c;
    }
  }
}

TEST(GpioGroupTables, LpTableCellByCell) {
  ExpectTableEquals(mGpioGroupTableLp, std::size(mGpioGroupTableLp), kLpRows);
}

TEST(GpioGroupTables, HTableCellByCell) {
  ExpectTableEquals(mGpioGroupTableH, std::size(mGpioGroupTableH), kHRows);
}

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
