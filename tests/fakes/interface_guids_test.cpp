// The GUID constants against their registry form, byte by byte. The texts below are written
// here a second time on purpose: they are the expectation, copied from the interfaces'
// definitions, so that a mistyped byte in board_interfaces.h fails here.
#include <gtest/gtest.h>

#include "board_interfaces.h"
#include "efi_text.h"

namespace {

struct GuidCase {
  const char *name;
  const EFI_GUID *guid;
  const char *text;
};

const GuidCase kGuids[] = {
    {"BoardHookProtocol", &gBoardHookProtocolGuid, "6B588D7C-C72E-4A78-8858-77E1DA8FC7F7"},
    {"BoardInfoProtocol", &gBoardInfoProtocolGuid, "11B34006-D85B-4D0A-A290-D5A571310EF7"},
    {"SmbiosEditProtocol", &gSmbiosEditProtocolGuid, "5E90A50D-6955-4A49-9032-DA3812F8E8E5"},
    {"BoardPeiHookPpi", &gBoardPeiHookPpiGuid, "A0E5A45F-5374-46B3-B51E-D310B2C48AAE"},
    {"BoardPeiTriggerPpi", &gBoardPeiTriggerPpiGuid, "9CA93627-B65B-4324-A202-C0B461764543"},
    {"EventReadyToBoot", &gEfiEventReadyToBootGuid, "7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B"},
    {"PeiReadOnlyVariable2Ppi", &gEfiPeiReadOnlyVariable2PpiGuid,
     "2AB86EF5-ECB5-4134-B556-3854CA1FE1B4"},
    {"SmmBase2Protocol", &gEfiSmmBase2ProtocolGuid, "F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191"},
    {"SmmSxDispatch2Protocol", &gEfiSmmSxDispatch2ProtocolGuid,
     "456D2859-A84B-4E47-A2EE-3276D886997D"},
    {"SmmPowerButtonDispatch2Protocol", &gEfiSmmPowerButtonDispatch2ProtocolGuid,
     "1B1183FA-1823-46A7-8872-9C578755409D"},
    {"SetupVariable", &gSetupVariableGuid, "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"},
    {"StdDefaultsVariable", &gStdDefaultsVariableGuid, "4599D26F-1A11-49B8-B91F-858745CFF824"},
    {"Pnp0501Variable", &gPnp0501VariableGuid, "560BF58A-1E0D-4D7E-953F-2980A261E031"},
};

class InterfaceGuidTest : public ::testing::TestWithParam<GuidCase> {};

TEST_P(InterfaceGuidTest, MatchesRegistryForm) {
  const GuidCase &c = GetParam();
  auto parsed = ParseGuid(c.text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(EfiGuidEqual(*c.guid, *parsed)) << GuidText(*c.guid) << " vs " << c.text;
  EXPECT_EQ(GuidText(*c.guid), c.text);
}

INSTANTIATE_TEST_SUITE_P(AllGuids, InterfaceGuidTest, ::testing::ValuesIn(kGuids),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
