// Sideband messages through the P2SB mailbox, lock-register reads and pad locks.
#include "pch_test_support.h"

namespace pchtest {
namespace {

// Upper limit of status reads in one wait; the timeout tests add it to the fixed reads of a
// message to get an exact count.
constexpr uint32_t kMaxReads = 0x0FFFFFFF;

// The mailbox writes of one message, in order.
std::vector<std::string> MessageWrites(uint32_t addressWord, uint32_t extended, uint32_t data) {
  using host_text::HexDigits;
  // The 16-bit word at D8 holds the opcode 0x13 in its upper byte. It is first written with bit 0
  // clear and written again as 0x1301 at the very end, because that last write starts the transfer
  // and address, extended address and data must be in place by then.
  return {"W32 E00F90D0=" + HexDigits(addressWord, 8),
          "W32 E00F90DC=" + HexDigits(extended, 8),
          "W16 E00F90D8=1300",
          "W16 E00F90DA=F000",
          "W32 E00F90D4=" + HexDigits(data, 8),
          "W16 E00F90D8=1301"};
}

// AddressWord is the port in the top byte plus the low 16 bits of the register offset: port 0xAF
// and offset 0x98 give 0xAF000098, the same register that is read at 0xFDAF0098. Data is Before
// with the pad's bit added, so 0x00000003 for pad 20 becomes 0x00100003.
struct LockMessageCase {
  const char *Name;
  PAD_LOCK_KIND Kind;
  PAD_ID Pad;
  uint64_t LockWord; // the register the lock read and the message address
  uint32_t Before;   // its value before
  uint32_t AddressWord;
  uint32_t Data;
};

class LockMessageTest : public PchTest, public ::testing::WithParamInterface<LockMessageCase> {};

// The message carries the whole lock word, not a single bit. The old content must therefore be
// read first and kept, or locks of other pads in the group would be written back as zero.
TEST_P(LockMessageTest, ReadsTheLockWordAndSendsItWithThePadsBitAdded) {
  const auto &c = GetParam();
  board.Poke32(c.LockWord, c.Before);
  WarmCachesAndClearLog();
  ASSERT_EQ(GpioLockPad(c.Kind, c.Pad), EFI_SUCCESS);
  auto trace = Trace();
  const std::string read = "R32 " + host_text::HexDigits(c.LockWord, 8);
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace[0], read);
  EXPECT_EQ(Writes(), MessageWrites(c.AddressWord, 0, c.Data));
  ASSERT_EQ(board.SidebandMessages().size(), 1u);
  EXPECT_EQ(board.SidebandMessages()[0].Opcode, 0x13);
  EXPECT_EQ(board.Peek32(c.LockWord), c.Data); // the message landed
}

// The AlreadyLocked row shows that a set bit does not shorten the path: the message is sent anyway
// with unchanged data.
INSTANTIATE_TEST_SUITE_P(
    Messages, LockMessageTest,
    ::testing::Values(LockMessageCase{"CfgLockGroup1Pad0", LockConfiguration, 0x01010000,
                                      0xFDAF0098, 0x00000100, 0xAF000098, 0x00000101},
                      LockMessageCase{"TxLockGroup1Pad0", LockOutputState, 0x01010000, 0xFDAF009C,
                                      0x00000000, 0xAF00009C, 0x00000001},
                      LockMessageCase{"CfgLockGroup7Pad20", LockConfiguration, 0x01070014,
                                      0xFDAE00B8, 0x00000003, 0xAE0000B8, 0x00100003},
                      LockMessageCase{"AlreadyLocked", LockConfiguration, 0x01070014, 0xFDAE00B8,
                                      0x00100000, 0xAE0000B8, 0x00100000}),
    [](const auto &info) { return std::string(info.param.Name); });

// The last three rows use a valid pad, so it is the lock kind that is refused there.
TEST_F(PchTest, LockPadRefusalsSendNoMessage) {
  struct {
    uint16_t DeviceId;
    PAD_LOCK_KIND Kind;
    PAD_ID Pad;
    EFI_STATUS Status;
  } cases[] = {
      {kH, LockConfiguration, 0x0206000C, EFI_UNSUPPORTED},
      {kNeither, LockConfiguration, 0x0106000C, EFI_UNSUPPORTED},
      {kH, LockConfiguration, 0x010A0000, EFI_INVALID_PARAMETER},
      {kH, LockOutputState, 0x0104000D, EFI_INVALID_PARAMETER},
      {kH, 0, 0x01010000, EFI_INVALID_PARAMETER},
      {kH, 3, 0x01010000, EFI_INVALID_PARAMETER},
      {kH, 6, 0x01010000, EFI_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    // Without the reset, the series cached in the first row would still count as H in the second,
    // and pad 0x0106000C would be locked instead of refused as unknown.
    ResetCaches();
    board.SetLpcDeviceId(c.DeviceId);
    board.ClearLog();
    EXPECT_EQ(GpioLockPad(c.Kind, c.Pad), c.Status) << std::hex << c.Pad << " kind " << c.Kind;
    EXPECT_TRUE(Writes().empty());
  }
  EXPECT_TRUE(board.SidebandMessages().empty());
}

// Owner 2 makes the DW0 and configuration operations refuse a pad, but the lock is carried out
// regardless. A caller that cares about ownership has to check it before locking.
TEST_F(PchTest, LockIgnoresOwnership) {
  board.SetPadOwnership(0x01010000, 2);
  EXPECT_EQ(GpioLockPad(LockConfiguration, 0x01010000), EFI_SUCCESS);
  EXPECT_TRUE(board.PadCfgLocked(0x01010000));
}

TEST_F(PchTest, CfgLockRegisterReadChecksGroupAndWordIndex) {
  board.Poke32(0xFDAE00B8, 0xCAFE0001);
  UINT32 value = 0;
  ASSERT_EQ(GpioReadPadCfgLockRegister(7, 0, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0xCAFE0001u);
  // Word index 1 is refused for each group index from 0 to 9, and the output variable stays
  // untouched.
  for (UINT8 group = 0; group < 10; ++group) {
    value = 0x1234;
    EXPECT_EQ(GpioReadPadCfgLockRegister(group, 1, &value), EFI_INVALID_PARAMETER);
    EXPECT_EQ(value, 0x1234u);
  }
  EXPECT_EQ(GpioReadPadCfgLockRegister(10, 0, &value), EFI_INVALID_PARAMETER);
  board.SetLpcDeviceId(kLp);
  // The reset makes the next call look up the new device id. From here on group index 8 is out of
  // range, and index 7 leads to 0xFDAD00A0 instead of 0xFDAE00B8.
  ResetCaches();
  EXPECT_EQ(GpioReadPadCfgLockRegister(8, 0, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GpioReadPadCfgLockRegister(7, 0, &value), EFI_SUCCESS);
  EXPECT_EQ(value, board.Peek32(0xFDAD00A0));
}

// The offset is split at bit 16: 0x5678 joins the port in the address word, giving 0xAE005678, and
// the bits above it, 0xABCD1234, go into the extended address.
TEST_F(PchTest, OffsetAboveSixteenBitsGoesIntoTheExtendedAddress) {
  UINT32 data = 0x11223344;
  UINT8 response = 0xEE;
  board.ClearLog();
  // Only the low byte of the port word survives the shift.
  ASSERT_EQ(PchSidebandWrite(0x123456AE, 0x0000ABCD12345678ull, &data, &response), EFI_SUCCESS);
  EXPECT_EQ(response, 0);
  EXPECT_EQ(Writes(), MessageWrites(0xAE005678, 0xABCD1234, 0x11223344));
}

// Only completion 0 counts as success. The response byte is stored on failure too, so a caller can
// tell the reasons 1 to 3 apart although all of them return EFI_DEVICE_ERROR.
TEST_F(PchTest, CompletionStatusIsTheResponseByte) {
  for (uint8_t completion = 0; completion < 4; ++completion) {
    board.SetMailboxCompletionStatus(completion);
    UINT32 data = 1;
    UINT8 response = 0xEE;
    EXPECT_EQ(PchSidebandWrite(0xAE, 0xB8, &data, &response),
              completion == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR);
    EXPECT_EQ(response, completion);
  }
}

// The completion status has to come from the same read that finds the mailbox idle, which is why
// exactly one read may follow the start write. Status 1 is used so that a result not taken from
// that read would show.
TEST_F(PchTest, MessageCompletingAtTheFirstPollReadsTheStatusOnceAfterTheStart) {
  board.SetMailboxBusyAfterStart(0);
  board.SetMailboxCompletionStatus(1);
  UINT32 data = 1;
  UINT8 response = 0;
  board.ClearLog();
  EXPECT_EQ(PchSidebandWrite(0xAE, 0xB8, &data, &response), EFI_DEVICE_ERROR);
  EXPECT_EQ(response, 1);
  auto trace = Trace();
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[trace.size() - 2], "W16 E00F90D8=1301");
  EXPECT_EQ(trace.back(), "R16 E00F90D8");
}

// Each wait needs one read more than the number of busy answers, because the read that finds the
// mailbox idle counts as well. The log is off, but the access counters keep running.
TEST_F(PchTest, BusyMailboxIsWaitedFor) {
  board.SetMailboxBusyBeforeMessage(1000);
  board.SetMailboxBusyAfterStart(500);
  UINT32 data = 7;
  UINT8 response = 0;
  board.EnableLog(false);
  EXPECT_EQ(PchSidebandWrite(0xAF, 0x98, &data, &response), EFI_SUCCESS);
  // Vendor id, 1001 polls before, two status reads while composing, 501 polls after.
  EXPECT_EQ(board.Count(HwMmioRead), 1u + 1001u + 2u + 501u);
}

// Both waits give up after 0x0FFFFFFF status reads. The hide byte is written exactly twice
// (visible before the mailbox is touched, hidden again at the end) when the bridge was hidden,
// and never when it was visible.
struct TimeoutCase {
  const char *Name;
  bool Hidden;
  bool BeforeMessage;
};

class SidebandTimeoutTest : public PchTest, public ::testing::WithParamInterface<TimeoutCase> {};

// A timeout before the message leaves the response at 0xEE, since nothing was sent. A timeout
// after the start stores 4, a value outside the completion codes 0 to 3 used above. In both cases
// a hidden bridge must be hidden again on the error path.
TEST_P(SidebandTimeoutTest, DeviceErrorAndTheBridgeRestored) {
  const auto &c = GetParam();
  board.SetP2sbHidden(c.Hidden);
  if (c.BeforeMessage) {
    board.SetMailboxBusyBeforeMessage(sim::kNever);
  } else {
    board.SetMailboxBusyAfterStart(sim::kNever);
  }
  // Each timeout makes more than 268 million reads, so only the counters are used here and not a
  // log entry per access.
  board.EnableLog(false);
  UINT32 data = 1;
  UINT8 response = 0xEE;
  EXPECT_EQ(PchSidebandWrite(0xAF, 0x98, &data, &response), EFI_DEVICE_ERROR);
  EXPECT_EQ(response, c.BeforeMessage ? 0xEE : 4);
  EXPECT_EQ(board.P2sbHidden(), c.Hidden);
  // Reads: vendor id, the wait(s), and on the second path the two status reads of composing.
  uint64_t expectedReads = c.BeforeMessage ? 1 + kMaxReads : 1 + 1 + 2 + kMaxReads;
  EXPECT_EQ(board.Count(HwMmioRead), expectedReads);
  // Writes: hide byte twice when hidden; six mailbox writes when the message was composed.
  uint64_t expectedWrites = (c.Hidden ? 2 : 0) + (c.BeforeMessage ? 0 : 6);
  EXPECT_EQ(board.Count(HwMmioWrite), expectedWrites);
  // This demands an empty message list only when the wait before the message timed out; after a
  // start the message may have been recorded.
  EXPECT_TRUE(board.SidebandMessages().empty() || !c.BeforeMessage);
}

INSTANTIATE_TEST_SUITE_P(Waits, SidebandTimeoutTest,
                         ::testing::Values(TimeoutCase{"HiddenBefore", true, true},
                                           TimeoutCase{"HiddenAfterStart", true, false},
                                           TimeoutCase{"VisibleAfterStart", false, false}),
                         [](const auto &info) { return std::string(info.param.Name); });

TEST_F(PchTest, HiddenBridgeIsShownForTheMessageAndHiddenAgain) {
  board.SetP2sbHidden(true);
  UINT32 data = 1;
  UINT8 response = 0;
  board.ClearLog();
  ASSERT_EQ(PchSidebandWrite(0xAF, 0x98, &data, &response), EFI_SUCCESS);
  auto writes = Writes();
  // Six mailbox writes and two writes of the hide byte. The byte must be cleared first and set
  // last, so that the mailbox is reachable for the whole message.
  ASSERT_EQ(writes.size(), 8u);
  EXPECT_EQ(writes.front(), "W8 E00F90E1=00");
  EXPECT_EQ(writes.back(), "W8 E00F90E1=01");
  EXPECT_TRUE(board.P2sbHidden());

  board.SetP2sbHidden(false);
  board.ClearLog();
  ASSERT_EQ(PchSidebandWrite(0xAF, 0x98, &data, &response), EFI_SUCCESS);
  for (const auto &w : Writes()) {
    EXPECT_EQ(w.find("E00F90E1"), std::string::npos);
  }
}

} // namespace
} // namespace pchtest
