// Early GPIO policy: the record rewrite of pad 0x01010000, its level against Setup byte 978
// with the platform reset, pad 0x01020015 from byte 3573, and what happens when Setup or a pad
// cannot be read or driven. Everything is checked on the virtual board's registers and its
// ordered access log.
#include <optional>
#include <string>
#include <vector>

#include "board_interfaces.h"
#include "pei_test_support.h"

namespace peitest {
namespace {

constexpr PAD_ID kResetPad = 0x01010000;  // level from byte 978, reset on change
constexpr PAD_ID kOptionPad = 0x01020015; // level from byte 3573
constexpr UINTN kSetupSize = 3856;
constexpr UINT32 kSetupAttributes = 7; // non-volatile, boot and runtime access

// Pad 0x01010000 before the run: both buffers disabled, input inverted, a reset configuration
// set. The rewrite turns it into an output (bit 9 only), clears the reset configuration and
// leaves the inversion alone: bits 8 and 30..31 go, bit 9 stays, bit 23 stays.
constexpr UINT32 kStartDw0 = 0xC0800300;
constexpr UINT32 kRewrittenDw0 = 0x00800200;

// Fills the stack below the caller with `value`, so that a buffer of the next call that is
// not written holds it: bytes the policy must not use then ask for a level change.
__attribute__((noinline)) void PaintStack(UINT8 value) {
  volatile UINT8 area[16384];
  for (auto &b : area) {
    b = value;
  }
}

// Another agent takes or gives up pad 0x01010000 just before the n-th read of its ownership
// word: the board's ownership changes between two operations of the policy.
class OwnershipChange {
public:
  OwnershipChange(sim::VirtualBoard &board, unsigned beforeRead, UINT8 owner)
      : board_(board), word_(sim::VirtualBoard::PadRegs(kResetPad).Ownership),
        beforeRead_(beforeRead), owner_(owner), previous_(gHwHostBackend) {
    gHwHostBackend = {&OwnershipChange::Handler, this};
  }
  ~OwnershipChange() { gHwHostBackend = previous_; }
  OwnershipChange(const OwnershipChange &) = delete;
  OwnershipChange &operator=(const OwnershipChange &) = delete;
  bool Happened() const { return reads_ >= beforeRead_; }

private:
  static UINT32 Handler(void *context, HW_ACCESS_KIND kind, UINT8 width, UINT64 address,
                        UINT32 value) {
    auto *self = static_cast<OwnershipChange *>(context);
    if (kind == HwMmioRead && address == self->word_ && ++self->reads_ == self->beforeRead_) {
      self->board_.SetPadOwnership(kResetPad, self->owner_);
    }
    return self->board_.Access(kind, width, address, value);
  }

  sim::VirtualBoard &board_;
  uint64_t word_;
  unsigned beforeRead_;
  UINT8 owner_;
  unsigned reads_ = 0;
  HW_HOST_BACKEND previous_;
};

class PolicyTest : public PeiTest {
protected:
  void PutSetup(UINTN size, UINT8 byte978, UINT8 byte3573) {
    std::vector<UINT8> setup(size, 0);
    if (size > 978) {
      setup[978] = byte978;
    }
    if (size > 3573) {
      setup[3573] = byte3573;
    }
    pei.Variables().Put(u"Setup", gSetupVariableGuid, kSetupAttributes, setup);
  }
  EFI_STATUS Run() {
    PaintStack(0x01);
    return BoardPeiGpioPolicyNotify(pei.PeiServices(), &BoardPeiTriggerNotifyDescriptor, nullptr);
  }
  // Log positions and values of the 32-bit writes to one address.
  std::vector<std::pair<size_t, UINT32>> WritesTo(uint64_t address) const {
    std::vector<std::pair<size_t, UINT32>> out;
    for (size_t i = 0; i < board.Log().size(); ++i) {
      const sim::Access &a = board.Log()[i];
      if (a.Kind == HwMmioWrite && a.Width == 32 && a.Address == address) {
        out.emplace_back(i, a.Value);
      }
    }
    return out;
  }
  std::vector<size_t> ResetWrites() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < board.Log().size(); ++i) {
      const sim::Access &a = board.Log()[i];
      if (a.Kind == HwIoWrite && a.Address == 0xCF9) {
        EXPECT_EQ(a.Width, 8);
        EXPECT_EQ(a.Value, 0x0Eu);
        out.push_back(i);
      }
    }
    return out;
  }
};

