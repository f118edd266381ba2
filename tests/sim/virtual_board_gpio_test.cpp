// The GPIO communities of the virtual board: the register map it uses as an independent
// oracle, and the silicon rules that the PCH library's tests rely on (wired input state,
// read-only ownership, lock registers closed to MMIO, locked pads).
#include <gtest/gtest.h>

#include <stdexcept>

#include "hw_access.h"
#include "virtual_board.h"

namespace {

using sim::PadRegisters;
using sim::VirtualBoard;

// Checks the virtual board's GPIO model in two layers. PadRegs is compared with addresses written
// out in full, since later tests take register addresses from it or spell out the same ones. The
// other tests change state from one side, through the board's setters or the host's Mmio calls,
// and look at it from the other, which shows what the model drops or masks. The register layout
// follows the LPC device id, so that id has to be set before the access under test.
struct PadMapCase {
  uint32_t Pad;
  uint64_t Dw0, Ownership;
  uint32_t Shift;
  uint64_t HostSw, Gpe, CfgLock, TxLock;
  uint32_t Bit;
};

class PadMap : public testing::TestWithParam<PadMapCase> {};

// A pad id holds the series in the top byte, the group in the next and the pad number in the low
// half. Dw0 advances 8 bytes per pad, and ownership takes 4 bits, eight pads to a word: pad
// 0x0106000C is number 12, so its ownership sits in the group's second word at shift (12 % 8) * 4
// = 16, and its one-bit registers use bit 12.
TEST_P(PadMap, AddressesFollowTheGroupTables) {
  const PadMapCase &c = GetParam();
  const PadRegisters r = VirtualBoard::PadRegs(c.Pad);
  EXPECT_EQ(r.Dw0, c.Dw0);
  EXPECT_EQ(r.Dw1, c.Dw0 + 4);
  EXPECT_EQ(r.Ownership, c.Ownership);
  EXPECT_EQ(r.OwnershipShift, c.Shift);
  EXPECT_EQ(r.HostSwOwnership, c.HostSw);
  EXPECT_EQ(r.GpeEnable, c.Gpe);
  EXPECT_EQ(r.CfgLock, c.CfgLock);
  EXPECT_EQ(r.TxLock, c.TxLock);
  EXPECT_EQ(r.Bit, c.Bit);
}

INSTANTIATE_TEST_SUITE_P(BothSeries, PadMap,
                         testing::Values(
                             // H series: the pads the board modules use
                             PadMapCase{0x0106000C, 0xFDAE0708, 0xFDAE0050, 16, 0xFDAE00E0,
                                        0xFDAE0170, 0xFDAE00B0, 0xFDAE00B4, 12},
                             PadMapCase{0x01060010, 0xFDAE0728, 0xFDAE0054, 0, 0xFDAE00E0,
                                        0xFDAE0170, 0xFDAE00B0, 0xFDAE00B4, 16},
                             PadMapCase{0x01070014, 0xFDAE0808, 0xFDAE0060, 16, 0xFDAE00E4,
                                        0xFDAE0174, 0xFDAE00B8, 0xFDAE00BC, 20},
                             PadMapCase{0x01010000, 0xFDAF04C0, 0xFDAF002C, 0, 0xFDAF00D4,
                                        0xFDAF0164, 0xFDAF0098, 0xFDAF009C, 0},
                             PadMapCase{0x01020015, 0xFDAE04A8, 0xFDAE0028, 20, 0xFDAE00D0,
                                        0xFDAE0160, 0xFDAE0090, 0xFDAE0094, 21},
                             // H series: the last pad of the short groups
                             PadMapCase{0x0104000C, 0xFDAE05E0, 0xFDAE003C, 16, 0xFDAE00D8,
                                        0xFDAE0168, 0xFDAE00A0, 0xFDAE00A4, 12},
                             PadMapCase{0x0109000B, 0xFDAD0458, 0xFDAD0024, 12, 0xFDAD00D0,
                                        0xFDAD0160, 0xFDAD0090, 0xFDAD0094, 11},
                             // LP series
                             PadMapCase{0x02010003, 0xFDAF04D8, 0xFDAF0030, 12, 0xFDAF00D4,
                                        0xFDAF0164, 0xFDAF00A8, 0xFDAF00AC, 3},
                             PadMapCase{0x02040017, 0xFDAE0638, 0xFDAE0048, 28, 0xFDAE00D8,
                                        0xFDAE0168, 0xFDAE00B0, 0xFDAE00B4, 23},
                             PadMapCase{0x02060007, 0xFDAC04F8, 0xFDAC0030, 28, 0xFDAC00D4,
                                        0xFDAC0164, 0xFDAC00A8, 0xFDAC00AC, 7}));

TEST(PadMapLimits, PadsOutsideTheTablesAreRefused) {
  // 0x0104000D and 0x02060008 lie one past the last pad of their groups; the others name a group
  // or series without a table. An address computed for them anyway would point at a register that
  // is not theirs.
  for (uint32_t pad :
       {0x0104000Du, 0x010A0000u, 0x02060008u, 0x02080000u, 0x03000000u, 0x00000000u}) {
    EXPECT_THROW(VirtualBoard::PadRegs(pad), std::out_of_range) << std::hex << pad;
  }
}

class Gpio : public testing::Test {
protected:
  // Constructing the board attaches it, so the bare MmioRead and MmioWrite calls in the tests
  // reach this instance.
  VirtualBoard board;
};

constexpr uint32_t kPad = 0x0106000C; // H series, group 6, pad 12
// Shares kPad's ownership word and its lock, host ownership and GPE registers, so a rule applied
// to the whole word instead of one pad shows up here.
constexpr uint32_t kNeighbour = 0x0106000D;

TEST_F(Gpio, InputStateIsTheWiringWhateverIsWritten) {
  const uint64_t dw0 = VirtualBoard::PadRegs(kPad).Dw0;
  for (bool high : {true, false}) {
    board.SetPadInput(kPad, high);
    const uint32_t wired = high ? 2 : 0;
    // Bit 1 is the input state. Writing 0x40000102 with the pad wired low reads back 0x40000100;
    // writing 0 with it wired high reads back 2.
    for (uint32_t written : {0x00000000u, 0xFFFFFFFFu, 0x40000102u, 0x40000100u}) {
      MmioWrite32(dw0, written);
      EXPECT_EQ(MmioRead32(dw0), (written & ~2u) | wired) << std::hex << written;
    }
    MmioWrite8(dw0, 0xFF); // a narrower store leaves the input state alone as well
    EXPECT_EQ(MmioRead8(dw0), 0xFD | wired);
    EXPECT_EQ(board.PadDw0(kPad) & 2, wired);
  }
}

TEST_F(Gpio, InputFollowsTheWiringLaterOn) {
  board.SetPadDw0(kPad, 0x44000100);
  board.SetPadInput(kPad, true);
  EXPECT_EQ(MmioRead32(0xFDAE0708), 0x44000102u);
  board.SetPadInput(kPad, false);
  EXPECT_EQ(MmioRead32(0xFDAE0708), 0x44000100u);
}

TEST_F(Gpio, StrapsWireTypeAndRevisionBits) {
  board.SetStraps(5, 2); // type 0b101, revision 0b10
  // Pads 12 to 14 carry the type and pads 15 and 16 the revision, low bit first: revision 0b10
  // leaves pad 15 low and pulls pad 16 high.
  const uint32_t expected[] = {2, 0, 2, 0, 2};
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(MmioRead32(VirtualBoard::PadRegs(0x0106000C + i).Dw0) & 2, expected[i]) << i;
  }
  // Each of the five levels flips, so a second call must clear old highs as well as set new ones.
  board.SetStraps(2, 1);
  const uint32_t swapped[] = {0, 2, 0, 2, 0};
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(board.PadDw0(0x0106000C + i) & 2, swapped[i]) << i;
  }
}

