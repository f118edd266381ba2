// Module entry: the trigger notification, the pool descriptor of the hook PPI, and the status
// the entry returns for each outcome of the three PEI services it calls.
#include <cstring>
#include <string>
#include <vector>

#include "board_interfaces.h"
#include "pei_test_support.h"

namespace peitest {
namespace {

// EFI_GUID byte layouts of the two PPIs.
constexpr UINT8 kHookPpiGuidBytes[16] = {0x5F, 0xA4, 0xE5, 0xA0, 0x74, 0x53, 0xB3, 0x46,
                                         0xB5, 0x1E, 0xD3, 0x10, 0xB2, 0xC4, 0x8A, 0xAE};
constexpr UINT8 kTriggerPpiGuidBytes[16] = {0x27, 0x36, 0xA9, 0x9C, 0x5B, 0xB6, 0x24, 0x43,
                                            0xA2, 0x02, 0xC0, 0xB4, 0x61, 0x76, 0x45, 0x43};

// Doubles as the marker for "inject nothing": the outcome test skips InjectFault for a service
// whose fault equals kNone, so a case cannot ask for an injected EFI_SUCCESS.
constexpr EFI_STATUS kNone = EFI_SUCCESS;

// Goes through uintptr_t so that a pointer of either width becomes the 64-bit number the fake
// core's records are compared with.
UINT64 Address(const void *p) {
  return reinterpret_cast<uintptr_t>(p);
}

class EntryTest : public PeiTest {
protected:
  // Returns the first record whose GUID matches, or null when there is none, which the outcome
  // test reads as "not installed".
  const FakePei::InstalledPpi *HookPpi() const {
    for (const auto &p : pei.Ppis()) {
      if (EfiGuidEqual(p.guid, gBoardPeiHookPpiGuid)) {
        return &p;
      }
    }
    return nullptr;
  }
};

// ---- outcomes of NotifyPpi, AllocatePool and InstallPpi ---------------------------------------

struct EntryCase {
  const char *Name;
  // One injected status per service, in the order the entry calls them.
  EFI_STATUS NotifyFault, AllocateFault, InstallFault; // kNone: the service works
  EFI_STATUS Result;
  bool Notified, Installed;
  // The complete expected call list in order. A call that fails is listed too, so a run that stops
  // early ends with the name of the failing service.
  std::vector<std::string> Services;
};

// Makes GoogleTest print the case name in failure messages instead of a dump of the structure's
// bytes.
void PrintTo(const EntryCase &c, std::ostream *os) {
  *os << c.Name;
}

// Also the list for the cases where NotifyPpi fails, because the entry carries on to the
// allocation and the install after that failure.
const std::vector<std::string> kAllThree = {"NotifyPpi", "AllocatePool", "InstallPpi"};

class EntryOutcomeTest : public EntryTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryOutcomeTest, ResultAndWhatStaysRegistered) {
  const EntryCase &c = GetParam();
  if (c.NotifyFault != kNone) {
    pei.InjectFault("NotifyPpi", c.NotifyFault);
  }
  if (c.AllocateFault != kNone) {
    pei.InjectFault("AllocatePool", c.AllocateFault);
  }
  if (c.InstallFault != kNone) {
    // A warning comes back from an install that took place; an error replaces it.
    pei.InjectFault("InstallPpi", c.InstallFault, {.run_service = !EFI_ERROR(c.InstallFault)});
  }

  EXPECT_EQ(BoardPeiEntryPoint(nullptr, pei.PeiServices()), c.Result);
  // Compares the whole list, so an extra, missing or reordered call fails. It has to come before
  // the trigger is installed below, since the policy makes PEI service calls of its own.
  EXPECT_EQ(pei.Calls().Services(), c.Services);
  EXPECT_EQ(pei.Notifications().size(), c.Notified ? 1u : 0u);
  EXPECT_EQ(HookPpi() != nullptr, c.Installed);