// ---- one table: options x levels x faults --------------------------------------------------

enum class SetupKind {
  Full,      // 3856 bytes
  To978,     // 979 bytes: byte 978 present, byte 3573 beyond the end
  Before978, // 978 bytes: both option bytes beyond the end
  Absent,    // no Setup variable
  TooLarge,  // 3857 bytes: does not fit the buffer
};

enum class Fault {
  None,
  NoVariablePpi,    // the read-only variable PPI is not installed
  GetVariableFails, // GetVariable returns EFI_DEVICE_ERROR
  PadNotOwned,      // pad 0x01010000 belongs to another agent throughout
  LevelReadFails,   // another agent holds the pad until just before the level write
  LevelWriteFails,  // another agent takes the pad just before the level write
  TxLocked,         // the pad's output state is locked: the level write is dropped
  ReadBackFails,    // another agent takes the pad just before the read-back of the level
};

struct PolicyCase {
  const char *Name;
  UINT8 Byte978, Byte3573;
  UINT32 StartLevel; // output level of pad 0x01010000 before the run
  SetupKind Setup;
  Fault Injected;
  // Expected
  int LevelWritten; // level stored to pad 0x01010000, -1: none
  bool Reset;
  int OptionLevel; // level stored to pad 0x01020015, -1: not written
  bool Rewrite;    // the record rewrite of pad 0x01010000 took place
  EFI_STATUS Result;
};

void PrintTo(const PolicyCase &c, std::ostream *os) {
  *os << c.Name;
}

class PolicyTableTest : public PolicyTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PolicyTableTest, PadsResetAndResult) {
  const PolicyCase &c = GetParam();
  const auto resetPad = sim::VirtualBoard::PadRegs(kResetPad);
  const auto optionPad = sim::VirtualBoard::PadRegs(kOptionPad);
  board.SetPadDw0(kResetPad, kStartDw0 | c.StartLevel);
  board.SetPadDw0(kOptionPad, 0x00000200);

  switch (c.Setup) {
  case SetupKind::Full:
    PutSetup(kSetupSize, c.Byte978, c.Byte3573);
    break;
  case SetupKind::To978:
    PutSetup(979, c.Byte978, c.Byte3573);
    break;
  case SetupKind::Before978:
    PutSetup(978, c.Byte978, c.Byte3573);
    break;
  case SetupKind::Absent:
    break;
  case SetupKind::TooLarge:
    PutSetup(kSetupSize + 1, c.Byte978, c.Byte3573);
    break;
  }
  std::optional<OwnershipChange> change;
  switch (c.Injected) {
  case Fault::None:
    break;
  case Fault::NoVariablePpi:
    pei.RemoveVariablePpi();
    break;
  case Fault::GetVariableFails:
    pei.InjectFault("GetVariable", EFI_DEVICE_ERROR);
    break;
  case Fault::PadNotOwned:
    board.SetPadOwnership(kResetPad, 1);
    break;
  case Fault::LevelReadFails:
    // Ownership reads: configuration read (refused), level read (refused), level write.
    board.SetPadOwnership(kResetPad, 2);
    change.emplace(board, 3, 0);
    break;
  case Fault::LevelWriteFails:
    // Ownership reads: configuration read and write, level read, level write (refused).
    change.emplace(board, 4, 3);
    break;
  case Fault::TxLocked:
    board.SetPadTxLocked(kResetPad, true);
    break;
  case Fault::ReadBackFails:
    // Ownership reads: configuration read and write, level read and write, read-back
    // (refused).
    change.emplace(board, 5, 1);
    break;
  }

  EXPECT_EQ(Run(), c.Result);
  if (change) {
    EXPECT_TRUE(change->Happened());
  }