// Which registers keep an MMIO write of all ones, per LPC device id (the layout follows it).
struct WriteRuleCase {
  uint16_t DeviceId;
  uint64_t Address;
  bool Sticks;
  const char *What;
};

class WriteRules : public testing::TestWithParam<WriteRuleCase> {
protected:
  VirtualBoard board;
};

TEST_P(WriteRules, MmioWriteOfAllOnes) {
  const WriteRuleCase &c = GetParam();
  // Set first, because the id decides which addresses are locks: 0xFDAF00A0 drops the write under
  // 0x9D43 and keeps it under 0xA145.
  board.SetLpcDeviceId(c.DeviceId);
  MmioWrite32(c.Address, 0xFFFFFFFF);
  EXPECT_EQ(MmioRead32(c.Address), c.Sticks ? 0xFFFFFFFFu : 0u) << c.What;
  // Peek32 looks at the stored value, so a write that was kept but masked on MMIO reads would
  // still be caught.
  EXPECT_EQ(board.Peek32(c.Address), c.Sticks ? 0xFFFFFFFFu : 0u) << c.What;
}

INSTANTIATE_TEST_SUITE_P(
    PerSeries, WriteRules,
    testing::Values(WriteRuleCase{0xA145, 0xFDAE0050, false, "H ownership"},
                    WriteRuleCase{0xA145, 0xFDAE0054, false, "H ownership, second word"},
                    WriteRuleCase{0xA145, 0xFDAE00B0, false, "H configuration lock"},
                    WriteRuleCase{0xA145, 0xFDAE00B4, false, "H output lock"},
                    WriteRuleCase{0xA145, 0xFDAF0098, false, "H configuration lock, group 1"},
                    WriteRuleCase{0xA145, 0xFDAE00E0, true, "H host software ownership"},
                    WriteRuleCase{0xA145, 0xFDAE0170, true, "H GPE enable"},
                    WriteRuleCase{0xA145, 0xFDAF00A0, true, "LP lock address is plain on H"},
                    WriteRuleCase{0xA145, 0xFDCA4100, true, "USB2 port 1"},
                    WriteRuleCase{0xA145, 0xFD123456 & ~3ull, true, "unused private register"},
                    WriteRuleCase{0x9D43, 0xFDAF00A0, false, "LP configuration lock"},
                    WriteRuleCase{0x9D43, 0xFDAE00B4, false, "LP output lock, group 4"},
                    WriteRuleCase{0x9D43, 0xFDAE0048, false, "LP ownership, group 4 last word"},
                    WriteRuleCase{0x9D43, 0xFDAF0090, true, "H lock address is plain on LP"},
                    WriteRuleCase{0xA14C, 0xFDAE00B0, true, "unknown PCH: plain storage"},
                    WriteRuleCase{0xA14C, 0xFDAE0050, true, "unknown PCH: plain ownership"}));

