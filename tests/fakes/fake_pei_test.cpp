// The fake PEI core: PPI database, notifications, pool, read-only variable PPI.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "board_interfaces.h"
#include "fake_dxe.h"
#include "fake_pei.h"
#include "uefi_dxe.h"

namespace {

// Calls the fake PEI core through its services table and checks PPI lookup, notifications, pool
// limits and the read-only variable PPI. Notify callbacks are plain functions, so they report
// through a global list that the fixture clears before each test. Installing and registering may
// come in either order, and the tests cover both. The last test puts a DXE and a PEI fake on one
// variable store, so that a value written on one side is read on the other.
struct NotifyCall {
  const EFI_PEI_SERVICES **services;
  const EFI_PEI_NOTIFY_DESCRIPTOR *descriptor;
  VOID *ppi;
};
std::vector<NotifyCall> notify_calls;

// Stores the raw pointers without following them, so a test can check that it got the very
// services pointer, descriptor and PPI it set up.
EFI_STATUS EFIAPI RecordNotify(const EFI_PEI_SERVICES **services,
                               const EFI_PEI_NOTIFY_DESCRIPTOR *descriptor, VOID *ppi) {
  notify_calls.push_back({services, descriptor, ppi});
  return EFI_SUCCESS;
}

// A list with a single entry: the terminate flag marks its end, and without it a walk would read
// on past this object. The fake hands the same address back to the callback, so the descriptor has
// to outlive the registration; static storage sees to that.
const EFI_PEI_NOTIFY_DESCRIPTOR kTriggerNotify = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK |
                                                      EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                  &gBoardPeiTriggerPpiGuid, RecordNotify};

class FakePeiTest : public ::testing::Test {
protected:
  void SetUp() override { notify_calls.clear(); }

  FakePei pei;
  // Taken from pei, so it must be declared after it. PEI calls pass this pointer to the table
  // pointer back as their first argument.
  const EFI_PEI_SERVICES **services = pei.PeiServices();
};

TEST_F(FakePeiTest, NotificationRunsWhenThePpiIsInstalled) {
  ASSERT_EQ((*services)->NotifyPpi(services, &kTriggerNotify), EFI_SUCCESS);
  // Registering alone runs nothing while the PPI is absent; the callback waits for the install.
  EXPECT_TRUE(notify_calls.empty());

  int trigger = 0;
  pei.InstallPpiFromTest(gBoardPeiTriggerPpiGuid, &trigger);
  ASSERT_EQ(notify_calls.size(), 1u);
  EXPECT_EQ(notify_calls[0].services, services);
  EXPECT_EQ(notify_calls[0].descriptor, &kTriggerNotify);
  EXPECT_EQ(notify_calls[0].ppi, &trigger);
  // The callback run is logged as PpiNotify, while the install made by the test leaves no
  // InstallPpi entry that could be mistaken for a call by the code under test.
  EXPECT_EQ(pei.Calls().Services(), (std::vector<std::string>{"NotifyPpi", "PpiNotify"}));
}

TEST_F(FakePeiTest, NotificationForAnInstalledPpiRunsAtOnce) {
  int trigger = 0;
  // The PPI is there first, so the callback has to run inside NotifyPpi, before it returns.
  pei.InstallPpiFromTest(gBoardPeiTriggerPpiGuid, &trigger);
  ASSERT_EQ((*services)->NotifyPpi(services, &kTriggerNotify), EFI_SUCCESS);
  ASSERT_EQ(notify_calls.size(), 1u);
  EXPECT_EQ(notify_calls[0].ppi, &trigger);
}

TEST_F(FakePeiTest, InstalledPpiIsLocatedByInstanceWithItsDescriptor) {
  int first = 0;
  int second = 0;
  // Both entries share one GUID, and the terminate flag sits on the last alone. Instances count
  // from zero in list order, so 0 finds first, 1 finds second and 2 is past the end.
  const EFI_PEI_PPI_DESCRIPTOR list[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &gBoardPeiHookPpiGuid, &first},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gBoardPeiHookPpiGuid,
       &second}};
  ASSERT_EQ((*services)->InstallPpi(services, list), EFI_SUCCESS);

  EFI_PEI_PPI_DESCRIPTOR *descriptor = nullptr;
  VOID *ppi = nullptr;
  ASSERT_EQ((*services)->LocatePpi(services, &gBoardPeiHookPpiGuid, 1, &descriptor, &ppi),
            EFI_SUCCESS);
  // The result points into the caller's own array rather than to a copy, so such a list must live
  // as long as the PPI can be located.
  EXPECT_EQ(descriptor, &list[1]);
  EXPECT_EQ(ppi, &second);
  // The descriptor result is optional: null is accepted and the PPI is still returned.
  ASSERT_EQ((*services)->LocatePpi(services, &gBoardPeiHookPpiGuid, 0, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &first);
  EXPECT_EQ((*services)->LocatePpi(services, &gBoardPeiHookPpiGuid, 2, nullptr, &ppi),
            EFI_NOT_FOUND);
}