  // Pad 0x01010000: the rewrite, then the level write, each one store of DW0.
  std::vector<UINT32> expectedResetPadWrites;
  UINT32 dw0 = kStartDw0 | c.StartLevel;
  if (c.Rewrite) {
    dw0 = kRewrittenDw0 | c.StartLevel;
    expectedResetPadWrites.push_back(dw0);
  }
  if (c.LevelWritten >= 0) {
    dw0 = (dw0 & ~1u) | UINT32(c.LevelWritten);
    expectedResetPadWrites.push_back(dw0);
  }
  const auto resetPadWrites = WritesTo(resetPad.Dw0);
  std::vector<UINT32> resetPadValues;
  for (const auto &w : resetPadWrites) {
    resetPadValues.push_back(w.second);
  }
  EXPECT_EQ(resetPadValues, expectedResetPadWrites);
  // An output-locked pad keeps its level whatever is stored.
  const UINT32 finalDw0 = c.Injected == Fault::TxLocked ? (dw0 & ~1u) | c.StartLevel : dw0;
  EXPECT_EQ(board.PadDw0(kResetPad) & ~2u, finalDw0);

  // Pad 0x01020015: one store of DW0 with the option's level, or none.
  const auto optionWrites = WritesTo(optionPad.Dw0);
  if (c.OptionLevel >= 0) {
    ASSERT_EQ(optionWrites.size(), 1u);
    EXPECT_EQ(optionWrites[0].second, 0x00000200u | UINT32(c.OptionLevel));
  } else {
    EXPECT_TRUE(optionWrites.empty());
  }

  // The reset: after the level write, and the run goes on to pad 0x01020015 when it returns.
  const auto resets = ResetWrites();
  EXPECT_EQ(board.ResetCount(), c.Reset ? 1u : 0u);
  ASSERT_EQ(resets.size(), c.Reset ? 1u : 0u);
  if (c.Reset) {
    ASSERT_FALSE(resetPadWrites.empty());
    EXPECT_GT(resets[0], resetPadWrites.back().first) << "reset before the level write";
    if (!optionWrites.empty()) {
      EXPECT_GT(optionWrites[0].first, resets[0]);
    }
  }
}

constexpr EFI_STATUS S = EFI_SUCCESS;
using SK = SetupKind;
using F = Fault;

INSTANTIATE_TEST_SUITE_P(
    Options, PolicyTableTest,
    ::testing::Values(
        // byte 978 x current level; byte 3573 through 0, 1, 2, 3, 255
        PolicyCase{"Want0PadHigh", 0, 0, 1, SK::Full, F::None, 0, true, 0, true, S},
        PolicyCase{"Want0PadLow", 0, 0, 0, SK::Full, F::None, -1, false, 0, true, S},
        PolicyCase{"Want1PadLow", 1, 2, 0, SK::Full, F::None, 1, true, 1, true, S},
        PolicyCase{"Want1PadHigh", 1, 2, 1, SK::Full, F::None, -1, false, 1, true, S},
        PolicyCase{"NoRequest2PadLow", 2, 1, 0, SK::Full, F::None, -1, false, 0, true, S},
        PolicyCase{"NoRequest2PadHigh", 2, 3, 1, SK::Full, F::None, -1, false, 0, true, S},
        PolicyCase{"NoRequest255PadLow", 255, 255, 0, SK::Full, F::None, -1, false, 0, true, S},
        PolicyCase{"NoRequest255PadHigh", 255, 2, 1, SK::Full, F::None, -1, false, 1, true, S},
        // option bytes beyond the stored Setup
        PolicyCase{"Byte3573Absent", 1, 2, 0, SK::To978, F::None, 1, true, -1, true, S},
        PolicyCase{"BothBytesAbsent", 1, 2, 0, SK::Before978, F::None, -1, false, -1, true, S},
        // Setup cannot be read: no level written, no reset, the error returned
        PolicyCase{"NoVariablePpi", 1, 2, 0, SK::Full, F::NoVariablePpi, -1, false, -1, true,
                   EFI_NOT_FOUND},
        PolicyCase{"GetVariableFails", 1, 2, 0, SK::Full, F::GetVariableFails, -1, false, -1, true,
                   EFI_DEVICE_ERROR},
        PolicyCase{"SetupAbsent", 1, 2, 0, SK::Absent, F::None, -1, false, -1, true, EFI_NOT_FOUND},
        PolicyCase{"SetupTooLarge", 1, 2, 0, SK::TooLarge, F::None, -1, false, -1, true,
                   EFI_BUFFER_TOO_SMALL},
        // pad 0x01010000 cannot be read or driven: no reset; the result is the Setup read's
        PolicyCase{"PadNotOwned", 1, 2, 0, SK::Full, F::PadNotOwned, -1, false, 1, false, S},
        PolicyCase{"LevelReadFails", 1, 2, 0, SK::Full, F::LevelReadFails, 1, false, 1, false, S},
        PolicyCase{"LevelWriteFails", 1, 0, 0, SK::Full, F::LevelWriteFails, -1, false, 0, true, S},
        PolicyCase{"Want0LevelWriteFails", 0, 0, 1, SK::Full, F::LevelWriteFails, -1, false, 0,
                   true, S},
        // the level does not follow the write, or cannot be read back: no reset (the next
        // boot would find the old level and reset again), the run goes on with 0x01020015
        PolicyCase{"Want1PadTxLocked", 1, 2, 0, SK::Full, F::TxLocked, 1, false, 1, true, S},
        PolicyCase{"Want0PadTxLocked", 0, 0, 1, SK::Full, F::TxLocked, 0, false, 0, true, S},
        PolicyCase{"Want1ReadBackFails", 1, 2, 0, SK::Full, F::ReadBackFails, 1, false, 1, true,
                   S}),
    [](const auto &info) { return std::string(info.param.Name); });

