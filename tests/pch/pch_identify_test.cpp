// PCH identification: device-id lists, the two caches, and results that do not depend on
// whether a store to the caches survives.
#include "pch_test_support.h"

namespace pchtest {
namespace {

struct IdCase {
  uint16_t DeviceId;
  PCH_SERIES Series;
};

std::vector<IdCase> AllIdCases() {
  std::vector<IdCase> cases;
  for (uint16_t id = 0xA13F; id <= 0xA152; ++id) {
    bool h = id >= 0xA140 && id <= 0xA151 && id != 0xA14C;
    cases.push_back({id, h ? PchSeriesH : PchSeriesUnknown});
  }
  for (uint16_t id = 0x9D3F; id <= 0x9D49; ++id) {
    bool lp = id == 0x9D40 || id == 0x9D41 || id == 0x9D42 || id == 0x9D43 || id == 0x9D46 ||
              id == 0x9D48;
    cases.push_back({id, lp ? PchSeriesLp : PchSeriesUnknown});
  }
  cases.push_back({0xFFFF, PchSeriesUnknown});
  cases.push_back({0x0000, PchSeriesUnknown});
  return cases;
}

class DeviceIdTest : public PchTest, public ::testing::WithParamInterface<IdCase> {};

TEST_P(DeviceIdTest, SeriesAndKnownFollowTheLists) {
  board.SetLpcDeviceId(GetParam().DeviceId);
  board.ClearLog();
  PCH_SERIES expected = GetParam().Series;
  EXPECT_EQ(PchDetectSeries(), expected);
  EXPECT_EQ(PchIsKnown(), expected == PchSeriesUnknown ? PchNotKnown : PchKnown);
  // One 16-bit read of the LPC bridge's device id per lookup.
  EXPECT_EQ(Trace(), (std::vector<std::string>{"R16 E00F8002", "R16 E00F8002"}));
}

INSTANTIATE_TEST_SUITE_P(Lists, DeviceIdTest, ::testing::ValuesIn(AllIdCases()),
                         [](const auto &info) {
                           return "Id" + host_text::HexDigits(info.param.DeviceId, 4);
                         });

TEST(DeviceIdLists, SeventeenHAndSixLp) {
  int h = 0, lp = 0;
  for (const auto &c : AllIdCases()) {
    h += c.Series == PchSeriesH;
    lp += c.Series == PchSeriesLp;
  }
  EXPECT_EQ(h, 17);
  EXPECT_EQ(lp, 6);
}

TEST_F(PchTest, DefiniteAnswerIsCachedAndTheDeviceIdNotReadAgain) {
  board.ClearLog();
  EXPECT_EQ(PchDetectSeries(), PchSeriesH);
  EXPECT_EQ(PchIsKnown(), PchKnown);
  EXPECT_EQ(mPchSeriesCache, PchSeriesH);
  EXPECT_EQ(mPchKnownCache, PchKnown);
  // The board changes; the cached answers stay and no further read is made.
  board.SetLpcDeviceId(kLp);
  board.ClearLog();
  EXPECT_EQ(PchDetectSeries(), PchSeriesH);
  EXPECT_EQ(PchIsKnown(), PchKnown);
  EXPECT_TRUE(board.Log().empty());
}

TEST_F(PchTest, UndeterminedAnswerIsLookedUpAgainAtEveryCall) {
  board.SetLpcDeviceId(kNeither);
  for (int call = 0; call < 3; ++call) {
    board.ClearLog();
    EXPECT_EQ(PchDetectSeries(), PchSeriesUnknown);
    EXPECT_EQ(PchIsKnown(), PchNotKnown);
    EXPECT_EQ(board.Log().size(), 2u) << "call " << call;
    EXPECT_EQ(mPchSeriesCache, PchSeriesUnknown);
    EXPECT_EQ(mPchKnownCache, PchNotKnown);
  }
  // A PCH that turns out to be known later is then found.
  board.SetLpcDeviceId(kLp);
  EXPECT_EQ(PchDetectSeries(), PchSeriesLp);
  EXPECT_EQ(PchIsKnown(), PchKnown);
}

// Where the module runs in place from flash the stores to the caches are lost. Every pad
// operation gives the same result and the same register writes whether or not they survive.
TEST_F(PchTest, ResultsDoNotDependOnCacheStoresSurviving) {
  auto run = [this](bool loseStores) {
    ResetCaches();
    board.SetPadDw0(0x0106000C, 0);
    board.SetPadInput(0x0106000C, true);
    board.SetPadDw0(0x01010000, 0);
    board.SetPadDw1(0x01010000, 0);
    board.SetPadCfgLocked(0x01010000, false);
    board.ClearLog();
    std::vector<uint64_t> results;
    auto step = [&](uint64_t r) {
      results.push_back(r);
      if (loseStores) {
        ResetCaches();
      }
    };
    UINT32 value = 0;
    step(GpioAccessPadDw0(0x0106000C, 2, FALSE, &value));
    step(value);
    value = 1;
    step(GpioAccessPadDw0(0x0106000C, 1, TRUE, &value));
    step(GpioAccessTxState(0x0206000C, FALSE, &value));
    step(GpioIsPadOfThisPch(0x01000000));
    UINTN count = 0;
    step(GpioGroupTable(&count) == mGpioGroupTableH);
    step(count);
    PAD_CONFIG_RECORD record{};
    step(GpioReadPadConfig(0x01010000, &record));
    step(record.Word[0]);
    step(GpioWritePadConfig(0x01010000, &record));
    step(GpioLockPad(LockConfiguration, 0x01010000));
    return std::make_pair(results, Writes());
  };
  auto kept = run(false);
  auto lost = run(true);
  EXPECT_EQ(kept.first, lost.first);
  EXPECT_EQ(kept.second, lost.second);
}

} // namespace
} // namespace pchtest
