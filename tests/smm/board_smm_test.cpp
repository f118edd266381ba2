// SMM module entry: the checks before registering, the four registrations and what stays
// registered after each failure, and the callback the dispatchers call.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_interfaces.h"
#include "board_smm.h"
#include "fake_smm.h"

namespace {

// The driver keeps its state in globals that outlive a fixture object, so the constructor calls
// the reset before it installs the base protocol. Tests then call Run() themselves, which leaves
// them room to change the fakes first.
class SmmTest : public ::testing::Test {
protected:
  SmmTest() : smm(dxe) {
    BoardSmmResetState();
    smm.InstallBase2();
  }
  EFI_STATUS Run() { return BoardSmmEntryPoint(dxe.ImageHandle(), dxe.SystemTable()); }
  // Reduces the registrations to their sleep types in the order the fake holds them, so one vector
  // comparison checks number, order and duplicates together.
  std::vector<EFI_SLEEP_TYPE> SxTypes() const {
    std::vector<EFI_SLEEP_TYPE> out;
    for (const auto &r : smm.SxRegistrations()) {
      out.push_back(r.context.Type);
    }
    return out;
  }

  // Must stay declared above smm: members are constructed in declaration order, and smm's
  // constructor is handed dxe.
  FakeDxe dxe;
  FakeSmm smm;
};

// ---- every path through the entry ----------------------------------------------------------

// Each case wires the firmware around the driver (the fakes as the test starts: in SMM, every
// dispatcher present, every registration succeeding), then states what the entry returns,
// registers and calls.
struct EntryCase {
  const char *Name;
  // Runs after the fixture's constructor and before the entry, so a case can also take back what
  // the constructor did, as Base2Absent does with UninstallBase2.
  std::function<void(FakeDxe &, FakeSmm &)> wire;
  EFI_STATUS Result;
  std::vector<EFI_SLEEP_TYPE> Sx; // registered sleep states, in order
  bool PowerButton;
  // Compared as a whole list, so a call too many or out of order fails the case just as a missing
  // one does.
  std::vector<std::string> Services;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EntryCase; without it a failing case would be printed as raw bytes.
void PrintTo(const EntryCase &c, std::ostream *os) {
  *os << c.Name;
}

class SmmEntryTest : public SmmTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(SmmEntryTest, ResultRegistrationsAndCalls) {
  const EntryCase &c = GetParam();
  c.wire(dxe, smm);
  // Cleared after the wiring, so the log compared below starts with the entry's own first call.
  // Faults injected by wire have to survive this, since the failing cases depend on them.
  dxe.Calls().ClearLog();