  // The policy runs on the trigger's installation exactly when the notification is registered.
  pei.InstallPpiFromTest(gBoardPeiTriggerPpiGuid);
  // Only the number of runs is checked, not their status: no Setup variable is stored in this
  // test, so the policy has no options to read.
  EXPECT_EQ(pei.NotifyInvocations().size(), c.Notified ? 1u : 0u);
}

// The rows show how the statuses combine. A NotifyPpi error is dropped, an allocation or install
// error is returned as it is, and an install warning turns into success. In
// NotifyFailsInstallWarning both rules apply: the result is EFI_SUCCESS with the PPI installed but
// no notification registered.
INSTANTIATE_TEST_SUITE_P(
    Services, EntryOutcomeTest,
    ::testing::Values(
        EntryCase{"AllSucceed", kNone, kNone, kNone, EFI_SUCCESS, true, true, kAllThree},
        EntryCase{"InstallWarningBecomesSuccess", kNone, kNone, EFI_WARN_BUFFER_TOO_SMALL,
                  EFI_SUCCESS, true, true, kAllThree},
        EntryCase{"InstallErrorReturnedUnchanged", kNone, kNone, EFI_OUT_OF_RESOURCES,
                  EFI_OUT_OF_RESOURCES, true, false, kAllThree},
        EntryCase{"InstallInvalidParameterReturnedUnchanged", kNone, kNone, EFI_INVALID_PARAMETER,
                  EFI_INVALID_PARAMETER, true, false, kAllThree},
        EntryCase{"NotifyFailsPpiInstalledAllTheSame", EFI_OUT_OF_RESOURCES, kNone, kNone,
                  EFI_SUCCESS, false, true, kAllThree},
        EntryCase{"NotifyFailsInstallWarning", EFI_INVALID_PARAMETER, kNone,
                  EFI_WARN_BUFFER_TOO_SMALL, EFI_SUCCESS, false, true, kAllThree},
        EntryCase{"NotifyAndInstallFail", EFI_INVALID_PARAMETER, kNone, EFI_DEVICE_ERROR,
                  EFI_DEVICE_ERROR, false, false, kAllThree},
        EntryCase{"AllocationFailsNoInstall",
                  kNone,
                  EFI_OUT_OF_RESOURCES,
                  kNone,
                  EFI_OUT_OF_RESOURCES,
                  true,
                  false,
                  {"NotifyPpi", "AllocatePool"}}),
    [](const auto &info) { return std::string(info.param.Name); });

// ---- descriptor contents ----------------------------------------------------------------------

TEST_F(EntryTest, NotifyDescriptorIsTheImagesConstantOne) {
  ASSERT_EQ(BoardPeiEntryPoint(nullptr, pei.PeiServices()), EFI_SUCCESS);
  // Stops the test here if nothing was registered, because the next line indexes element 0.
  ASSERT_EQ(pei.Notifications().size(), 1u);
  const FakePei::Notification &n = pei.Notifications()[0];
  // Comparing addresses rather than contents shows that the module registers its own static
  // descriptor and not a copy of it.
  EXPECT_EQ(n.descriptor, Address(&BoardPeiTriggerNotifyDescriptor));
  // 0x80000000 marks the end of the descriptor list and 0x20 selects a callback notification.
  EXPECT_EQ(n.flags, 0x80000020u);
  EXPECT_EQ(n.notify, Address(reinterpret_cast<const void *>(&BoardPeiGpioPolicyNotify)));
  EXPECT_EQ(BoardPeiTriggerNotifyDescriptor.Flags, 0x80000020u);
  // Checked byte by byte against a literal, so that a wrong GUID constant shared by the module and
  // the test would still be noticed.
  EXPECT_EQ(std::memcmp(BoardPeiTriggerNotifyDescriptor.Guid, kTriggerPpiGuidBytes, 16), 0);
}

TEST_F(EntryTest, HookPpiDescriptorComesFromPoolAndIsKept) {
  ASSERT_EQ(BoardPeiEntryPoint(nullptr, pei.PeiServices()), EFI_SUCCESS);
  const FakePei::InstalledPpi *ppi = HookPpi();
  ASSERT_NE(ppi, nullptr);
  EXPECT_TRUE(ppi->by_module);
  EXPECT_EQ(ppi->ppi, Address(&BoardPeiHookTable));

  // The record holds the descriptor's address as a number. It can be turned back into a pointer
  // because module and test run in the same address space.
  const auto *descriptor = reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR *>(ppi->descriptor);
  const PoolBlock *block = pei.Pool().Find(descriptor);
  ASSERT_NE(block, nullptr) << "the descriptor is not a pool buffer";
  // The block must have exactly the size of one descriptor, which is enough because the list ends
  // with its first entry.
  EXPECT_EQ(block->size, sizeof(EFI_PEI_PPI_DESCRIPTOR));
  // Same end-of-list bit as the notify descriptor, here with 0x10, which marks an ordinary PPI.
  EXPECT_EQ(descriptor->Flags, 0x80000010u);
  EXPECT_EQ(std::memcmp(descriptor->Guid, kHookPpiGuidBytes, 16), 0);
  EXPECT_EQ(descriptor->Ppi, &BoardPeiHookTable);
  // Never freed, and nothing written beside it.
  EXPECT_EQ(pei.Pool().Outstanding().size(), 1u);
  EXPECT_EQ(pei.Pool().CheckGuards(), 0u);
}

// ---- the trigger starts the policy ----------------------------------------------------------

TEST_F(EntryTest, InstallingTheTriggerRunsThePolicy) {
  std::vector<UINT8> setup(3856, 0);
  // Of the byte values tried in the policy tests, only 2 gives a high level; 0, 1, 3 and 255 give
  // a low one.
  setup[3573] = 2; // drive pad 0x01020015 high
  pei.Variables().Put(u"Setup", gSetupVariableGuid, 7, setup);
  ASSERT_EQ(BoardPeiEntryPoint(nullptr, pei.PeiServices()), EFI_SUCCESS);
  EXPECT_TRUE(pei.NotifyInvocations().empty()) << "the policy ran before the trigger";
  // Bit 0 of DW0 is the output level. It must be low beforehand, or the final check would pass
  // without the policy having driven the pad.
  ASSERT_EQ(board.PadDw0(0x01020015) & 1, 0u);

  pei.InstallPpiFromTest(gBoardPeiTriggerPpiGuid);
  ASSERT_EQ(pei.NotifyInvocations().size(), 1u);
  EXPECT_EQ(pei.NotifyInvocations()[0].status, EFI_SUCCESS);
  EXPECT_EQ(board.PadDw0(0x01020015) & 1, 1u);
}

} // namespace
} // namespace peitest
