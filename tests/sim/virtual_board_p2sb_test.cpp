// The P2SB of the virtual board: hide control and the sideband mailbox (busy counts, completion
// status, write messages landing in PCH private registers).
#include <gtest/gtest.h>

#include "hw_access.h"
#include "virtual_board.h"

namespace {

using sim::kNever;
using sim::VirtualBoard;

// Drives the P2SB function at 0:31.1 through configuration space, as a host would, and checks what
// the board makes of it. Send fills the mailbox registers and sets the start bit last; BusyReads
// then polls the status word, and those reads are what use up the configured busy counts. When a
// write message completes with success, its data lands in the private register named by port and
// offset. Hiding the bridge cuts off the mailbox but not the hide byte.
constexpr uint64_t kP2sb = 0xE00F9000;
// The word at 0xD8 holds busy in bit 0, the completion status in bits 2..1 and the opcode in the
// high byte; routing is the next word, so a 32-bit read at kStatus covers both.
constexpr uint64_t kAddress = kP2sb + 0xD0, kData = kP2sb + 0xD4, kStatus = kP2sb + 0xD8,
                   kRouting = kP2sb + 0xDA, kExtAddress = kP2sb + 0xDC, kHide = kP2sb + 0xE1;

// One message composed the way a sideband write is: address, extended address, opcode,
// routing, data, then the start bit on top of the status word as read.
void Send(uint8_t port, uint64_t offset, uint32_t data, uint8_t opcode = 0x13) {
  // The offset is split: 0x12345678 on port 0xCA gives 0xCA005678 here and 0x1234 in the extended
  // address register.
  MmioWrite32(kAddress, uint32_t{port} << 24 | uint32_t(offset & 0xFFFF));
  MmioWrite32(kExtAddress, uint32_t(offset >> 16));
  // This read and the one before the start write both count as polls, so Send uses up two status
  // reads. Send does not wait for a busy mailbox; the caller has to poll first.
  MmioWrite16(kStatus, uint16_t((MmioRead16(kStatus) & 0x7F) | opcode << 8));
  MmioWrite16(kRouting, 0xF000);
  MmioWrite32(kData, data);
  MmioWrite16(kStatus, uint16_t(MmioRead16(kStatus) | 1));
}

// Polls the status word until its busy bit clears, at most `limit` reads; returns how many
// reads showed busy, and the last word read.
uint32_t BusyReads(uint32_t limit, uint16_t *last) {
  // A result equal to limit means busy did not clear within the allowed reads.
  uint32_t busy = 0;
  for (uint32_t i = 0; i < limit; ++i) {
    *last = MmioRead16(kStatus);
    if (!(*last & 1)) {
      break;
    }
    ++busy;
  }
  return busy;
}

struct BusyCase {
  uint32_t Before, After;
  uint8_t Status;
};

class MailboxBusy : public testing::TestWithParam<BusyCase> {
protected:
  VirtualBoard board;
};

TEST_P(MailboxBusy, BusyForTheConfiguredReadsThenCompletes) {
  const BusyCase &c = GetParam();
  board.SetMailboxBusyBeforeMessage(c.Before);
  board.SetMailboxBusyAfterStart(c.After);
  board.SetMailboxCompletionStatus(c.Status);
  uint16_t last = 0;
  EXPECT_EQ(BusyReads(1000, &last), c.Before);
  EXPECT_EQ(last & 7, 0) << "free, no completion yet";

  Send(0xAE, 0x100, 0x1234);
  EXPECT_EQ(BusyReads(1000, &last), c.After);
  EXPECT_EQ((last >> 1) & 3, c.Status);
  EXPECT_EQ(last >> 8, 0x13) << "the opcode reads back";
  ASSERT_EQ(board.SidebandMessages().size(), 1u);
  EXPECT_TRUE(board.SidebandMessages()[0].Completed);
  EXPECT_EQ(board.SidebandMessages()[0].CompletionStatus, c.Status);
  // The polls are the first wait with its closing free read, two reads inside Send, and the second
  // wait with its free read: for {3, 2, 0} that is 3 + 1 + 2 + 2 + 1 = 9.
  EXPECT_EQ(board.MailboxStatusReads(), c.Before + 1 + 2 + c.After + 1);
}

INSTANTIATE_TEST_SUITE_P(Counts, MailboxBusy,
                         testing::Values(BusyCase{0, 0, 0}, BusyCase{1, 0, 0}, BusyCase{3, 2, 0},
                                         BusyCase{0, 5, 1}, BusyCase{0, 1, 2}, BusyCase{2, 0, 3}));

class Mailbox : public testing::Test {
protected:
  VirtualBoard board;
};

TEST_F(Mailbox, BusyBeforeForEver) {
  board.SetMailboxBusyBeforeMessage(kNever);
  uint16_t last = 0;
  EXPECT_EQ(BusyReads(100000, &last), 100000u);
  EXPECT_EQ(board.MailboxStatusReads(), 100000u);
}

TEST_F(Mailbox, MessageThatNeverCompletesWritesNothing) {
  board.SetMailboxBusyAfterStart(kNever);
  Send(0xAF, 0x98, 1);
  uint16_t last = 0;
  EXPECT_EQ(BusyReads(100000, &last), 100000u);
  EXPECT_FALSE(board.PadCfgLocked(0x01010000));
  ASSERT_EQ(board.SidebandMessages().size(), 1u);
  EXPECT_FALSE(board.SidebandMessages()[0].Completed);
}

TEST_F(Mailbox, EveryReadCoveringTheStatusByteIsAPoll) {
  // With a count of two, the byte and dword reads use up the busy answers and the word read finds
  // the mailbox free.
  board.SetMailboxBusyBeforeMessage(2);
  EXPECT_EQ(MmioRead8(kStatus + 1), 0u); // opcode byte only: not a poll
  EXPECT_EQ(MmioRead8(kStatus) & 1, 1u);
  EXPECT_EQ(MmioRead32(kStatus) & 1, 1u);
  EXPECT_EQ(MmioRead16(kStatus) & 1, 0u);
  EXPECT_EQ(board.MailboxStatusReads(), 3u);
}

// A completed write message changes the addressed register (here the configuration lock word of
// H group 1, which MMIO cannot change); any other opcode or a failed completion does not.
struct LandingCase {
  uint8_t Opcode, Status;
  bool Lands;
};

class MessageLanding : public testing::TestWithParam<LandingCase> {
protected:
  VirtualBoard board;
};

TEST_P(MessageLanding, OnlyASuccessfulWriteLands) {
  const LandingCase &c = GetParam();
  board.SetMailboxBusyAfterStart(3);
  board.SetMailboxCompletionStatus(c.Status);
  // Tried first, so that a bit set later can have come from the message alone.
  MmioWrite32(0xFDAF0098, 0x00000001);
  EXPECT_FALSE(board.PadCfgLocked(0x01010000)) << "MMIO does not reach a lock register";

  Send(0xAF, 0x98, 0x00000001, c.Opcode);
  // PadCfgLocked asks the board without polling, so the busy count of 3 is still untouched at this
  // point.
  EXPECT_FALSE(board.PadCfgLocked(0x01010000)) << "not before completion";
  uint16_t last = 0;
  BusyReads(10, &last);
  EXPECT_EQ(board.PadCfgLocked(0x01010000), c.Lands);
  EXPECT_EQ(board.Peek32(0xFDAF0098), c.Lands ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(OpcodesAndStatuses, MessageLanding,
                         testing::Values(LandingCase{0x13, 0, true}, LandingCase{0x13, 1, false},
                                         LandingCase{0x13, 3, false}, LandingCase{0x12, 0, false},
                                         LandingCase{0x06, 0, false}));

TEST_F(Mailbox, OutputLockViaSidebandThenHoldsTheOutputState) {
  board.SetPadDw0(0x01010000, 1);
  // No busy count is set, so the message completes on the start write and the lock can be checked
  // without polling.
  Send(0xAF, 0x9C, 0x00000001);
  EXPECT_TRUE(board.PadTxLocked(0x01010000));
  MmioWrite32(0xFDAF04C0, 0);
  EXPECT_EQ(board.PadDw0(0x01010000), 1u);
}

TEST_F(Mailbox, MessageIsRecordedAsComposed) {
  Send(0xCA, 0x12345678, 0xCAFEF00D);
  ASSERT_EQ(board.SidebandMessages().size(), 1u);
  const VirtualBoard::SidebandMessage &m = board.SidebandMessages()[0];
  EXPECT_EQ(m.Port, 0xCA);
  EXPECT_EQ(m.Offset, 0x12345678u);
  EXPECT_EQ(m.Data, 0xCAFEF00Du);
  EXPECT_EQ(m.Opcode, 0x13);
  EXPECT_EQ(m.Routing, 0xF000);
  EXPECT_EQ(board.PeekPrivate(0xCA, 0x12345678), 0xCAFEF00Du) << "extended offset";
  // 0xFDCA5678 is where the data would land if the extended address were dropped.
  EXPECT_EQ(board.Peek32(0xFDCA5678), 0u) << "not aliased onto the low 16 bits";
}

TEST_F(Mailbox, HiddenBridgeReadsAllOnesAndKeepsOnlyItsHideByteWritable) {
  MmioWrite8(kHide, 1);
  EXPECT_TRUE(board.P2sbHidden());
  EXPECT_EQ(MmioRead16(kP2sb), 0xFFFFu);
  EXPECT_EQ(MmioRead8(kHide), 0xFFu);
  EXPECT_EQ(MmioRead32(kAddress), 0xFFFFFFFFu);
  EXPECT_EQ(MmioRead16(kStatus), 0xFFFFu);
  EXPECT_EQ(board.MailboxStatusReads(), 0u);
  MmioWrite32(kData, 0x12345678);
  MmioWrite16(kStatus, 0x1301);
  EXPECT_TRUE(board.SidebandMessages().empty());

  // The hide byte has to stay writable, or the host could not bring the bridge back.
  MmioWrite8(kHide, 0);
  EXPECT_FALSE(board.P2sbHidden());
  EXPECT_EQ(MmioRead16(kP2sb), sim::kBoardVendorId);
  EXPECT_EQ(MmioRead8(kHide), 0u);
  // The 0x12345678 written while hidden was dropped, not kept for later.
  EXPECT_EQ(MmioRead32(kData), 0u);

  board.SetP2sbHidden(true);
  EXPECT_EQ(MmioRead16(kP2sb), 0xFFFFu);
}

} // namespace
