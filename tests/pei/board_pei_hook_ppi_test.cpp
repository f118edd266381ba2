// BOARD_PEI_HOOK_PPI: the fixed table layout other PEI modules index into, and the answers of
// its two routines.
#include <cstring>

#include "pei_test_support.h"

namespace peitest {
namespace {

TEST(BoardPeiHookPpi, TableHoldsTenCodePointersAtFixedPositions) {
  // Guarantees that the memcpy below fills all ten entries and reads nothing past the table.
  static_assert(sizeof(BOARD_PEI_HOOK_PPI) == 10 * sizeof(void *));
#if defined(__i386__)
  static_assert(sizeof(BOARD_PEI_HOOK_PPI) == 40);
#endif
  uintptr_t entries[10];
  // Copies the table as raw words, so each pointer is checked by its position and not by its field
  // name.
  std::memcpy(entries, &BoardPeiHookTable, sizeof entries);
  const auto returnFalse = reinterpret_cast<uintptr_t>(&BoardPeiHookReturnFalse);
  const auto getBytes = reinterpret_cast<uintptr_t>(&BoardPeiHookGetBytes);
  const uintptr_t expected[10] = {returnFalse, 0, 0, getBytes, returnFalse, 0, 0, 0, 0, 0};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(entries[i], expected[i]) << "entry " << i;
  }
  // A null routine address would equal the empty slots and let the loop above pass, so both are
  // checked separately.
  EXPECT_NE(returnFalse, 0u);
  EXPECT_NE(getBytes, 0u);
}

TEST(BoardPeiHookPpi, ReturnFalseAnswersFalse) {
  EXPECT_EQ(BoardPeiHookTable.Entry0(), FALSE);
  EXPECT_EQ(BoardPeiHookTable.Entry4(), FALSE);
}

TEST(BoardPeiHookPpi, GetBytesFillsFourBytesAndTheFlagOnEveryCall) {
  // The first two arguments are not looked at: their bytes stay as they were.
  UINT8 first[4] = {0xA1, 0xA2, 0xA3, 0xA4};
  UINT8 second[4] = {0xB1, 0xB2, 0xB3, 0xB4};
  // The second round starts from freshly filled buffers, which shows that the answer does not
  // depend on an earlier call.
  for (int call = 0; call < 2; ++call) {
    // Twice the size the routine fills: the upper four bytes must still hold 0xCC, which exposes a
    // write past the fourth.
    UINT8 bytes[8];
    std::memset(bytes, 0xCC, sizeof bytes);
    UINT8 flag = 0xCC;
    EXPECT_EQ(BoardPeiHookTable.Entry3(first, second, bytes, &flag), EFI_SUCCESS);
    const UINT8 expected[8] = {0x94, 0x08, 0x01, 0x01, 0xCC, 0xCC, 0xCC, 0xCC};
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0) << "call " << call;
    EXPECT_EQ(flag, 1u);
  }
  const UINT8 firstBefore[4] = {0xA1, 0xA2, 0xA3, 0xA4};
  const UINT8 secondBefore[4] = {0xB1, 0xB2, 0xB3, 0xB4};
  EXPECT_EQ(std::memcmp(first, firstBefore, 4), 0);
  EXPECT_EQ(std::memcmp(second, secondBefore, 4), 0);
}

} // namespace
} // namespace peitest
