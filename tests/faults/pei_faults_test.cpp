// Fault injection over the PEI module's boot scenario: the entry, then the installation of the
// trigger PPI that runs the early GPIO policy. Once with a Setup that asks pad 0x01010000 for
// the other level (a reset is due), once with a Setup that matches the pad (no reset). Each PEI
// service call fails in turn with each error status it may return; after every run: the entry's
// and the policy's results as the module documents them, the hook PPI installed only with its
// descriptor, nothing allocated but that descriptor, a reset exactly when the Setup read
// succeeded and asked for one, pad 0x01020015 driven only from a Setup that was read.
#include <gtest/gtest.h>

#include "board_interfaces.h"
#include "board_pei.h"
#include "fake_pei.h"
#include "fault_injection.h"
#include "pch_library.h"
#include "virtual_board.h"

namespace {

using faults::Fault;
using faults::StatusOf;

const faults::ErrorTable kPeiErrors = {
    {"NotifyPpi", {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}},
    {"AllocatePool", {EFI_OUT_OF_RESOURCES}},
    {"InstallPpi", {EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES}},
    {"LocatePpi", {EFI_NOT_FOUND}},
    {"GetVariable", {EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR}},
};

constexpr UINT32 kResetPad = 0x01010000;
constexpr UINT32 kOptionPad = 0x01020015;
constexpr std::size_t kSetupSize = 3856;
constexpr UINT32 kSetupAttributes = 0x3; // non-volatile, boot-service access

std::vector<faults::PhaseCall> RunBoot(bool reset_due, const Fault &fault) {
  PchLibraryResetState();
  sim::VirtualBoard board;
  board.SetPadDw0(kResetPad, 0x44000300); // output low
  board.SetPadDw0(kOptionPad, 0x44000300);
  FakePei pei;
  std::vector<UINT8> setup(kSetupSize, 0);
  setup[978] = reset_due ? 1 : 0;
  setup[3573] = 2;
  pei.Variables().Put(u"Setup", gSetupVariableGuid, kSetupAttributes, setup);
  if (fault) {
    fault->Arm(pei.Calls());
  }
  faults::Phase phase(kPeiErrors);
  phase.Start(pei.Calls());

  const EFI_STATUS entry = BoardPeiEntryPoint(nullptr, pei.PeiServices());
  // A PEIM whose entry fails is kept: its notification still runs when the trigger comes.
  faults::KeepAfterPeimEntry(entry);
  pei.InstallPpiFromTest(gBoardPeiTriggerPpiGuid);

  const EFI_STATUS allocation = StatusOf(fault, "AllocatePool");
  const EFI_STATUS install = StatusOf(fault, "InstallPpi");
  EXPECT_EQ(entry, EFI_ERROR(allocation) ? allocation : install);
  EXPECT_EQ(pei.IsInstalled(gBoardPeiHookPpiGuid), entry == EFI_SUCCESS);
  // The descriptor is the only allocation and is never freed (the PEI core links it).
  EXPECT_EQ(pei.Pool().Outstanding().size(), EFI_ERROR(allocation) ? 0u : 1u);
  if (!EFI_ERROR(allocation) && !pei.Pool().Outstanding().empty()) {
    EXPECT_EQ(pei.Pool().Outstanding()[0].size, sizeof(EFI_PEI_PPI_DESCRIPTOR));
  }
  pei.Pool().CheckGuards();

  const bool notified = !EFI_ERROR(StatusOf(fault, "NotifyPpi"));
  EXPECT_EQ(pei.NotifyInvocations().size(), notified ? 1u : 0u)
      << "the policy runs exactly when its notification was registered";
  const EFI_STATUS lookup = StatusOf(fault, "LocatePpi");
  const EFI_STATUS read = StatusOf(fault, "GetVariable");
  const bool setup_read = notified && !EFI_ERROR(lookup) && !EFI_ERROR(read);
  if (notified && !pei.NotifyInvocations().empty()) {
    EXPECT_EQ(pei.NotifyInvocations()[0].status, EFI_ERROR(lookup) ? lookup : read);
  }
  EXPECT_EQ(board.ResetCount(), reset_due && setup_read ? 1u : 0u)
      << "a reset only for a Setup that was read and asks for one";
  EXPECT_EQ(board.PadDw0(kResetPad) & 1, reset_due && setup_read ? 1u : 0u);
  EXPECT_EQ(board.PadDw0(kOptionPad) & 1, setup_read ? 1u : 0u)
      << "pad 0x01020015 is driven only from a Setup that was read";
  return phase.Calls(pei.Calls());
}

TEST(PeiFaultInjection, EntryAndTriggerWithResetDue) {
  faults::RunAllCases("PEI entry and trigger, reset due", kPeiErrors,
                      [](const Fault &f) { return RunBoot(true, f); });
}

TEST(PeiFaultInjection, EntryAndTriggerWithPadAtLevel) {
  faults::RunAllCases("PEI entry and trigger, pad at its level", kPeiErrors,
                      [](const Fault &f) { return RunBoot(false, f); });
}

} // namespace