// ---- the Setup read and the unconditional rewrite ------------------------------------------

TEST_F(PolicyTest, ReadsSetupThroughTheVariablePpi) {
  PutSetup(kSetupSize, 2, 0);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  const auto locates = pei.Calls().CallsTo("LocatePpi");
  ASSERT_EQ(locates.size(), 1u);
  EXPECT_NE(locates[0].detail.find("instance=0"), std::string::npos) << locates[0].detail;
  ASSERT_EQ(pei.Variables().Calls().size(), 1u);
  const VariableCall &get = pei.Variables().Calls()[0];
  EXPECT_EQ(get.kind, VariableCall::kGet);
  EXPECT_EQ(get.name, u"Setup");
  EXPECT_TRUE(EfiGuidEqual(get.guid, gSetupVariableGuid));
  EXPECT_FALSE(get.attributes_wanted);
  EXPECT_EQ(get.size_in, kSetupSize);
}

// The read-back adds one ownership read and one DW0 read of the pad, between the level write
// and the reset, and only when the level changes.
TEST_F(PolicyTest, ALevelChangeIsReadBackBetweenTheWriteAndTheReset) {
  const auto resetPad = sim::VirtualBoard::PadRegs(kResetPad);
  board.SetPadDw0(kResetPad, kStartDw0);
  PutSetup(kSetupSize, 1, 0);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  const auto writes = WritesTo(resetPad.Dw0);
  ASSERT_EQ(writes.size(), 2u);
  ASSERT_GE(board.Log().size(), writes[1].first + 4);
  const std::vector<sim::Access> from(board.Log().begin() + writes[1].first,
                                      board.Log().begin() + writes[1].first + 4);
  const std::vector<sim::Access> expected = {{HwMmioWrite, 32, resetPad.Dw0, 0x00800201},
                                             {HwMmioRead, 32, resetPad.Ownership, 0},
                                             {HwMmioRead, 32, resetPad.Dw0, 0x00800201},
                                             {HwIoWrite, 8, 0xCF9, 0x0E}};
  EXPECT_EQ(from, expected);
}

TEST_F(PolicyTest, NoLevelChangeNoReadBack) {
  const auto resetPad = sim::VirtualBoard::PadRegs(kResetPad);
  board.SetPadDw0(kResetPad, kStartDw0 | 1);
  PutSetup(kSetupSize, 1, 0);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  std::vector<sim::Access> dw0Reads;
  for (const sim::Access &a : board.Log()) {
    if (a.Kind == HwMmioRead && a.Address == resetPad.Dw0) {
      dw0Reads.push_back(a);
    }
  }
  // The record read, the rewrite's read-modify-write, the level read.
  EXPECT_EQ(dw0Reads.size(), 3u);
}

TEST_F(PolicyTest, PadAlreadyAnOutputIsWrittenBackAllTheSame) {
  const auto resetPad = sim::VirtualBoard::PadRegs(kResetPad);
  board.SetPadDw0(kResetPad, 0x00000201);
  PutSetup(kSetupSize, 1, 0);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  const auto writes = WritesTo(resetPad.Dw0);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].second, 0x00000201u);
  EXPECT_EQ(board.ResetCount(), 0u);
}

} // namespace
} // namespace peitest
