// Board identification: strap pads to type and revision, the strings handed to the provider,
// which patcher runs, and the provider lookup.
#include <cstring>

#include "dxe_fixture.h"
#include "nvar_image.h"

namespace {

constexpr UINT32 kStrapPads[5] = {0x0106000C, 0x0106000D, 0x0106000E, 0x0106000F, 0x01060010};

enum class Patcher { kNone, kPanel, kStandard };

struct IdentifyCase {
  UINT8 type, revision;
  Patcher patcher;
};

// What the provider and the variable store see, in order: hand-overs as
// "field size string" and variable writes as "set name".
std::vector<std::string> ExpectedHandOvers(const IdentifyCase &c) {
  static const char *const kRevisions[] = {"1.00", "1.01", "1.02", "1.03"};
  std::vector<std::string> out;
  if (c.type == 1) {
    out = {"5 24 ZORVAK-LVDS", "7 24 ZORVAK-LVDS"};
  } else {
    out = {"5 18 ZORVAK-Q"};
  }
  if (c.patcher == Patcher::kPanel) {
    out.insert(out.end(), {"set StdDefaults", "set PNP0501_1_NV", "set Setup"});
  } else if (c.patcher == Patcher::kStandard) {
    out.insert(out.end(), {"set StdDefaults", "set Setup"});
  }
  out.push_back(std::string("10 10 ") + kRevisions[c.revision]);
  return out;
}

class IdentifyTest : public DxeTest, public ::testing::WithParamInterface<IdentifyCase> {
protected:
  void SetUp() override {
    DxeTest::SetUp();
    Vars().Put(u"StdDefaults", gStdDefaultsVariableGuid, kStdDefaultsAttributes,
               NvarImage({NvarRecord("PNP0501_1_NV", 3), NvarRecord("Setup", kSetupSize)}));
    Vars().Put(u"PNP0501_1_NV", gPnp0501VariableGuid, kVariableAttributes, {9, 9, 9});
    PutSetup(std::vector<UINT8>(kSetupSize, 0));
    CaptureServices();
  }

  // Hand-overs and variable writes merged in call order.
  std::vector<std::string> Observed() {
    std::vector<std::string> out;
    std::size_t string_call = 0, set_call = 0;
    const auto sets = [&] {
      std::vector<VariableCall> s;
      for (const VariableCall &v : Vars().Calls()) {
        if (v.kind == VariableCall::kSet) {
          s.push_back(v);
        }
      }
      return s;
    }();
    for (const FakeCall &call : dxe.Calls().Log()) {
      if (call.service == "SetBoardString") {
        const auto &s = info.StringCalls()[string_call++];
        std::string text(s.text.begin(), s.text.end());
        out.push_back(std::to_string(s.field) + " " + std::to_string(s.size) + " " + text);
      } else if (call.service == "SetVariable") {
        const auto &name = sets[set_call++].name;
        out.push_back("set " + std::string(name.begin(), name.end()));
      }
    }
    return out;
  }
};

TEST_P(IdentifyTest, StrapsSelectStringsAndPatcher) {
  const IdentifyCase &c = GetParam();
  board.SetStraps(c.type, c.revision);

  IdentifyBoard();

  EXPECT_EQ(BoardType, c.type);
  EXPECT_EQ(BoardRevision, c.revision);
  EXPECT_EQ(Observed(), ExpectedHandOvers(c));
  std::vector<UINT8> setup = LiveSetup();
  EXPECT_EQ(setup[3855], c.patcher == Patcher::kPanel ? 1 : 0);
  EXPECT_EQ(setup[3574], c.patcher == Patcher::kStandard ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Straps, IdentifyTest,
    ::testing::Values(IdentifyCase{1, 0, Patcher::kPanel}, IdentifyCase{1, 1, Patcher::kPanel},
                      IdentifyCase{1, 3, Patcher::kPanel}, IdentifyCase{0, 0, Patcher::kStandard},
                      IdentifyCase{0, 1, Patcher::kStandard}, IdentifyCase{0, 2, Patcher::kNone},
                      IdentifyCase{0, 3, Patcher::kNone}, IdentifyCase{2, 1, Patcher::kStandard},
                      IdentifyCase{3, 2, Patcher::kNone}, IdentifyCase{4, 0, Patcher::kStandard},
                      IdentifyCase{5, 3, Patcher::kNone}, IdentifyCase{6, 1, Patcher::kStandard},
                      IdentifyCase{7, 0, Patcher::kStandard}, IdentifyCase{7, 2, Patcher::kNone}),
    [](const auto &info) {
      return "Type" + std::to_string(info.param.type) + "Rev" + std::to_string(info.param.revision);
    });

TEST(StrapPadConfigTest, HoldsTheRecordBytes) {
  const UINT8 expected[8] = {0xF1, 0x22, 0x20, 0x02, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&StrapPadConfig, expected, sizeof expected), 0);
}

// The strap pads' registers in the PCH private space of GPIO community port 0xAE: pads 12..16
// of their group, DW0 at 0x708 + 8 x (pad - 12), DW1 after it; 4-bit ownership slots in the
// words at 0x50 (pads 8..15) and 0x54 (pads 16..23); one host-ownership and one GPE-enable bit
// per pad in the words at 0xE0 and 0x170.
TEST_F(DxeTest, StrapPadsAreConfiguredThenReadInOrder) {
  constexpr uint64_t kLpcDeviceId = 0xE00F8002; // 0:31.0, offset 2
  constexpr uint64_t kCommunity = 0xFDAE0000;
  constexpr uint64_t kHostOwnership = kCommunity + 0xE0, kGpeEnable = kCommunity + 0x170;
  // Type 5 (straps 1, 0, 1), revision 2 (straps 0, 1): the input level is DW0 bit 1.
  constexpr UINT32 kInput[5] = {2, 0, 2, 0, 2};
  const auto dw0 = [&](unsigned i) { return kCommunity + 0x708 + 8 * i; };
  const auto ownership = [&](unsigned i) { return kCommunity + (i < 4 ? 0x50 : 0x54); };

  std::vector<sim::Access> expected = {{HwMmioRead, 16, kLpcDeviceId, 0xA145},
                                       {HwMmioRead, 16, kLpcDeviceId, 0xA145}};
  UINT32 host_owned = 0;
  for (unsigned i = 0; i < 5; ++i) {
    // The record's read-modify-writes: plain GPIO input (DW0 bit 8), DW1 0, host software
    // ownership on, GPE off.
    const UINT32 owned_after = host_owned | 1u << (12 + i);
    const std::vector<sim::Access> configure = {{HwMmioRead, 32, ownership(i), 0},
                                                {HwMmioRead, 32, dw0(i), kInput[i]},
                                                {HwMmioWrite, 32, dw0(i), 0x100 | kInput[i]},
                                                {HwMmioRead, 32, dw0(i) + 4, 0},
                                                {HwMmioWrite, 32, dw0(i) + 4, 0},
                                                {HwMmioRead, 32, kHostOwnership, host_owned},
                                                {HwMmioWrite, 32, kHostOwnership, owned_after},
                                                {HwMmioRead, 32, kGpeEnable, 0},
                                                {HwMmioWrite, 32, kGpeEnable, 0}};
    expected.insert(expected.end(), configure.begin(), configure.end());
    host_owned = owned_after;
  }
  for (unsigned i = 0; i < 5; ++i) {
    expected.push_back({HwMmioRead, 32, ownership(i), 0});
    expected.push_back({HwMmioRead, 32, dw0(i), 0x100 | kInput[i]});
  }
  board.SetStraps(5, 2);
  CaptureServices();
  info.Uninstall(); // no strings: nothing but the pads

  IdentifyBoard();

  EXPECT_EQ(board.Log(), expected);
  EXPECT_EQ(BoardType, 5);
  EXPECT_EQ(BoardRevision, 2);
  for (UINT32 pad : kStrapPads) {
    EXPECT_TRUE(board.PadHostSwOwned(pad)) << std::hex << pad;
    EXPECT_FALSE(board.PadGpeEnabled(pad)) << std::hex << pad;
  }
}

struct RefusedCase {
  const char *name;
  bool lp_pch;        // every strap pad refused
  UINT32 foreign_pad; // a strap pad owned by another agent (0: none)
  UINT8 straps_type, straps_revision;
  UINT8 type, revision; // as identified
};
void PrintTo(const RefusedCase &c, std::ostream *os) {
  *os << c.name;
}

class RefusedStrapTest : public DxeTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedStrapTest, ARefusedStrapCountsAsLow) {
  const RefusedCase &c = GetParam();
  board.SetStraps(c.straps_type, c.straps_revision);
  if (c.lp_pch) {
    board.SetLpcDeviceId(0x9D48);
  }
  if (c.foreign_pad != 0) {
    board.SetPadOwnership(c.foreign_pad, 1);
  }
  CaptureServices();