TEST_F(FakePeiTest, DescriptorsWithoutTheRightFlagsAreRefused) {
  int ppi = 0;
  // Both descriptors end their list properly and lack just the flag that says what kind they are,
  // so the refusal can be put down to that flag.
  const EFI_PEI_PPI_DESCRIPTOR no_ppi_flag = {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                              &gBoardPeiHookPpiGuid, &ppi};
  const EFI_PEI_NOTIFY_DESCRIPTOR no_notify_flag = {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                    &gBoardPeiTriggerPpiGuid, RecordNotify};
  EXPECT_EQ((*services)->InstallPpi(services, &no_ppi_flag), EFI_INVALID_PARAMETER);
  EXPECT_EQ((*services)->NotifyPpi(services, &no_notify_flag), EFI_INVALID_PARAMETER);
  // A refusal leaves nothing behind in either database.
  EXPECT_FALSE(pei.IsInstalled(gBoardPeiHookPpiGuid));
  EXPECT_TRUE(pei.Notifications().empty());
}

TEST_F(FakePeiTest, PoolPastItsBudgetAnswersOutOfResources) {
  VOID *buffer = nullptr;
  // One byte over the budget checks the limit itself; the all-ones size below checks that adding
  // up sizes does not wrap into a small number.
  EXPECT_EQ((*services)->AllocatePool(services, PoolLedger::kBudget + 1, &buffer),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ((*services)->AllocatePool(services, ~UINTN{0}, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(pei.Pool().Outstanding().empty());
}

TEST_F(FakePeiTest, FaultsPerServiceAndAWarningAfterTheWork) {
  // Used up by the first call, so the identical request after it succeeds.
  pei.InjectFault("AllocatePool", EFI_OUT_OF_RESOURCES);
  // With run_service the install is carried out and its status is then replaced, so the caller
  // sees a warning although the PPI is present.
  pei.InjectFault("InstallPpi", EFI_WARN_WRITE_FAILURE, {.run_service = true});
  VOID *buffer = nullptr;
  EXPECT_EQ((*services)->AllocatePool(services, 12, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
  ASSERT_EQ((*services)->AllocatePool(services, 12, &buffer), EFI_SUCCESS);
  ASSERT_EQ(pei.Pool().Outstanding().size(), 1u);
  EXPECT_EQ(pei.Pool().Outstanding()[0].size, 12u);

  int ppi = 0;
  const EFI_PEI_PPI_DESCRIPTOR descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI |
                                                 EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                             &gBoardPeiHookPpiGuid, &ppi};
  EXPECT_EQ((*services)->InstallPpi(services, &descriptor), EFI_WARN_WRITE_FAILURE);
  EXPECT_TRUE(pei.IsInstalled(gBoardPeiHookPpiGuid));
}

TEST_F(FakePeiTest, CallWithForeignServicesPointerFails) {
  // Points to the same table but lives at another address. The fake compares the address it is
  // given, so a matching table is not enough.
  const EFI_PEI_SERVICES *other = *services;
  VOID *buffer = nullptr;
  EXPECT_NONFATAL_FAILURE((*services)->AllocatePool(&other, 4, &buffer), "PeiServices pointer");
}

TEST(FakePeiVariablesTest, VariablePpiReadsTheStoreSharedWithDxe) {
  // Declared before both fakes because they work on it by reference, so it must be destroyed after
  // them.
  VariableStore store;
  FakeDxe dxe(store);
  FakePei pei(store);
  const UINT8 setup[] = {0x10, 0x20, 0x30};
  ASSERT_EQ(dxe.RuntimeServices()->SetVariable(u"Setup", &gSetupVariableGuid,
                                               EFI_VARIABLE_BOOTSERVICE_ACCESS, 3, setup),
            EFI_SUCCESS);

  const EFI_PEI_SERVICES **services = pei.PeiServices();
  VOID *found = nullptr;
  ASSERT_EQ((*services)->LocatePpi(services, &gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, &found),
            EFI_SUCCESS);
  auto *ppi = static_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(found);
  UINT8 buffer[8] = {};
  // One byte short of the stored three: the call fails and reports the size needed.
  UINTN size = 2;
  EXPECT_EQ(ppi->GetVariable(ppi, u"Setup", &gSetupVariableGuid, nullptr, &size, buffer),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  // Size goes in as the capacity, 8, and comes back as the length of the data, 3, so it has to be
  // set again before each call.
  size = sizeof buffer;
  EXPECT_EQ(ppi->GetVariable(ppi, u"Setup", &gSetupVariableGuid, nullptr, &size, buffer),
            EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(buffer[2], 0x30);

  // Lets a test play a platform without variable access; the lookup then fails like that of a PPI
  // that was not installed.
  pei.RemoveVariablePpi();
  EXPECT_EQ((*services)->LocatePpi(services, &gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, &found),
            EFI_NOT_FOUND);
}

} // namespace
