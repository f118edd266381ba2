// The packed pad configuration record: what a write does to each register, what a read
// reports, their inverse relation, lock requests and the order of the register writes.
#include <algorithm>

#include "pch_test_support.h"

namespace pchtest {
namespace {

constexpr PAD_ID kStrapPad = 0x0106000C; // H group 6, pad 12
// Flags without a value (bits 0, 9, 13, 21 and 25) force function, input inversion, event routing,
// reset domain and termination to 0. Bits 4 and 5 together set host ownership, and bits 6 and 7
// give the buffer field the value 1, which is DW0 bit 8. Output level, trigger mode and tolerance
// carry no flag and stay as they are.
constexpr PAD_CONFIG_RECORD kStrapRecord = {{0x022022F1, 0}};

class PadConfigTest : public PchTest {
protected:
  // Puts the four registers that a configuration write modifies into a known state. The last two
  // values replace whole registers shared by the pads of a group, not just this pad's bit.
  void SetRegisters(PAD_ID pad, uint32_t dw0, uint32_t dw1, uint32_t hostSw, uint32_t gpe) {
    auto r = sim::VirtualBoard::PadRegs(pad);
    board.SetPadDw0(pad, dw0);
    board.SetPadDw1(pad, dw1);
    board.Poke32(r.HostSwOwnership, hostSw);
    board.Poke32(r.GpeEnable, gpe);
  }
};

// The registers start as the opposite of the expected result, so each cleared or set bit must come
// from the write. DW0 starts with bit 1 clear because that bit follows the wired input, which is
// low here.
TEST_F(PadConfigTest, StrapRecordMakesThePadAPlainInput) {
  SetRegisters(kStrapPad, 0xFFFFFFFD, 0xFFFFFFFF, 0x00000000, 0xFFFFFFFF);
  WarmCachesAndClearLog();
  ASSERT_EQ(GpioWritePadConfig(kStrapPad, &kStrapRecord), EFI_SUCCESS);
  // 0xC09E1F00 covers the DW0 fields whose flags are given: bits 8..9 buffers, 10..12 function,
  // 17..20 routing, 23 inversion and 30..31 reset domain. Clearing them and adding the buffer
  // value 0x100 gives 0x3F61E1FD.
  EXPECT_EQ(board.PadDw0(kStrapPad), (0xFFFFFFFDu & ~0xC09E1F00u) | 0x100u);
  EXPECT_EQ(board.PadDw1(kStrapPad), 0xFFFFFFFFu & ~0x3C00u);
  EXPECT_EQ(board.Peek32(0xFDAE00E0), 1u << 12);
  EXPECT_EQ(board.Peek32(0xFDAE0170), ~(1u << 12));
  // Ownership check, then each register read once and written once, in this order; no lock.
  // clang-format off
  EXPECT_EQ(Trace(), (std::vector<std::string>{
                         "R32 FDAE0050",
                         "R32 FDAE0708", "W32 FDAE0708=3F61E1FD",
                         "R32 FDAE070C", "W32 FDAE070C=FFFFC3FF",
                         "R32 FDAE00E0", "W32 FDAE00E0=00001000",
                         "R32 FDAE0170", "W32 FDAE0170=FFFFEFFF"}));
  // clang-format on
  EXPECT_TRUE(board.SidebandMessages().empty());
}

// With no flag and no value there is nothing to change, yet the read and the write of each
// register still take place. Callers cannot count on an empty record to avoid register accesses.
TEST_F(PadConfigTest, AllZeroRecordWritesEveryRegisterBackUnchanged) {
  SetRegisters(kStrapPad, 0x12345679, 0x9ABCDEF0, 0x0F0F0F0F, 0xF0F0F0F0);
  WarmCachesAndClearLog();
  PAD_CONFIG_RECORD zero = {{0, 0}};
  ASSERT_EQ(GpioWritePadConfig(kStrapPad, &zero), EFI_SUCCESS);
  // clang-format off
  EXPECT_EQ(Trace(), (std::vector<std::string>{
                         "R32 FDAE0050",
                         "R32 FDAE0708", "W32 FDAE0708=12345679",
                         "R32 FDAE070C", "W32 FDAE070C=9ABCDEF0",
                         "R32 FDAE00E0", "W32 FDAE00E0=0F0F0F0F",
                         "R32 FDAE0170", "W32 FDAE0170=F0F0F0F0"}));
  // clang-format on
  EXPECT_TRUE(board.SidebandMessages().empty());
}

// One field at a time, on registers that start all zero (set) or all ones (clear).
struct FieldCase {
  const char *Name;
  uint32_t First, Second;
  // Starting from ones shows that a flag clears the field before the value goes in; starting from
  // zeros shows which bits a value sets.
  bool StartOnes;
  uint32_t Dw0, Dw1; // expected, bit 1 (the wired input, low) excluded
};

class FieldTest : public PadConfigTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(FieldTest, FieldDrivesItsRegisterBits) {
  const auto &c = GetParam();
  uint32_t start = c.StartOnes ? 0xFFFFFFFF : 0;
  SetRegisters(kStrapPad, start, start, start, start);
  PAD_CONFIG_RECORD record = {{c.First, c.Second}};
  ASSERT_EQ(GpioWritePadConfig(kStrapPad, &record), EFI_SUCCESS);
  // Bit 1 is masked out because it shows the wired input and not what was written.
  EXPECT_EQ(board.PadDw0(kStrapPad) & ~2u, c.Dw0);
  EXPECT_EQ(board.PadDw1(kStrapPad), c.Dw1);
}

// A field is one flag bit followed by its value bits. 0xF holds the flag in bit 0 and 7 in bits
// 1..3, which lands in DW0 bits 10..12 as 7 << 10 = 0x1C00. 3 << 6 is the buffer flag with value
// 1, so from all ones bit 8 stays and bit 9 (0x200) is cleared. The WithoutFlag rows show that
// value bits are set in the register even when their flag is missing.
INSTANTIATE_TEST_SUITE_P(
    Fields, FieldTest,
    ::testing::Values(FieldCase{"FunctionSelect7", 0xF, 0, false, 0x1C00, 0},
                      FieldCase{"FunctionSelect7WithoutFlag", 0xE, 0, false, 0x1C00, 0},
                      FieldCase{"FunctionSelect0", 0x1, 0, true, ~0x1C00u & ~2u, ~0u},
                      FieldCase{"BufferDisable5", 5u << 6, 0, false, 0x200, 0},
                      FieldCase{"BufferDisable4WithoutFlag", 4u << 6, 0, false, 0x200, 0},
                      FieldCase{"BufferDisable3", 3u << 6, 0, true, ~0x200u & ~2u, ~0u},
                      FieldCase{"InputInvertWithoutFlag", 2u << 9, 0, false, 1u << 23, 0},
                      FieldCase{"OutputLevelWithoutFlag", 2u << 11, 0, false, 1, 0},
                      FieldCase{"OutputLevel0", 1u << 11, 0, true, ~1u & ~2u, ~0u},
                      FieldCase{"EventRoutingAll", 0x1Fu << 13, 0, false, 0xFu << 17, 0},
                      FieldCase{"TriggerMode3", 7u << 18, 0, false, 3u << 25, 0},
                      FieldCase{"ResetDomain0", 1u << 21, 0, true, ~0xC0000000u & ~2u, ~0u},
                      FieldCase{"ResetDomain3", 7u << 21, 0, false, 0xC0000000u, 0},
                      FieldCase{"ReservedBit24Ignored", 1u << 24, 0, false, 0, 0},
                      FieldCase{"TerminationF", 0x1Fu << 25, 0, false, 0, 0xFu << 10},
                      FieldCase{"Termination0", 1u << 25, 0, true, ~2u, ~0x3C00u},
                      FieldCase{"ToleranceWithoutFlag", 2u << 30, 0, false, 0, 1u << 25},
                      FieldCase{"RawInputOverride", 0, 3u << 3, false, 1u << 28, 0},
                      FieldCase{"RawInputOverrideWithoutFlag", 0, 2u << 3, false, 1u << 28, 0},
                      FieldCase{"SecondWordHighBitsIgnored", 0, 0xFFFFFFE0, false, 0, 0}),
    [](const auto &info) { return std::string(info.param.Name); });

// Pad 12 owns bit 12 in both group registers. Host ownership takes record bit 5, with bit 4 as its
// flag. GPE enable has no field of its own: it follows the SCI bit 16 of the event routing, so
// routing given without SCI, such as NMI only, switches the pad's GPE off.
TEST_F(PadConfigTest, OwnershipAndGpeBitsFollowTheirRecordBits) {
  struct {
    uint32_t First, HostSwBefore, HostSwAfter, GpeBefore, GpeAfter;
  } cases[] = {
      {1u << 4, 0xFFFFFFFF, ~(1u << 12), 0, 0},                 // ownership flag only: clear
      {1u << 5, 0, 1u << 12, 0, 0},                             // value without flag: set
      {1u << 13, 0, 0, 0xFFFFFFFF, ~(1u << 12)},                // routing flag: GPE cleared
      {(1u << 13) | (1u << 16), 0, 0, 0, 1u << 12},             // SCI routing: GPE set
      {1u << 16, 0, 0, 0, 1u << 12},                            // SCI bit without flag: set
      {(1u << 13) | (1u << 14), 0, 0, 0xFFFFFFFF, ~(1u << 12)}, // NMI only: cleared
  };
  for (const auto &c : cases) {
    SetRegisters(kStrapPad, 0, 0, c.HostSwBefore, c.GpeBefore);
    PAD_CONFIG_RECORD record = {{c.First, 0}};
    ASSERT_EQ(GpioWritePadConfig(kStrapPad, &record), EFI_SUCCESS);
    EXPECT_EQ(board.Peek32(0xFDAE00E0), c.HostSwAfter) << std::hex << c.First;
    EXPECT_EQ(board.Peek32(0xFDAE0170), c.GpeAfter) << std::hex << c.First;
  }
}

// The GPE register is filled with the opposite of the other registers, since its content must not
// show up in the record.
TEST_F(PadConfigTest, ReadSetsEveryGivenFlagAndKeepsTheCallersHighBits) {
  SetRegisters(kStrapPad, 0, 0, 0, 0xFFFFFFFF);
  PAD_CONFIG_RECORD record = {{0xFFFFFFFF, 0xFFFFFFFF}};
  ASSERT_EQ(GpioReadPadConfig(kStrapPad, &record), EFI_SUCCESS);
  // Exactly the ten flag bits 0, 4, 6, 9, 11, 13, 18, 21, 25 and 30 are set, with each value 0.
  // The first word is replaced completely, so none of the caller's ones survive in it.
  EXPECT_EQ(record.Word[0], 0x42242A51u);
  EXPECT_EQ(record.Word[1], 0xFFFFFFE0u | 0x9u); // bits 32 and 35; 37..63 as the caller had

  // Registers all ones: every value bit set, bit 24 still clear, and (first & 0x7C0) != 0x100.
  SetRegisters(kStrapPad, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0);
  board.SetPadInput(kStrapPad, true);
  board.SetPadCfgLocked(kStrapPad, true);
  board.SetPadTxLocked(kStrapPad, true);
  record = {{0, 0}};
  ASSERT_EQ(GpioReadPadConfig(kStrapPad, &record), EFI_SUCCESS);
  EXPECT_EQ(record.Word[0], 0xFEFFFFFFu);
  EXPECT_EQ(record.Word[1], 0x1Fu);
  // A read sets flag bits 6 and 9 regardless of the registers, so it cannot yield the pattern
  // 0x100, where buffer value 2 stands without those flags. That pattern comes only from a caller
  // that builds it, as the output-only rewrite at the end of these tests does.
  EXPECT_NE(record.Word[0] & 0x7C0, 0x100u);
}

// GPE enable is not read here although a write sets it, so the record cannot carry a GPE state
// that differs from the SCI routing.
TEST_F(PadConfigTest, ReadTouchesDw0Dw1OwnershipThenBothLockWords) {
  WarmCachesAndClearLog();
  PAD_CONFIG_RECORD record{};
  ASSERT_EQ(GpioReadPadConfig(0x01010000, &record), EFI_SUCCESS);
  EXPECT_EQ(Trace(), (std::vector<std::string>{"R32 FDAF002C", "R32 FDAF04C0", "R32 FDAF04C4",
                                               "R32 FDAF00D4", "R32 FDAF0098", "R32 FDAF009C"}));
}

TEST_F(PadConfigTest, WritingWhatWasReadLeavesTheRegistersAndSetsGpeFromSciRouting) {
  // DW0 values with the SCI routing bit (19) set and clear; bit 1 is the wired input (low).
  for (uint32_t dw0 : {0x4409071Du, 0x8A1E1C01u, 0x00000000u, 0xFFFFFFFDu}) {
    // GPE enable starts as the inverse of the expected state, so the final check passes only if
    // the write derived the bit from DW0 bit 19. The other three registers must come back as they
    // were, including DW0 bits that no record field covers.
    SetRegisters(kStrapPad, dw0, 0x02003C00, 0x00001000, dw0 & (1u << 19) ? 0 : 0xFFFFFFFF);
    PAD_CONFIG_RECORD record{};
    ASSERT_EQ(GpioReadPadConfig(kStrapPad, &record), EFI_SUCCESS);
    ASSERT_EQ(GpioWritePadConfig(kStrapPad, &record), EFI_SUCCESS);
    EXPECT_EQ(board.PadDw0(kStrapPad), dw0);
    EXPECT_EQ(board.PadDw1(kStrapPad), 0x02003C00u);
    EXPECT_EQ(board.Peek32(0xFDAE00E0), 0x00001000u);
    EXPECT_EQ(board.PadGpeEnabled(kStrapPad), (dw0 & (1u << 19)) != 0) << std::hex << dw0;
  }
}

TEST_F(PadConfigTest, ReadingAfterAWriteReturnsEachGivenValue) {
  // Every field given with a non-zero value, then read back.
  PAD_CONFIG_RECORD written = {
      {(7u << 1 | 1) | (1u << 1 | 1) << 4 | (2u << 1 | 1) << 6 | (1u << 1 | 1) << 9 |
           (1u << 1 | 1) << 11 | (0xAu << 1 | 1) << 13 | (2u << 1 | 1) << 18 | (1u << 1 | 1) << 21 |
           (0x5u << 1 | 1) << 25 | (1u << 1 | 1) << 30,
       0x18}};
  // Each field of the first word is built as value << 1 | flag and moved to its flag position.
  // Because all ten flags are given, the word read back can be compared for equality; a field
  // without its flag would come back with the flag added.
  ASSERT_EQ(GpioWritePadConfig(kStrapPad, &written), EFI_SUCCESS);
  PAD_CONFIG_RECORD read{};
  ASSERT_EQ(GpioReadPadConfig(kStrapPad, &read), EFI_SUCCESS);
  EXPECT_EQ(read.Word[0], written.Word[0]);
  EXPECT_EQ(read.Word[1], 0x19u); // RawInputOverride back, lock flag set, no lock
}

// Bit 0 of the second word is the lock flag, bit 1 asks for the configuration lock and bit 2 for
// the output state lock. Offsets 0x98 and 0x9C are the two lock registers of H group 1.
struct LockCase {
  uint32_t Second;
  std::vector<uint64_t> MessageOffsets; // in order
};

class LockRequestTest : public PadConfigTest, public ::testing::WithParamInterface<LockCase> {};

// A request needs the flag and the lock bit: 0x6 has both lock bits but no flag, 0x1 has the flag
// alone, and neither sends a message. With 0x7 the configuration lock goes out before the output
// state lock.
TEST_P(LockRequestTest, LocksFollowTheRegisterWritesOnlyWhenFlagAndBitAreSet) {
  const auto &c = GetParam();
  WarmCachesAndClearLog();
  PAD_CONFIG_RECORD record = {{0, c.Second}};
  ASSERT_EQ(GpioWritePadConfig(0x01010000, &record), EFI_SUCCESS);
  std::vector<uint64_t> offsets;
  for (const auto &m : board.SidebandMessages()) {
    EXPECT_EQ(m.Port, 0xAF);
    offsets.push_back(m.Offset);
  }
  EXPECT_EQ(offsets, c.MessageOffsets);
  // The first eight writes are DW0, DW1, host ownership, GPE enable; mailbox writes follow.
  auto writes = Writes();
  // Guards the indexing below. Comparing the first 12 characters checks width and address and
  // ignores the value written.
  ASSERT_GE(writes.size(), 4u);
  EXPECT_EQ(writes[0].substr(0, 12), "W32 FDAF04C0");
  EXPECT_EQ(writes[1].substr(0, 12), "W32 FDAF04C4");
  EXPECT_EQ(writes[2].substr(0, 12), "W32 FDAF00D4");
  EXPECT_EQ(writes[3].substr(0, 12), "W32 FDAF0164");
  // The pad's lock state must agree with the messages seen, which shows that a sent message
  // changes the register and that nothing else does.
  EXPECT_EQ(board.PadCfgLocked(0x01010000),
            std::find(offsets.begin(), offsets.end(), 0x98u) != offsets.end());
  EXPECT_EQ(board.PadTxLocked(0x01010000),
            std::find(offsets.begin(), offsets.end(), 0x9Cu) != offsets.end());
}

INSTANTIATE_TEST_SUITE_P(Requests, LockRequestTest,
                         ::testing::Values(LockCase{0x0, {}}, LockCase{0x2, {}}, LockCase{0x4, {}},
                                           LockCase{0x6, {}}, LockCase{0x1, {}},
                                           LockCase{0x3, {0x98}}, LockCase{0x5, {0x9C}},
                                           LockCase{0x7, {0x98, 0x9C}}));

// Completion status 2 makes each message fail. The configuration write still reports success and
// still sends the second lock after the first has failed, so a caller that depends on a lock has
// to read it back.
TEST_F(PadConfigTest, FailedLockDoesNotChangeTheResult) {
  board.SetMailboxCompletionStatus(2);
  PAD_CONFIG_RECORD record = {{0, 0x7}};
  EXPECT_EQ(GpioWritePadConfig(0x01010000, &record), EFI_SUCCESS);
  EXPECT_EQ(board.SidebandMessages().size(), 2u);
  EXPECT_FALSE(board.PadCfgLocked(0x01010000));
}

struct ValidationCase {
  const char *Name;
  uint16_t DeviceId;
  PAD_ID Pad;
  uint8_t Owner;
  EFI_STATUS Status;
};

class ConfigValidationTest : public PadConfigTest,
                             public ::testing::WithParamInterface<ValidationCase> {};

// Read and write must refuse with the same status. The log is cleared once before both calls, so
// the final check covers writes made by either of them.
TEST_P(ConfigValidationTest, RefusedPadIsNeitherWrittenNorReported) {
  const auto &c = GetParam();
  board.SetLpcDeviceId(c.DeviceId);
  if (c.Owner != 0) {
    board.SetPadOwnership(c.Pad, c.Owner);
  }
  board.ClearLog();
  PAD_CONFIG_RECORD record = {{0x11111111, 0x22222222}};
  EXPECT_EQ(GpioReadPadConfig(c.Pad, &record), c.Status);
  EXPECT_EQ(record.Word[0], 0x11111111u);
  EXPECT_EQ(record.Word[1], 0x22222222u);
  // All ones asks for each field and both locks, so an empty write list also rules out mailbox
  // traffic for a refused pad.
  PAD_CONFIG_RECORD all = {{0xFFFFFFFF, 0xFFFFFFFF}};
  EXPECT_EQ(GpioWritePadConfig(c.Pad, &all), c.Status);
  EXPECT_TRUE(Writes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ConfigValidationTest,
    ::testing::Values(
        ValidationCase{"OtherSeries", kH, 0x0206000C, 0, EFI_UNSUPPORTED},
        ValidationCase{"UnknownPch", kNeither, 0x0106000C, 0, EFI_UNSUPPORTED},
        ValidationCase{"OwnedByAgent1", kH, 0x0106000C, 1, EFI_UNSUPPORTED},
        ValidationCase{"OwnedByAgent3", kH, 0x01010000, 3, EFI_UNSUPPORTED},
        ValidationCase{"GroupIdAboveRange", kH, 0x010A0000, 0, EFI_INVALID_PARAMETER},
        ValidationCase{"PadBeyondGroup4", kH, 0x0104000D, 0, EFI_INVALID_PARAMETER},
        ValidationCase{"LpGroupIdAboveRange", kLp, 0x02080000, 0, EFI_INVALID_PARAMETER},
        ValidationCase{"LpPadBeyondGroup7", kLp, 0x0207000C, 0, EFI_INVALID_PARAMETER}),
    [](const auto &info) { return std::string(info.param.Name); });

// The early GPIO policy turns a record it read into an output-only pad with reset
// configuration 0: (first & 0xFE3FF93F) | 0x00200100.
TEST_F(PadConfigTest, OutputOnlyRewriteOfARecordThatWasRead) {
  // The start values matter: DW0 has buffer bit 8, inversion bit 23, routing bit 19 and both reset
  // domain bits set, so the test can tell fields that are rewritten from fields that are left
  // alone.
  constexpr PAD_ID pad = 0x01010000;
  SetRegisters(pad, 0xC0880101 | (1u << 23), 0x00001400, 0, 0);
  PAD_CONFIG_RECORD record{};
  ASSERT_EQ(GpioReadPadConfig(pad, &record), EFI_SUCCESS);
  // The mask drops record bits 6, 7, 9, 10 and 22..24, and the OR adds bit 8 (buffer value 2) and
  // bit 21 (reset domain flag, value 0). The direction part is now 0x100, without the buffer flag,
  // and the write is still expected to clear the old DW0 bit 8 as well as set bit 9. Inversion has
  // lost its flag and value, so DW0 bit 23 stays.
  record.Word[0] = (record.Word[0] & 0xFE3FF93F) | 0x00200100;
  ASSERT_EQ(GpioWritePadConfig(pad, &record), EFI_SUCCESS);
  // Bit 9 set, bit 8 cleared, bits 30..31 cleared, input inversion (23) kept, others kept.
  EXPECT_EQ(board.PadDw0(pad), (0xC0880101u | (1u << 23) | 0x200u) & ~0x100u & ~0xC0000000u);
  EXPECT_EQ(board.PadDw1(pad), 0x00001400u);
  // The GPE register started at 0, so this enable comes from the SCI routing that was read and
  // written back.
  EXPECT_TRUE(board.PadGpeEnabled(pad)); // DW0 bit 19 is set
}

} // namespace
} // namespace pchtest
