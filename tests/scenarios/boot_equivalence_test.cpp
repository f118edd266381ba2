// Every boot scenario on the host build and on the shipped images: both must leave the same
// record (hardware access log, firmware calls, statuses, hook answers, variables, strings,
// SMBIOS edits, registrations, pool, board state). A difference prints both sides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "boot_scenarios.h"
#include "host_backend.h"
#include "image_backend.h"

namespace {

using scenarios::Scenario;

boot::ImageBackend::Options Images(bool peiFromFlash) {
  return {.ImageDir = BOARD_IMAGE_DIR, .PeiFromFlash = peiFromFlash};
}

class BootEquivalenceTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(BootEquivalenceTest, ImagesLeaveTheRecordOfTheHostBuild) {
  const Scenario &scenario = GetParam();
  boot::HostBackend host;
  boot::BootRecord expected = scenarios::RunScenario(scenario, host);
  boot::ImageBackend images(Images(true));
  boot::BootRecord actual = scenarios::RunScenario(scenario, images);

  std::string diff = boot::CompareRecords(expected, host.Name(), actual, images.Name(),
                                          {.IgnorePeiDeviceIdReads = true});
  EXPECT_TRUE(diff.empty()) << "the images differ from the host build:\n" << diff;
  std::string text = actual.Text();
  for (const std::string &fact : scenario.MustShow) {
    EXPECT_THAT(text, ::testing::HasSubstr(fact)) << "scenario " << scenario.Name;
  }
  for (const std::string &fact : scenario.MustNotShow) {
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(fact))) << "scenario " << scenario.Name;
  }
  if (HasFailure()) {
    std::cout << "---- record of the images ----\n" << text;
  }
}

// From RAM the PEI image keeps its identification caches like the host build: no difference
// is left out of the comparison.
class PeiInRamEquivalenceTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(PeiInRamEquivalenceTest, PeiImageInRamLeavesExactlyTheRecordOfTheHostBuild) {
  const Scenario &scenario = GetParam();
  boot::HostBackend host;
  boot::BootRecord expected = scenarios::RunScenario(scenario, host);
  boot::ImageBackend images(Images(false));
  boot::BootRecord actual = scenarios::RunScenario(scenario, images);
  std::string diff = boot::CompareRecords(expected, host.Name(), actual, images.Name());
  EXPECT_TRUE(diff.empty()) << diff;
}

std::vector<Scenario> PeiScenarios() {
  std::vector<Scenario> pei;
  for (const Scenario &s : scenarios::AllScenarios()) {
    if (s.RunsPei) {
      pei.push_back(s);
    }
  }
  return pei;
}

std::string ScenarioName(const ::testing::TestParamInfo<Scenario> &info) {
  return info.param.Name;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, BootEquivalenceTest,
                         ::testing::ValuesIn(scenarios::AllScenarios()), ScenarioName);
INSTANTIATE_TEST_SUITE_P(Scenarios, PeiInRamEquivalenceTest, ::testing::ValuesIn(PeiScenarios()),
                         ScenarioName);

} // namespace
