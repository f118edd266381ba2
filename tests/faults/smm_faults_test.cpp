// Fault injection over the SMM module's entry on the scenarios' default board (in SMM, the SMM
// base protocol and both dispatchers present): each call to the boot services, the SMM base
// protocol, the SMM system table and the two dispatchers fails in turn with each error status it
// may return. After every run: the entry's result and the registrations that stay in force are
// the ones the module documents for a failure at that step, and every registration that was
// made still calls the board's callback. An entry that fails has its image unloaded, and the
// firmware must then hold nothing that points into it.
#include <gtest/gtest.h>

#include "board_config.h"
#include "board_interfaces.h"
#include "board_smm.h"
#include "boot_world.h"
#include "fake_smm.h"
#include "fault_injection.h"
#include "host_module_images.h"

namespace {

using faults::Fault;
using faults::StatusOf;

const faults::ErrorTable kSmmErrors = {
    {"LocateProtocol", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
    {"InSmm", {EFI_INVALID_PARAMETER}},
    {"GetSmstLocation", {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED}},
    {"SmmLocateProtocol", {EFI_INVALID_PARAMETER, EFI_NOT_FOUND}},
    {"SxDispatch2.Register", {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, EFI_UNSUPPORTED}},
    {"PowerButtonDispatch2.Register", {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}},
};

struct Outcome {
  EFI_STATUS status;
  unsigned sleep_states; // S3, S4, S5 registered in that order, this many of them
  bool power_button;
};

// What the entry leaves after a failure of the faulted call.
Outcome Expected(const Fault &fault) {
  if (!fault) {
    return {EFI_SUCCESS, 3, true};
  }
  const EFI_STATUS s = fault->status;
  if (fault->Hits("LocateProtocol") || fault->Hits("GetSmstLocation")) {
    return {s, 0, false};
  }
  if (fault->Hits("InSmm")) {
    return {EFI_SUCCESS, 0, false}; // a failed query counts as "not in SMM"
  }
  if (fault->Hits("SmmLocateProtocol", 1)) {
    return {EFI_SUCCESS, 0, false}; // no sleep-state dispatcher
  }
  if (fault->Hits("SxDispatch2.Register")) {
    const unsigned made = fault->occurrence - 1;
    return {EFI_SUCCESS, made, false}; // the image stays with what was registered
  }
  return {EFI_SUCCESS, 3, false}; // power-button dispatcher absent or its registration failed
}

std::vector<faults::PhaseCall> RunEntry(const Fault &fault) {
  HeapGuestArena arena;
  boot::World world(boot::DefaultBoard(), arena);
  FakeDxe &dxe = world.dxe;
  FakeSmm &smm = world.smm;
  BoardSmmResetState();
  if (fault) {
    fault->Arm(dxe.Calls());
  }
  faults::Phase phase(kSmmErrors);
  phase.Start(dxe.Calls());

  const EFI_STATUS status = BoardSmmEntryPoint(dxe.ImageHandle(), dxe.SystemTable());
  // A failed entry: the firmware unloads the image, and nothing may point into it.
  faults::UnloadAfterEntry(boot::HostSmmImage(), {&dxe, &smm, &world.board_info, nullptr}, status);

  const Outcome expected = Expected(fault);
  EXPECT_EQ(status, expected.status);
  EXPECT_EQ(smm.SxRegistrations().size(), expected.sleep_states);
  static constexpr EFI_SLEEP_TYPE kOrder[] = {SxS3, SxS4, SxS5};
  for (unsigned i = 0; i < expected.sleep_states && i < smm.SxRegistrations().size(); ++i) {
    EXPECT_EQ(smm.SxRegistrations()[i].context.Type, kOrder[i]);
    EXPECT_EQ(smm.SxRegistrations()[i].context.Phase, SxEntry);
    EXPECT_EQ(smm.SxRegistrations()[i].callback, BoardSmiCallback);
  }
  EXPECT_EQ(smm.PowerButtonRegistrations().size(), expected.power_button ? 1u : 0u);
  // What stays registered works: each event reaches the callback, which succeeds.
  for (EFI_SLEEP_TYPE type : kOrder) {
    for (EFI_STATUS s : smm.RaiseSx(type)) {
      EXPECT_EQ(s, EFI_SUCCESS);
    }
  }
  for (EFI_STATUS s : smm.RaisePowerButton()) {
    EXPECT_EQ(s, EFI_SUCCESS);
  }
  dxe.ExpectNoLeaks();
  return phase.Calls(dxe.Calls());
}

TEST(SmmFaultInjection, Entry) {
  const std::size_t cases =
      faults::RunAllCases("SMM entry", kSmmErrors, [](const Fault &f) { return RunEntry(f); });
  EXPECT_GT(cases, 0u);
}

} // namespace
