// The NVAR walk finds again the records the builder lays out, and stops where the module's walk
// would stop trusting the image.
#include <gtest/gtest.h>

#include "nvar_image.h"

namespace {

TEST(NvarWalk, FindsEveryRecordOfABuiltImageWithItsNameAndData) {
  const std::vector<NvarRecordSpec> records = {NvarRecord("Setup", 5, 0x11),
                                               NvarRecord("PNP0501_1_NV", 2)};
  const std::vector<UINT8> image = NvarImage(records);
  const std::vector<NvarRecordView> found = NvarWalk(image);
  ASSERT_EQ(found.size(), 2u);
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].name, records[i].name);
    EXPECT_EQ(found[i].name_end + 1, NvarImageOffset(records, i, 0)); // data after the zero byte
    EXPECT_EQ(found[i].end, NvarImageOffset(records, i, records[i].data.size()));
  }
  EXPECT_EQ(found[1].end, image.size());
}

struct StopCase {
  const char *name;
  NvarRecordSpec second;
  std::size_t records;      // records the walk returns
  std::size_t last_end_cut; // bytes by which the last record's end falls short of its size
};

class NvarWalkStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(NvarWalkStop, AtAnUntrustworthyRecord) {
  const StopCase &c = GetParam();
  const std::vector<NvarRecordSpec> records = {NvarRecord("Setup", 4), c.second};
  const std::vector<UINT8> image = NvarImage(records);
  const std::vector<NvarRecordView> found = NvarWalk(image);
  ASSERT_EQ(found.size(), c.records);
  EXPECT_EQ(found.back().end, image.size() - c.last_end_cut);
}

NvarRecordSpec Claiming(UINT16 size) {
  NvarRecordSpec r = NvarRecord("Lang", 3);
  r.size_field = size;
  return r;
}
NvarRecordSpec Signed(const char *signature) {
  NvarRecordSpec r = NvarRecord("Lang", 3);
  r.signature = signature;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NvarWalkStop,
    ::testing::Values(StopCase{"WholeImage", NvarRecord("Lang", 3), 2, 0},
                      // The size runs past the image: the record ends with the image.
                      StopCase{"SizeBeyondTheImage", Claiming(0x200), 2, 0},
                      // A zero size would never advance: the walk ends before it.
                      StopCase{"ZeroSize", Claiming(0), 1, 11 + 5 + 3},
                      StopCase{"OtherSignature", Signed("NVAX"), 1, 11 + 5 + 3}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