TEST_F(Gpio, OwnershipIsSetByTheBoardOnly) {
  board.SetPadOwnership(kPad, 2);
  board.SetPadOwnership(kNeighbour, 3);
  // Four bits per pad: 2 at shift 16 and 3 at shift 20 give 0x00320000.
  EXPECT_EQ(MmioRead32(0xFDAE0050), 0x00320000u);
  MmioWrite32(0xFDAE0050, 0);
  EXPECT_EQ(board.PadOwnership(kPad), 2);
  EXPECT_EQ(board.PadOwnership(kNeighbour), 3);
}

TEST_F(Gpio, ConfigurationLockFreezesDw0AndDw1OfThatPadOnly) {
  const PadRegisters r = VirtualBoard::PadRegs(kPad);
  const PadRegisters n = VirtualBoard::PadRegs(kNeighbour);
  board.SetPadDw0(kPad, 0x44000200);
  board.SetPadDw1(kPad, 0x00003C00);
  board.SetPadCfgLocked(kPad, true);
  MmioWrite32(r.Dw0, 0x00000101);
  MmioWrite32(r.Dw1, 0);
  // The lock has to cover partial stores too, or a 16-bit write could still change the low half of
  // Dw0.
  MmioWrite16(r.Dw0, 0x0001);
  MmioWrite32(n.Dw0, 0x00000101);
  EXPECT_EQ(board.PadDw0(kPad), 0x44000200u);
  EXPECT_EQ(board.PadDw1(kPad), 0x00003C00u);
  EXPECT_EQ(board.PadDw0(kNeighbour), 0x00000101u);
  EXPECT_TRUE(board.PadCfgLocked(kPad));
  EXPECT_FALSE(board.PadCfgLocked(kNeighbour));
}

TEST_F(Gpio, OutputLockKeepsOnlyTheOutputState) {
  const uint64_t dw0 = VirtualBoard::PadRegs(kPad).Dw0;
  board.SetPadDw0(kPad, 0x00000001);
  board.SetPadTxLocked(kPad, true);
  MmioWrite32(dw0, 0x40000200); // tries to clear bit 0, sets others
  // Bit 0 keeps its old 1 while the rest of the write lands: 0x40000200 becomes 0x40000201.
  EXPECT_EQ(MmioRead32(dw0), 0x40000201u);
  board.SetPadTxLocked(kPad, false);
  MmioWrite32(dw0, 0x40000200);
  EXPECT_EQ(MmioRead32(dw0), 0x40000200u);
  EXPECT_FALSE(board.PadTxLocked(kPad));
}

TEST_F(Gpio, HostOwnershipAndGpeEnableArePlainBits) {
  MmioWrite32(0xFDAE00E0, 1u << 12);
  // Bit 13 belongs to kNeighbour, so kPad must still report its GPE as disabled.
  MmioWrite32(0xFDAE0170, 1u << 13);
  EXPECT_TRUE(board.PadHostSwOwned(kPad));
  EXPECT_FALSE(board.PadGpeEnabled(kPad));
  EXPECT_TRUE(board.PadGpeEnabled(kNeighbour));
}

TEST_F(Gpio, NarrowAccessesSeeTheirBytesOfTheRegister) {
  MmioWrite32(0xFDCA4400, 0xFD85AD01);
  // Byte order is little endian: 0xFD85AD01 has 0xAD at offset 1 and 0xFD85 at offset 2. The two
  // narrower writes below leave that 0xAD in place, giving 0x1234AD77.
  EXPECT_EQ(MmioRead8(0xFDCA4401), 0xADu);
  EXPECT_EQ(MmioRead16(0xFDCA4402), 0xFD85u);
  MmioWrite16(0xFDCA4402, 0x1234);
  MmioWrite8(0xFDCA4400, 0x77);
  EXPECT_EQ(board.Peek32(0xFDCA4400), 0x1234AD77u);
}

TEST_F(Gpio, PokeBypassesTheRulesPeekSeesIt) {
  board.Poke32(0xFDAE00B0, 1u << 12); // lock set behind the host's back
  EXPECT_TRUE(board.PadCfgLocked(kPad));
  board.Poke32(0xFDAE0708, 0x00000002); // the input wiring too
  EXPECT_EQ(MmioRead32(0xFDAE0708), 2u);
  // 0xE00F8000 is the LPC bridge's configuration space, which Peek32 refuses with an exception
  // rather than returning a value.
  EXPECT_THROW(board.Peek32(0xE00F8000), std::out_of_range);
}

} // namespace