  IdentifyBoard();

  EXPECT_EQ(BoardType, c.type);
  EXPECT_EQ(BoardRevision, c.revision);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedStrapTest,
                         ::testing::Values(RefusedCase{"LpPch", true, 0, 7, 3, 0, 0},
                                           RefusedCase{"TypeBit0", false, 0x0106000C, 3, 1, 2, 1},
                                           RefusedCase{"RevisionBit1", false, 0x01060010, 1, 3, 1,
                                                       1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DxeTest, ProviderChangingTheSizeDoesNotChangeTheNextHandOver) {
  board.SetStraps(1, 0);
  info.OverwriteSizeDuringCall(1, 2);
  CaptureServices();

  IdentifyBoard();

  ASSERT_EQ(info.StringCalls().size(), 3u);
  EXPECT_EQ(info.StringCalls()[1].field, 7u);
  EXPECT_EQ(info.StringCalls()[1].size, 24u);
  EXPECT_EQ(info.StringCalls()[2].size, 10u);
}

TEST_F(DxeTest, WithoutProviderNoStringIsHandedOverAndThePatcherStillRuns) {
  info.Uninstall();
  board.SetStraps(0, 0);
  PutSetup(std::vector<UINT8>(kSetupSize, 0));
  Vars().Put(u"StdDefaults", gStdDefaultsVariableGuid, kStdDefaultsAttributes,
             NvarImage({NvarRecord("Setup", kSetupSize)}));
  CaptureServices();

  IdentifyBoard();

  EXPECT_TRUE(info.StringCalls().empty());
  EXPECT_EQ(dxe.Calls().Count("LocateProtocol"), 2u); // one lookup per hand-over
  EXPECT_EQ(LiveSetup()[3574], 1);
}

TEST_F(DxeTest, ProviderInstalledAfterAFailedLookupIsFoundAndCached) {
  info.Uninstall();
  CaptureServices();

  EXPECT_EQ(GetBoardInfoProtocol(), nullptr);
  EXPECT_EQ(GetBoardInfoProtocol(), nullptr);
  EXPECT_EQ(dxe.Calls().Count("LocateProtocol"), 2u);

  info.Install();
  EXPECT_EQ(GetBoardInfoProtocol(), info.Interface());
  EXPECT_EQ(GetBoardInfoProtocol(), info.Interface());
  EXPECT_EQ(dxe.Calls().Count("LocateProtocol"), 3u);
  EXPECT_EQ(mBoardInfoProtocol, info.Interface());
}

} // namespace
