// SMM module entry: the checks before registering, the four registrations and what stays
// registered after each failure, and the callback the dispatchers call.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_interfaces.h"
#include "board_smm.h"
#include "fake_smm.h"

namespace {

class SmmTest : public ::testing::Test {
protected:
  SmmTest() : smm(dxe) {
    mBootServices = nullptr;
    mSmmBase2 = nullptr;
    mSmst = nullptr;
    smm.InstallBase2();
  }
  EFI_STATUS Run() { return BoardSmmEntryPoint(dxe.ImageHandle(), dxe.SystemTable()); }
  std::vector<EFI_SLEEP_TYPE> SxTypes() const {
    std::vector<EFI_SLEEP_TYPE> out;
    for (const auto &r : smm.SxRegistrations()) {
      out.push_back(r.context.Type);
    }
    return out;
  }

  FakeDxe dxe;
  FakeSmm smm;
};

// ---- every path through the entry ----------------------------------------------------------

enum class Condition {
  None,
  NotInSmm,
  InSmmFails, // InSmm returns an error without an answer
  Base2Absent,
  GetSmstFails, // EFI_DEVICE_ERROR
  SxDispatchAbsent,
  S3Fails, // EFI_OUT_OF_RESOURCES from the first Sx registration
  S4Fails, // ... from the second
  S5Fails, // ... from the third
  PowerButtonAbsent,
  PowerButtonFails, // EFI_OUT_OF_RESOURCES from the power-button registration
};

struct EntryCase {
  const char *Name;
  Condition Given;
  EFI_STATUS Result;
  std::vector<EFI_SLEEP_TYPE> Sx; // registered sleep states, in order
  bool PowerButton;
  std::vector<std::string> Services;
};

void PrintTo(const EntryCase &c, std::ostream *os) {
  *os << c.Name;
}

class SmmEntryTest : public SmmTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(SmmEntryTest, ResultRegistrationsAndCalls) {
  const EntryCase &c = GetParam();
  switch (c.Given) {
  case Condition::None:
    break;
  case Condition::NotInSmm:
    smm.set_in_smm(false);
    break;
  case Condition::InSmmFails:
    dxe.InjectFault("InSmm", EFI_UNSUPPORTED);
    break;
  case Condition::Base2Absent:
    smm.UninstallBase2();
    break;
  case Condition::GetSmstFails:
    dxe.InjectFault("GetSmstLocation", EFI_DEVICE_ERROR);
    break;
  case Condition::SxDispatchAbsent:
    smm.set_sx_dispatch_present(false);
    break;
  case Condition::S3Fails:
    dxe.InjectFault("SxDispatch2.Register", EFI_OUT_OF_RESOURCES);
    break;
  case Condition::S4Fails:
    dxe.InjectFault("SxDispatch2.Register", EFI_OUT_OF_RESOURCES, {.nth = 2});
    break;
  case Condition::S5Fails:
    dxe.InjectFault("SxDispatch2.Register", EFI_OUT_OF_RESOURCES, {.nth = 3});
    break;
  case Condition::PowerButtonAbsent:
    smm.set_power_button_dispatch_present(false);
    break;
  case Condition::PowerButtonFails:
    dxe.InjectFault("PowerButtonDispatch2.Register", EFI_OUT_OF_RESOURCES);
    break;
  }
  dxe.Calls().ClearLog();

