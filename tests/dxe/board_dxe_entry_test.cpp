// Driver entry: installation, event registration, identification on every path, and the
// withdrawal of the hook protocol when the entry fails (or, when the withdrawal is refused, an
// entry that succeeds so that the image and its installed table stay).
#include <algorithm>

#include <ostream>

#include "dxe_fixture.h"

namespace {

struct EntryCase {
  const char *name;
  EFI_STATUS install_fault; // 0: the call succeeds
  EFI_STATUS event_fault;
  EFI_STATUS uninstall_fault;
  EFI_STATUS returned;
  bool hook_installed_after;
  bool withdrawn; // an UninstallProtocolInterface call ends the entry
};
void PrintTo(const EntryCase &c, std::ostream *os) {
  *os << c.name;
}

class EntryTest : public DxeTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryTest, IdentifiesOnEveryPathAndReturnsTheEventStatus) {
  const EntryCase &c = GetParam();
  board.SetStraps(0, 3); // standard board without a patcher: one model, one revision string
  if (c.install_fault != 0) {
    dxe.InjectFault("InstallProtocolInterface", c.install_fault);
  }
  if (c.event_fault != 0) {
    dxe.InjectFault("CreateEventEx", c.event_fault);
  }
  if (c.uninstall_fault != 0) {
    dxe.InjectFault("UninstallProtocolInterface", c.uninstall_fault);
  }

  EXPECT_EQ(BoardDxeEntryPoint(dxe.ImageHandle(), dxe.SystemTable()), c.returned);

  EXPECT_EQ(mBootServices, dxe.BootServices());
  EXPECT_EQ(mRuntimeServices, dxe.RuntimeServices());
  EXPECT_EQ(dxe.FindProtocol(gBoardHookProtocolGuid) == &mBoardHookProtocol,
            c.hook_installed_after);

  // Install, event, then identification (it hands over the strings), then the withdrawal.
  std::vector<std::string> expected = {"InstallProtocolInterface", "CreateEventEx",
                                       "LocateProtocol", "SetBoardString", "SetBoardString"};
  if (c.withdrawn) {
    expected.push_back("UninstallProtocolInterface");
  }
  EXPECT_EQ(Services(), expected);
  if (c.withdrawn) {
    EXPECT_EQ(dxe.Calls().Log().back().status, c.uninstall_fault) << dxe.Calls().LogText();
  }
  EXPECT_EQ(info.StringCalls().size(), 2u);
  EXPECT_EQ(BoardRevision, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryTest,
    ::testing::Values(EntryCase{"BothSucceed", 0, 0, 0, EFI_SUCCESS, true, false},
                      EntryCase{"InstallFails", EFI_OUT_OF_RESOURCES, 0, 0, EFI_SUCCESS, false,
                                false},
                      EntryCase{"EventFailsOutOfResources", 0, EFI_OUT_OF_RESOURCES, 0,
                                EFI_OUT_OF_RESOURCES, false, true},
                      EntryCase{"EventFailsInvalidParameter", 0, EFI_INVALID_PARAMETER, 0,
                                EFI_INVALID_PARAMETER, false, true},
                      // A consumer holds the interface open: the table stays installed, so the
                      // image must stay too, and only a successful entry keeps it.
                      EntryCase{"EventFailsWithdrawalRefused", 0, EFI_OUT_OF_RESOURCES,
                                EFI_ACCESS_DENIED, EFI_SUCCESS, true, true},
                      EntryCase{"BothFail", EFI_OUT_OF_RESOURCES, EFI_UNSUPPORTED, 0,
                                EFI_UNSUPPORTED, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DxeTest, EntryRegistersTheReadyToBootNotification) {
  board.SetStraps(0, 3);
  ASSERT_EQ(BoardDxeEntryPoint(dxe.ImageHandle(), dxe.SystemTable()), EFI_SUCCESS);

  ASSERT_EQ(dxe.Events().size(), 1u);
  const FakeDxe::EventRecord &event = dxe.Events()[0];
  EXPECT_EQ(event.type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(event.notify_tpl, TPL_CALLBACK);
  EXPECT_EQ(event.notify, &BoardReadyToBoot);
  EXPECT_EQ(event.context, nullptr);
  ASSERT_TRUE(event.group.has_value());
  EXPECT_TRUE(EfiGuidEqual(*event.group, gEfiEventReadyToBootGuid));
}

TEST_F(DxeTest, ReadyToBootSignalledTwiceRunsTheFixUpsOnce) {
  board.SetStraps(0, 3);
  ASSERT_EQ(BoardDxeEntryPoint(dxe.ImageHandle(), dxe.SystemTable()), EFI_SUCCESS);
  board.ClearLog();

  EXPECT_EQ(dxe.SignalEventGroup(gEfiEventReadyToBootGuid), 1u);
  EXPECT_EQ(dxe.SignalEventGroup(gEfiEventReadyToBootGuid), 0u);

  EXPECT_EQ(dxe.Events()[0].notifications, 1u);
  EXPECT_FALSE(dxe.Events()[0].open);
  const auto &log = board.Log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const sim::Access &a) {
                            return a.Kind == HwMmioWrite && a.Address == 0xFDCA4100;
                          }),
            1);
}

TEST_F(DxeTest, ASecondCaptureChangesNothing) {
  CaptureServices();
  EFI_SYSTEM_TABLE other = *dxe.SystemTable();
  other.BootServices = nullptr;
  other.RuntimeServices = nullptr;

  CaptureServiceContext(&other);

  EXPECT_EQ(mBootServices, dxe.BootServices());
  EXPECT_EQ(mRuntimeServices, dxe.RuntimeServices());
}

} // namespace