  EXPECT_EQ(Run(), c.Result);
  EXPECT_EQ(dxe.Calls().Services(), c.Services);
  EXPECT_EQ(SxTypes(), c.Sx);
  for (const auto &r : smm.SxRegistrations()) {
    EXPECT_EQ(r.context.Phase, SxEntry);
    EXPECT_EQ(r.callback, &BoardSmiCallback);
  }
  // An assertion that ends the test, because index 0 below would be out of bounds on an empty
  // list.
  ASSERT_EQ(smm.PowerButtonRegistrations().size(), c.PowerButton ? 1u : 0u);
  if (c.PowerButton) {
    EXPECT_EQ(smm.PowerButtonRegistrations()[0].context.Phase, EfiPowerButtonEntry);
    EXPECT_EQ(smm.PowerButtonRegistrations()[0].callback, &BoardSmiCallback);
  }
}

// The calls made before any dispatcher is looked up. GetSmstFails ends with exactly this list, and
// the longer paths continue from it through Calls().
const std::vector<std::string> kUpToSmst = {"LocateProtocol", "InSmm", "GetSmstLocation"};
// Puts the common start before a path's own calls: Calls({kLocate}) gives four names, the three of
// kUpToSmst and then SmmLocateProtocol.
std::vector<std::string> Calls(std::vector<std::string> tail) {
  std::vector<std::string> out = kUpToSmst;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}
const std::string kLocate = "SmmLocateProtocol";
const std::string kSx = "SxDispatch2.Register";
const std::string kPb = "PowerButtonDispatch2.Register";

const auto kAsGiven = [](FakeDxe &, FakeSmm &) {};
// A fault of one service: the nth call returns Status.
auto Failing(std::string service, EFI_STATUS status, unsigned nth = 1) {
  // Captures by value, because the lambda is stored in the case and runs long after Failing has
  // returned. With kSx and nth = 2, S3 registers and S4 fails: Sx is {SxS3} and the log shows two
  // Register calls, the failed one included.
  return [service, status, nth](FakeDxe &dxe, FakeSmm &) {
    dxe.InjectFault(service, status, {.nth = nth});
  };
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Paths, SmmEntryTest,
    ::testing::Values(
        EntryCase{"AllSucceed", kAsGiven,
                  EFI_SUCCESS, {SxS3, SxS4, SxS5}, true,
                  Calls({kLocate, kSx, kSx, kSx, kLocate, kPb})},
        EntryCase{"NotInSmm", [](FakeDxe &, FakeSmm &smm) { smm.set_in_smm(false); },
                  EFI_SUCCESS, {}, false, {"LocateProtocol", "InSmm"}},
        // InSmm returns an error without an answer: counts as not in SMM.
        EntryCase{"InSmmFailsCountsAsNotInSmm", Failing("InSmm", EFI_UNSUPPORTED),
                  EFI_SUCCESS, {}, false, {"LocateProtocol", "InSmm"}},
        EntryCase{"Base2Absent", [](FakeDxe &, FakeSmm &smm) { smm.UninstallBase2(); },
                  EFI_NOT_FOUND, {}, false, {"LocateProtocol"}},
        EntryCase{"GetSmstFails", Failing("GetSmstLocation", EFI_DEVICE_ERROR),
                  EFI_DEVICE_ERROR, {}, false, kUpToSmst},
        EntryCase{"SxDispatchAbsent",
                  [](FakeDxe &, FakeSmm &smm) { smm.set_sx_dispatch_present(false); },
                  EFI_SUCCESS, {}, false, Calls({kLocate})},
        EntryCase{"S3Fails", Failing(kSx, EFI_OUT_OF_RESOURCES, 1),
                  EFI_SUCCESS, {}, false, Calls({kLocate, kSx})},
        EntryCase{"S4Fails", Failing(kSx, EFI_OUT_OF_RESOURCES, 2),
                  EFI_SUCCESS, {SxS3}, false, Calls({kLocate, kSx, kSx})},
        // S3 and S4 point into the image: the entry succeeds so that the image stays.
        EntryCase{"S5FailsImageStays", Failing(kSx, EFI_OUT_OF_RESOURCES, 3),
                  EFI_SUCCESS, {SxS3, SxS4}, false, Calls({kLocate, kSx, kSx, kSx})},
        EntryCase{"PowerButtonAbsent",
                  [](FakeDxe &, FakeSmm &smm) { smm.set_power_button_dispatch_present(false); },
                  EFI_SUCCESS, {SxS3, SxS4, SxS5}, false,
                  Calls({kLocate, kSx, kSx, kSx, kLocate})},
        EntryCase{"PowerButtonRegisterFails", Failing(kPb, EFI_OUT_OF_RESOURCES),
                  EFI_SUCCESS, {SxS3, SxS4, SxS5}, false,
                  Calls({kLocate, kSx, kSx, kSx, kLocate, kPb})}),
    [](const auto &info) { return std::string(info.param.Name); });
// clang-format on

// ---- module globals and the located protocols ------------------------------------------------

TEST_F(SmmTest, EntryCapturesTablesAndLocatesTheDispatchProtocols) {
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(mSmmBootServices, dxe.BootServices());
  EXPECT_EQ(mSmmBase2, smm.Base2());
  EXPECT_EQ(mSmst, smm.Smst());
  // The detail text carries the GUID asked for, so this checks order as well as presence: the
  // first lookup precedes the sleep registrations, the second the power button's. The size
  // assertion guards both indexes.
  const auto locates = dxe.Calls().CallsTo("SmmLocateProtocol");
  ASSERT_EQ(locates.size(), 2u);
  EXPECT_NE(locates[0].detail.find("456D2859"), std::string::npos) << locates[0].detail;
  EXPECT_NE(locates[1].detail.find("1B1183FA"), std::string::npos) << locates[1].detail;
}

// ---- the callback --------------------------------------------------------------------------

TEST(BoardSmiCallback, ReturnsSuccessAndTouchesNothing) {
  // Four null arguments: the callback must succeed without dereferencing any of them.
  EXPECT_EQ(BoardSmiCallback(nullptr, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EFI_SMM_SX_REGISTER_CONTEXT context = {SxS5, SxEntry};
  // Distinct non-zero bytes, so a cleared, moved or overwritten byte shows up in the comparison
  // with the untouched copy below.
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
  // Keeps the fake's own invoker before it is replaced; calling smm.dispatch_invoker from inside
  // the new one would recurse without end.
  auto invoke = smm.dispatch_invoker;
  smm.dispatch_invoker = [&](EFI_SMM_HANDLER_ENTRY_POINT2 callback, EFI_HANDLE handle,
                             const VOID *context, VOID *comm, UINTN *commSize) {
    called.push_back(callback);
    return invoke(callback, handle, context, comm, commSize);
  };
  for (EFI_SLEEP_TYPE type : {SxS3, SxS4, SxS5}) {
    // A vector of one status means exactly one callback ran for the event; a sleep state
    // registered twice would return two.
    EXPECT_EQ(smm.RaiseSx(type), std::vector<EFI_STATUS>{EFI_SUCCESS}) << "S" << type;
  }
  EXPECT_EQ(smm.RaisePowerButton(), std::vector<EFI_STATUS>{EFI_SUCCESS});
  // Exits and other sleep states are not registered for.
  EXPECT_TRUE(smm.RaiseSx(SxS1).empty());
  EXPECT_TRUE(smm.RaiseSx(SxS3, SxExit).empty());
  EXPECT_TRUE(smm.RaisePowerButton(EfiPowerButtonExit).empty());
  // Three sleep entries and one power button press make four. Checked last, so it also shows that
  // the three unregistered events above called nothing.
  EXPECT_EQ(called, std::vector<EFI_SMM_HANDLER_ENTRY_POINT2>(4, &BoardSmiCallback));
}

} // namespace
