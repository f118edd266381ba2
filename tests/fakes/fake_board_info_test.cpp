// The BOARD_INFO_PROTOCOL double: string hand-overs, size rewrites, locator table.
#include <gtest/gtest.h>

#include "fake_board_info.h"

namespace {

// Installs the board-info double into a fake DXE environment, finds it again through
// LocateProtocol and calls it through its function pointers. The double keeps the string and
// locator records, while the call log, fault injection and pool belong to the shared FakeDxe. A
// test therefore arranges overrides or faults first, calls through the located interface, then
// compares both sets of records. The leak check in TearDown closes each test.
class FakeBoardInfoTest : public ::testing::Test {
protected:
  void SetUp() override { info.Install(); }
  void TearDown() override { dxe.ExpectNoLeaks(); }

  BOARD_INFO_PROTOCOL *Locate() {
    VOID *found = nullptr;
    EXPECT_EQ(dxe.BootServices()->LocateProtocol(&gBoardInfoProtocolGuid, nullptr, &found),
              EFI_SUCCESS);
    return static_cast<BOARD_INFO_PROTOCOL *>(found);
  }

  FakeDxe dxe;
  // Built from dxe, so it has to be declared after it; destruction in reverse order then keeps dxe
  // alive longer than the double.
  FakeBoardInfo info{dxe};
};

TEST_F(FakeBoardInfoTest, RecordsEachHandOverAndRewritesTheSizeOnlyInTheChosenCall) {
  // Calls count from one: the first turns the caller's 24 into 99, the second leaves its 10 alone.
  info.OverwriteSizeDuringCall(1, 99);
  BOARD_INFO_PROTOCOL *protocol = Locate();
  ASSERT_NE(protocol, nullptr);

  UINT64 size = 24;
  EXPECT_EQ(protocol->SetBoardString(5, &size, u"ZORVAK-LVDS"), EFI_SUCCESS);
  EXPECT_EQ(size, 99u);
  size = 10;
  EXPECT_EQ(protocol->SetBoardString(10, &size, u"1.03"), EFI_SUCCESS);
  EXPECT_EQ(size, 10u);

  ASSERT_EQ(info.StringCalls().size(), 2u);
  EXPECT_EQ(info.StringCalls()[0].field, 5u);
  // The record keeps the size as it was handed in, 24, not the 99 written back.
  EXPECT_EQ(info.StringCalls()[0].size, 24u);
  EXPECT_EQ(info.StringCalls()[0].text, u"ZORVAK-LVDS");
  EXPECT_EQ(info.StringCalls()[1].field, 10u);
  EXPECT_EQ(info.StringCalls()[1].text, u"1.03");
  EXPECT_EQ(dxe.Calls().Services(),
            (std::vector<std::string>{"LocateProtocol", "SetBoardString", "SetBoardString"}));
}

TEST_F(FakeBoardInfoTest, InjectedFailureIsRecordedAndLeavesTheSizeAlone) {
  // Aimed at the same call as the fault, so a size still at 18 shows that the injected failure
  // wins over the rewrite.
  info.OverwriteSizeDuringCall(1, 99);
  dxe.InjectFault("SetBoardString", EFI_DEVICE_ERROR);
  UINT64 size = 18;
  EXPECT_EQ(Locate()->SetBoardString(5, &size, u"ZORVAK-Q"), EFI_DEVICE_ERROR);
  EXPECT_EQ(size, 18u);
  ASSERT_EQ(info.StringCalls().size(), 1u);
  EXPECT_EQ(info.StringCalls()[0].status, EFI_DEVICE_ERROR);
}

TEST_F(FakeBoardInfoTest, LocatorsComeFromTheTableAndDefaultToZero) {
  info.SetDeviceLocator(1, 0xFFFF);
  info.SetDeviceLocator(33, 0xABCD00E0);
  BOARD_INFO_PROTOCOL *protocol = Locate();
  EXPECT_EQ(protocol->GetDeviceLocator(1), 0xFFFFu);
  EXPECT_EQ(protocol->GetDeviceLocator(33), static_cast<UINTN>(0xABCD00E0));
  // Locator 2 was not set and reads as zero, yet the query is still logged in call order.
  EXPECT_EQ(protocol->GetDeviceLocator(2), 0u);
  EXPECT_EQ(info.LocatorCalls(), (std::vector<UINTN>{1, 33, 2}));
}

TEST_F(FakeBoardInfoTest, UninstalledProviderIsNotFound) {
  info.Uninstall();
  // Starts non-null so that the null check below proves the failed lookup cleared it.
  VOID *found = &info;
  EXPECT_EQ(dxe.BootServices()->LocateProtocol(&gBoardInfoProtocolGuid, nullptr, &found),
            EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
}

} // namespace