  EXPECT_EQ(Run(), c.Result);
  EXPECT_EQ(dxe.Calls().Services(), c.Services);
  EXPECT_EQ(SxTypes(), c.Sx);
  for (const auto &r : smm.SxRegistrations()) {
    EXPECT_EQ(r.context.Phase, SxEntry);
    EXPECT_EQ(r.callback, &BoardSmiCallback);
  }
  ASSERT_EQ(smm.PowerButtonRegistrations().size(), c.PowerButton ? 1u : 0u);
  if (c.PowerButton) {
    EXPECT_EQ(smm.PowerButtonRegistrations()[0].context.Phase, EfiPowerButtonEntry);
    EXPECT_EQ(smm.PowerButtonRegistrations()[0].callback, &BoardSmiCallback);
  }
}

const std::vector<std::string> kUpToSmst = {"LocateProtocol", "InSmm", "GetSmstLocation"};
std::vector<std::string> Calls(std::vector<std::string> tail) {
  std::vector<std::string> out = kUpToSmst;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}
const std::string kLocate = "SmmLocateProtocol";
const std::string kSx = "SxDispatch2.Register";
const std::string kPb = "PowerButtonDispatch2.Register";

INSTANTIATE_TEST_SUITE_P(
    Paths, SmmEntryTest,
    ::testing::Values(
        EntryCase{"AllSucceed",
                  Condition::None,
                  EFI_SUCCESS,
                  {SxS3, SxS4, SxS5},
                  true,
                  Calls({kLocate, kSx, kSx, kSx, kLocate, kPb})},
        EntryCase{
            "NotInSmm", Condition::NotInSmm, EFI_SUCCESS, {}, false, {"LocateProtocol", "InSmm"}},
        EntryCase{"InSmmFailsCountsAsNotInSmm",
                  Condition::InSmmFails,
                  EFI_SUCCESS,
                  {},
                  false,
                  {"LocateProtocol", "InSmm"}},
        EntryCase{
            "Base2Absent", Condition::Base2Absent, EFI_NOT_FOUND, {}, false, {"LocateProtocol"}},
        EntryCase{"GetSmstFails", Condition::GetSmstFails, EFI_DEVICE_ERROR, {}, false, kUpToSmst},
        EntryCase{"SxDispatchAbsent",
                  Condition::SxDispatchAbsent,
                  EFI_SUCCESS,
                  {},
                  false,
                  Calls({kLocate})},
        EntryCase{"S3Fails", Condition::S3Fails, EFI_SUCCESS, {}, false, Calls({kLocate, kSx})},
        EntryCase{
            "S4Fails", Condition::S4Fails, EFI_SUCCESS, {SxS3}, false, Calls({kLocate, kSx, kSx})},
        EntryCase{"S5FailsReturnsItsError",
                  Condition::S5Fails,
                  EFI_OUT_OF_RESOURCES,
                  {SxS3, SxS4},
                  false,
                  Calls({kLocate, kSx, kSx, kSx})},
        EntryCase{"PowerButtonAbsent",
                  Condition::PowerButtonAbsent,
                  EFI_SUCCESS,
                  {SxS3, SxS4, SxS5},
                  false,
                  Calls({kLocate, kSx, kSx, kSx, kLocate})},
        EntryCase{"PowerButtonRegisterFails",
                  Condition::PowerButtonFails,
                  EFI_SUCCESS,
                  {SxS3, SxS4, SxS5},
                  false,
                  Calls({kLocate, kSx, kSx, kSx, kLocate, kPb})}),
    [](const auto &info) { return std::string(info.param.Name); });

// ---- module globals and the located protocols ------------------------------------------------

TEST_F(SmmTest, EntryCapturesTablesAndLocatesTheDispatchProtocols) {
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(mBootServices, dxe.BootServices());
  EXPECT_EQ(mSmmBase2, smm.Base2());
  EXPECT_EQ(mSmst, smm.Smst());
  const auto locates = dxe.Calls().CallsTo("SmmLocateProtocol");
  ASSERT_EQ(locates.size(), 2u);
  EXPECT_NE(locates[0].detail.find("456D2859"), std::string::npos) << locates[0].detail;
  EXPECT_NE(locates[1].detail.find("1B1183FA"), std::string::npos) << locates[1].detail;
}

// ---- the callback --------------------------------------------------------------------------

TEST(BoardSmiCallback, ReturnsSuccessAndTouchesNothing) {
  EXPECT_EQ(BoardSmiCallback(nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EFI_SMM_SX_REGISTER_CONTEXT context = {SxS5, SxEntry};
  UINT8 comm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  UINTN commSize = sizeof comm;
  EXPECT_EQ(BoardSmiCallback(&context, &context, comm, &commSize), EFI_SUCCESS);
  EXPECT_EQ(context.Type, SxS5);
  EXPECT_EQ(context.Phase, SxEntry);
  const UINT8 before[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(comm, before, sizeof comm), 0);
  EXPECT_EQ(commSize, sizeof comm);
}

TEST_F(SmmTest, EventsReachTheCallback) {
  ASSERT_EQ(Run(), EFI_SUCCESS);
  std::vector<EFI_SMM_HANDLER_ENTRY_POINT2> called;
  auto invoke = smm.dispatch_invoker;
  smm.dispatch_invoker = [&](EFI_SMM_HANDLER_ENTRY_POINT2 callback, EFI_HANDLE handle,
                             const VOID *context, VOID *comm, UINTN *commSize) {
    called.push_back(callback);
    return invoke(callback, handle, context, comm, commSize);
  };
  for (EFI_SLEEP_TYPE type : {SxS3, SxS4, SxS5}) {
    EXPECT_EQ(smm.RaiseSx(type), std::vector<EFI_STATUS>{EFI_SUCCESS}) << "S" << type;
  }
  EXPECT_EQ(smm.RaisePowerButton(), std::vector<EFI_STATUS>{EFI_SUCCESS});
  // Exits and other sleep states are not registered for.
  EXPECT_TRUE(smm.RaiseSx(SxS1).empty());
  EXPECT_TRUE(smm.RaiseSx(SxS3, SxExit).empty());
  EXPECT_TRUE(smm.RaisePowerButton(EfiPowerButtonExit).empty());
  EXPECT_EQ(called, std::vector<EFI_SMM_HANDLER_ENTRY_POINT2>(4, &BoardSmiCallback));
}

} // namespace
