// Pad addressing, the checks of the pad operations in their order, and the DW0 / output
// state accesses.
#include "pch_test_support.h"

namespace pchtest {
namespace {

// The two trace strings pin the register addresses and the shift pins the place inside the
// ownership word. Each pad has a 4-bit ownership slot, eight slots to a 32-bit word, and DW0
// registers of neighbouring pads lie 8 bytes apart. Pad 12 of group 6 is therefore in the group's
// second word at shift (12 % 8) * 4 = 16, while pad 16 opens the third word at shift 0 and has its
// DW0 at 0x708 + 4 * 8 = 0x728.
struct AddressCase {
  PAD_ID Pad;
  const char *OwnershipRead;
  uint32_t OwnershipShift;
  const char *Dw0Read;
};

class PadAddressTest : public PchTest, public ::testing::WithParamInterface<AddressCase> {};

// The caches are warmed first because an uncached series lookup would add a read of the LPC device
// id to the trace. What remains is the ownership read, which has to come before the DW0 access it
// guards.
TEST_P(PadAddressTest, Dw0AccessReadsOwnershipThenDw0) {
  const auto &c = GetParam();
  WarmCachesAndClearLog();
  UINT32 value = 0;
  ASSERT_EQ(GpioAccessPadDw0(c.Pad, 0xFFFFFFFF, FALSE, &value), EFI_SUCCESS);
  EXPECT_EQ(Trace(), (std::vector<std::string>{c.OwnershipRead, c.Dw0Read}));
}

TEST_P(PadAddressTest, OwnershipComesFromThePadsTwoBitsOfItsSlot) {
  const auto &c = GetParam();
  // Owner 0 comes last, so the return from a non-zero owner to zero is covered too.
  for (UINT32 owner : {1u, 2u, 3u, 0u}) {
    board.SetPadOwnership(c.Pad, (uint8_t)owner);
    WarmCachesAndClearLog();
    UINT32 read = 0xAA;
    ASSERT_EQ(GpioReadPadOwnership(c.Pad, &read), EFI_SUCCESS);
    EXPECT_EQ(read, owner);
    EXPECT_EQ(Trace(), std::vector<std::string>{c.OwnershipRead});
    // The other 2 bits of the pad's 4-bit slot do not belong to the ownership value.
    uint64_t word = sim::VirtualBoard::PadRegs(c.Pad).Ownership;
    EXPECT_EQ(sim::VirtualBoard::PadRegs(c.Pad).OwnershipShift, c.OwnershipShift);
    // At shift 16 this sets bits 18 and 19 (0xC0000), and the result must still be the owner held
    // in bits 16 and 17. The bits are cleared again at the end of the round so that the next owner
    // starts from a clean slot.
    board.Poke32(word, board.Peek32(word) | (0xCu << c.OwnershipShift));
    ASSERT_EQ(GpioReadPadOwnership(c.Pad, &read), EFI_SUCCESS);
    EXPECT_EQ(read, owner);
    board.Poke32(word, board.Peek32(word) & ~(0xCu << c.OwnershipShift));
  }
}

INSTANTIATE_TEST_SUITE_P(
    HSeries, PadAddressTest,
    ::testing::Values(AddressCase{0x0106000C, "R32 FDAE0050", 16, "R32 FDAE0708"},
                      AddressCase{0x01060010, "R32 FDAE0054", 0, "R32 FDAE0728"},
                      AddressCase{0x01070014, "R32 FDAE0060", 16, "R32 FDAE0808"},
                      AddressCase{0x01010000, "R32 FDAF002C", 0, "R32 FDAF04C0"},
                      AddressCase{0x01020015, "R32 FDAE0028", 20, "R32 FDAE04A8"}));

// Statuses of the three pad operations, one row per situation; checks run in the order
// chipset id, table, group index, pad number, ownership.
struct CheckCase {
  const char *Name;
  uint16_t DeviceId;
  PAD_ID Pad;
  uint8_t Owner;
  EFI_STATUS Dw0;       // GpioAccessPadDw0 and GpioAccessTxState
  EFI_STATUS Ownership; // GpioReadPadOwnership (no chipset-id check)
};

class PadCheckTest : public PchTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(PadCheckTest, StatusesAndNothingTouchedOnRefusal) {
  const auto &c = GetParam();
  // The id has to be in place before the first lookup: once a definite series is cached, a later
  // change of the device id goes unnoticed.
  board.SetLpcDeviceId(c.DeviceId);
  if (c.Owner != 0) {
    board.SetPadOwnership(c.Pad, c.Owner);
  }
  // Read and write of both operations share one expected status. The log is cleared and the value
  // refilled for each operation, so a leftover from one cannot hide a fault in the next.
  for (int op = 0; op < 4; ++op) {
    board.ClearLog();
    UINT32 value = 0x5A5A5A5A;
    EFI_STATUS status;
    switch (op) {
    case 0:
      status = GpioAccessPadDw0(c.Pad, 0xFFFFFFFF, FALSE, &value);
      break;
    case 1:
      status = GpioAccessPadDw0(c.Pad, 0xFFFFFFFF, TRUE, &value);
      break;
    case 2:
      status = GpioAccessTxState(c.Pad, FALSE, &value);
      break;
    default:
      status = GpioAccessTxState(c.Pad, TRUE, &value);
      break;
    }
    EXPECT_EQ(status, c.Dw0) << "operation " << op;
    // A refusal must leave the caller's variable at its fill pattern and write no register; reads
    // are allowed, since the checks themselves need them.
    if (EFI_ERROR(status)) {
      EXPECT_EQ(value, 0x5A5A5A5Au) << "operation " << op;
      EXPECT_TRUE(Writes().empty()) << "operation " << op;
    }
  }
  UINT32 owner = 0x77;
  EXPECT_EQ(GpioReadPadOwnership(c.Pad, &owner), c.Ownership);
  if (EFI_ERROR(c.Ownership)) {
    EXPECT_EQ(owner, 0x77u);
  }
}

// Rows whose two statuses differ show the check order. 0x020A0000 on H fails the chipset id first,
// giving EFI_UNSUPPORTED, while the ownership read skips that check and stops at the group index.
// 0x0106000C on LP is unsupported for DW0, but the ownership read finds pad 12 outside LP group 6,
// whose last accepted pad is 7.
INSTANTIATE_TEST_SUITE_P(
    Statuses, PadCheckTest,
    ::testing::Values(
        CheckCase{"HPadOnH", kH, 0x0106000C, 0, EFI_SUCCESS, EFI_SUCCESS},
        CheckCase{"LpPadOnH", kH, 0x0206000C, 0, EFI_UNSUPPORTED, EFI_SUCCESS},
        CheckCase{"LpPadBadGroupOnH", kH, 0x020A0000, 0, EFI_UNSUPPORTED, EFI_INVALID_PARAMETER},
        CheckCase{"PadBeyondGroup4", kH, 0x0104000D, 0, EFI_INVALID_PARAMETER,
                  EFI_INVALID_PARAMETER},
        CheckCase{"GroupIndex10", kH, 0x010A0000, 0, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
        CheckCase{"OwnedByAgent1", kH, 0x0106000C, 1, EFI_UNSUPPORTED, EFI_SUCCESS},
        CheckCase{"OwnedByAgent2", kH, 0x0106000C, 2, EFI_UNSUPPORTED, EFI_SUCCESS},
        CheckCase{"OwnedByAgent3", kH, 0x0106000C, 3, EFI_UNSUPPORTED, EFI_SUCCESS},
        CheckCase{"UnknownPch", kNeither, 0x0106000C, 0, EFI_UNSUPPORTED, EFI_INVALID_PARAMETER},
        CheckCase{"HPadOnLp", kLp, 0x01010000, 0, EFI_UNSUPPORTED, EFI_SUCCESS},
        CheckCase{"StrapPadOnLp", kLp, 0x0106000C, 0, EFI_UNSUPPORTED, EFI_INVALID_PARAMETER},
        CheckCase{"LpPadOnLp", kLp, 0x02060007, 0, EFI_SUCCESS, EFI_SUCCESS},
        CheckCase{"LpPadBeyondGroup6", kLp, 0x02060008, 0, EFI_INVALID_PARAMETER,
                  EFI_INVALID_PARAMETER}),
    [](const auto &info) { return std::string(info.param.Name); });

// The chipset id is checked before the pad number, so even 0x0106000C, which has no counterpart in
// LP group 6, gives EFI_UNSUPPORTED and not EFI_INVALID_PARAMETER.
TEST_F(PchTest, BoardPadsAreRefusedOnAnLpPch) {
  board.SetLpcDeviceId(kLp);
  for (PAD_ID pad : {0x0106000Cu, 0x0106000Du, 0x0106000Eu, 0x0106000Fu, 0x01060010u, 0x01070014u,
                     0x01010000u, 0x01020015u}) {
    UINT32 value = 0;
    EXPECT_EQ(GpioAccessPadDw0(pad, 2, FALSE, &value), EFI_UNSUPPORTED);
    EXPECT_EQ(GpioAccessTxState(pad, FALSE, &value), EFI_UNSUPPORTED);
  }
}

TEST_F(PchTest, MaskedReadKeepsTheBitsInPlace) {
  constexpr PAD_ID pad = 0x0106000C;
  board.SetPadDw0(pad, 0xFFFFFFFF);
  for (bool high : {true, false}) {
    board.SetPadInput(pad, high);
    UINT32 value = 0xFFFFFFFF;
    // Mask 2 selects bit 1, the input state. A high input reads as 2, not 1, because the result is
    // masked but not shifted down; the all-ones start value shows that the other bits are replaced
    // by zeros.
    ASSERT_EQ(GpioAccessPadDw0(pad, 2, FALSE, &value), EFI_SUCCESS);
    EXPECT_EQ(value, high ? 2u : 0u);
  }
}

// The stored word is (before & ~mask) | (value & mask). For the first row that is 0x44000200 |
// (0xFFFFFFFE & 1) = 0x44000200, and in the last row only the 0x00FF0000 part of 0xFFFF0000 gets
// through.
TEST_F(PchTest, MaskedWriteChangesOnlyTheMaskedBitsWithOneReadAndOneStore) {
  constexpr PAD_ID pad = 0x01070014;
  struct {
    uint32_t Before, Value, Mask, After;
  } cases[] = {
      {0x44000201, 0xFFFFFFFE, 1, 0x44000200},
      {0x44000200, 0x00000001, 1, 0x44000201},
      {0x44000200, 0xFFFFFFFF, 1, 0x44000201},
      {0x00000000, 0xFFFF0000, 0x00FF0000, 0x00FF0000},
  };
  for (const auto &c : cases) {
    board.SetPadDw0(pad, c.Before);
    WarmCachesAndClearLog();
    UINT32 value = c.Value;
    ASSERT_EQ(GpioAccessPadDw0(pad, c.Mask, TRUE, &value), EFI_SUCCESS);
    EXPECT_EQ(board.PadDw0(pad), c.After);
    const std::string write = "W32 FDAE0808=" + host_text::HexDigits(c.After, 8);
    EXPECT_EQ(Trace(), (std::vector<std::string>{"R32 FDAE0060", "R32 FDAE0808", write}));
    EXPECT_EQ(value, c.Value); // the caller's value is not changed by a write
  }
}

// Unlike a masked DW0 read, this read reports just the output level: DW0 0x84000201 gives 1, with
// nothing of the upper bits or of the old 0xDEADBEEF left.
TEST_F(PchTest, OutputStateReadStoresTheWholeValueAndWriteChangesBitZeroOnly) {
  constexpr PAD_ID pad = 0x01020015;
  board.SetPadDw0(pad, 0x84000201);
  UINT32 value = 0xDEADBEEF;
  ASSERT_EQ(GpioAccessTxState(pad, FALSE, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 1u);

  value = 0xFFFFFFFE;
  ASSERT_EQ(GpioAccessTxState(pad, TRUE, &value), EFI_SUCCESS);
  EXPECT_EQ(board.PadDw0(pad), 0x84000200u);
  ASSERT_EQ(GpioAccessTxState(pad, FALSE, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0u);

  // Bit 1 of the 3 must be dropped. Only bit 0 reaches DW0, taking it from 0x84000200 to
  // 0x84000201 with one read and one store.
  value = 3;
  WarmCachesAndClearLog();
  ASSERT_EQ(GpioAccessTxState(pad, TRUE, &value), EFI_SUCCESS);
  EXPECT_EQ(board.PadDw0(pad), 0x84000201u);
  EXPECT_EQ(Trace(),
            (std::vector<std::string>{"R32 FDAE0028", "R32 FDAE04A8", "W32 FDAE04A8=84000201"}));
}

} // namespace
} // namespace pchtest
