// The binary interface of the shipped images, checked in the emulator where the host build
// cannot show it: status width of the 32-bit module, the 12-byte PPI descriptor, the 40-byte
// hook table, BOOLEAN results in AL, the full 64-bit zero, and execution in place from flash.
#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>

#include <gtest/gtest.h>

#include "board_interfaces.h"
#include "boot_session.h"
#include "image_backend.h"
#include "image_test_support.h"

namespace {

using boot::BoardConfig;
using boot::FaultTarget;

// An EFI error sets the top bit of a status of native width, bit 31 in the IA32 module and bit 63
// in the X64 one. EFI_NOT_FOUND (14) is therefore 0x8000000E from PEI and 0x800000000000000E from
// DXE.
constexpr uint32_t kError32 = 0x80000000u;
constexpr uint64_t kError64 = 0x8000000000000000ull;

// A test must call Boot() before any other helper: until then both pointers are null, and the
// helpers dereference them unchecked.
class ImageInterfaceTest : public ::testing::Test {
protected:
  // The returned session lives until the next Boot(), which destroys it together with its backend.
  // References taken from either one, such as an image or a list of notifications, end there too.
  boot::BootSession &Boot(const BoardConfig &config = boot::DefaultBoard(),
                          bool peiFromFlash = true) {
    session_.reset(); // one guest region at a time: the old boot goes first
    images_.reset();
    images_ = std::make_unique<boot::ImageBackend>(
        boot::ImageBackend::Options{.ImageDir = BOARD_IMAGE_DIR, .PeiFromFlash = peiFromFlash});
    session_ = std::make_unique<boot::BootSession>(*images_, config);
    return *session_;
  }
  boot::ImageBackend &Images() { return *images_; }
  boot::World &World() { return session_->world(); }

  // The module's PEI entry, called as the PEI core calls it; EAX as the module left it.
  uint64_t PeiEntryEax() {
    // Goes straight to the entry point instead of through BootSession::PeiEntry, so the test sees
    // the raw register. The arguments are those of a PEIM entry: a file handle, null here, and the
    // PEI services pointer.
    return Images().Cpu32().Call(Images().PeiImage().Entry,
                                 {0, Images().PeiServices().PeiServicesPointer()});
  }
  // Finds the PPI by GUID and gives null when the module has not installed it, so callers assert
  // on the result before they read the descriptor.
  const FakePei::InstalledPpi *HookPpi() {
    for (const FakePei::InstalledPpi &p : World().pei.Ppis()) {
      if (EfiGuidEqual(p.guid, gBoardPeiHookPpiGuid)) {
        return &p;
      }
    }
    return nullptr;
  }
  // Address of a symbol of board_pei as the image is loaded now.
  uint64_t PeiSymbol(const std::string &name) {
    // The map is read anew on each call. A missing map or symbol records a failure and returns 0
    // without ending the test, since ADD_FAILURE is not fatal.
    std::optional<LinkMap> map = ReadLinkMap(ImageBuildDir() + "/board_pei.map");
    if (!map) {
      ADD_FAILURE() << "no link map of board_pei";
      return 0;
    }
    std::optional<uint64_t> address = MapSymbol(*map, name);
    if (!address) {
      ADD_FAILURE() << name << " is not in the link map";
      return 0;
    }
    // The map lists addresses for the preferred load address, so the difference is an offset into
    // the image. With a preferred base of 0x10000, a symbol at 0x11240 has offset 0x1240, which is
    // then applied to the image as loaded.
    return Images().PeiImage().AddressOf(
        static_cast<uint32_t>(*address - map->PreferredLoadAddress));
  }

  // Declared before session_ because members are destroyed in reverse order: the session is built
  // on *images_ and has to go first.
  std::unique_ptr<boot::ImageBackend> images_;
  std::unique_ptr<boot::BootSession> session_;
};

// ---- statuses of the 32-bit module ------------------------------------------------------------

struct PeiStatusCase {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char *name;
  const char *service;
  EFI_STATUS injected; // as the 64-bit fake returns it
  // Set only for the warning row: a UEFI warning means that the call did its work, unlike an
  // error.
  bool runService;
  uint32_t eax; // what the entry must leave in EAX
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const PeiStatusCase &c, std::ostream *os) {
  *os << c.name;
}

class PeiEntryStatusTest : public ImageInterfaceTest,
                           public ::testing::WithParamInterface<PeiStatusCase> {};

TEST_P(PeiEntryStatusTest, ErrorsHaveBit31SetAndWarningsBecomeSuccess) {
  const PeiStatusCase &c = GetParam();
  BoardConfig config = boot::DefaultBoard();
  config.AddFault(FaultTarget::kPei, c.service, c.injected, {1, false, c.runService});
  Boot(config);
  // Merely cutting a 64-bit EFI_NOT_FOUND to 32 bits would leave 0x0000000E, which no longer reads
  // as an error. The expected 0x8000000E shows that the error bit moved down to bit 31.
  EXPECT_EQ(PeiEntryEax(), c.eax);
}

// The last row expects 0 although NotifyPpi fails: the entry's status follows the installation of
// the PPI, not the registration for the trigger.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeiEntryStatusTest,
    ::testing::Values(
        PeiStatusCase{"InstallPpiInvalidParameter", "InstallPpi", EFI_INVALID_PARAMETER, false,
                      kError32 | 2},
        PeiStatusCase{"InstallPpiNotFound", "InstallPpi", EFI_NOT_FOUND, false, kError32 | 14},
        PeiStatusCase{"InstallPpiWarning", "InstallPpi", EFI_WARN_BUFFER_TOO_SMALL, true, 0},
        PeiStatusCase{"AllocatePoolOutOfResources", "AllocatePool", EFI_OUT_OF_RESOURCES, false,
                      kError32 | 9},
        PeiStatusCase{"NotifyPpiFailsInstallSucceeds", "NotifyPpi", EFI_OUT_OF_RESOURCES, false,
                      0}),
    [](const ::testing::TestParamInfo<PeiStatusCase> &info) { return info.param.name; });

TEST_F(ImageInterfaceTest, PolicyReturnsTheSetupReadErrorAt32Bits) {
  BoardConfig config = boot::DefaultBoard();
  std::erase_if(config.Variables, [](const auto &v) { return v.Name == u"Setup"; });
  Boot(config);
  // The entry succeeds without the Setup variable; the error appears only when the notification
  // runs the policy.
  ASSERT_EQ(PeiEntryEax(), 0u);
  ASSERT_EQ(World().pei.Notifications().size(), 1u);
  const FakePei::Notification &n = World().pei.Notifications()[0];
  // Calls the registered function with the arguments of a PEIM notification: PEI services, the
  // notify descriptor, and the PPI, which is null here.
  uint64_t eax = Images().Cpu32().Call(
      n.notify, {Images().PeiServices().PeiServicesPointer(), n.descriptor, 0});
  EXPECT_EQ(eax, kError32 | 14); // EFI_NOT_FOUND
}

TEST_F(ImageInterfaceTest, DxeEntryReturnsTheFull64BitError) {
  BoardConfig config = boot::DefaultBoard();
  config.AddFault(FaultTarget::kDxe, "CreateEventEx", EFI_OUT_OF_RESOURCES);
  boot::BootSession &s = Boot(config);
  uint64_t rax = Images().Cpu64().Call(Images().DxeImage().Entry,
                                       {reinterpret_cast<uint64_t>(s.world().dxe.ImageHandle()),
                                        reinterpret_cast<uint64_t>(s.world().dxe.SystemTable())});
  EXPECT_EQ(rax, kError64 | 9);
}

// ---- PEI structures -------------------------------------------------------------------------

TEST_F(ImageInterfaceTest, HookPpiDescriptorIsTwelveBytesOfPoolWithIa32Fields) {
  Boot().PeiEntry();
  const auto &outstanding = World().pei.Pool().Outstanding();
  // Exactly one live allocation is expected, so the descriptor checked below can be matched to it
  // by address.
  ASSERT_EQ(outstanding.size(), 1u);
  EXPECT_EQ(outstanding[0].size, 12u);
  EXPECT_EQ(World().pei.Pool().CheckGuards(), 0u) << "the module wrote beyond 12 bytes";

  const FakePei::InstalledPpi *ppi = HookPpi();
  ASSERT_NE(ppi, nullptr);
  uint64_t d = ppi->descriptor;
  EXPECT_EQ(d, reinterpret_cast<uint64_t>(outstanding[0].address));
  emu::GuestCpu &cpu = Images().Cpu32();
  // The terminate-list bit (0x80000000) with the PPI bit (0x10). The GUID pointer follows at
  // offset 4 and the PPI pointer at 8, which makes 12 bytes.
  EXPECT_EQ(cpu.Read32(d), 0x80000010u);
  uint64_t guid = cpu.Read32(d + 4);
  // The GUID address comes from guest memory, so its range is checked before it is used as a host
  // pointer.
  ASSERT_TRUE(Images().PeiImage().Contains(guid, sizeof(EFI_GUID)));
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(guid), &gBoardPeiHookPpiGuid, 16), 0);
  EXPECT_EQ(cpu.Read32(d + 8), ppi->ppi);
}

TEST_F(ImageInterfaceTest, TriggerNotifyDescriptorIsTwelveBytesOfTheImage) {
  Boot().PeiEntry();
  ASSERT_EQ(World().pei.Notifications().size(), 1u);
  uint64_t d = World().pei.Notifications()[0].descriptor;
  const emu::LoadedImage &image = Images().PeiImage();
  ASSERT_TRUE(image.Contains(d, 12));
  EXPECT_EQ(d, PeiSymbol("BoardPeiTriggerNotifyDescriptor"));
  emu::GuestCpu &cpu = Images().Cpu32();
  // The terminate-list bit with the notify-callback bit (0x20).
  EXPECT_EQ(cpu.Read32(d), 0x80000020u);
  uint64_t guid = cpu.Read32(d + 4);
  ASSERT_TRUE(image.Contains(guid, sizeof(EFI_GUID)));
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(guid), &gBoardPeiTriggerPpiGuid, 16), 0);
  EXPECT_EQ(cpu.Read32(d + 8), PeiSymbol("BoardPeiGpioPolicyNotify"));
}

TEST_F(ImageInterfaceTest, HookTableIsTenFourByteEntriesInTheImage) {
  Boot().PeiEntry();
  const FakePei::InstalledPpi *ppi = HookPpi();
  ASSERT_NE(ppi, nullptr);
  uint64_t table = ppi->ppi;
  EXPECT_EQ(table, PeiSymbol("BoardPeiHookTable"));
  ASSERT_TRUE(Images().PeiImage().Contains(table, 40));
  uint32_t entry[10];
  for (unsigned i = 0; i < 10; ++i) {
    entry[i] = Images().Cpu32().Read32(table + 4 * i);
  }
  EXPECT_EQ(entry[0], PeiSymbol("BoardPeiHookReturnFalse"));
  // Both FALSE entries share one function; the unused slots below must be null.
  EXPECT_EQ(entry[4], entry[0]);
  EXPECT_EQ(entry[3], PeiSymbol("BoardPeiHookGetBytes"));
  for (unsigned i : {1u, 2u, 5u, 6u, 7u, 8u, 9u}) {
    EXPECT_EQ(entry[i], 0u) << "entry " << i;
  }
}

// ---- results in registers --------------------------------------------------------------------
// Every call starts with RAX/EAX full of garbage (GuestCpu::kRegisterFill); the callee-saved
// registers and the stack pointer are checked by every call.

TEST_F(ImageInterfaceTest, PeiHookAnswersFalseInAlAndGetBytesSuccessInEax) {
  Boot().PeiEntry();
  for (unsigned e : {0u, 4u}) {
    boot::HookResult r = Images().CallPeiHook(e, boot::ResultKind::kBoolean, {});
    ASSERT_TRUE(r.Present) << "entry " << e;
    EXPECT_EQ(r.Raw & 0xFF, 0u) << "entry " << e; // only AL is defined for a BOOLEAN
  }
  UINT8 *bytes = World().Buffer(4, 0);
  UINT8 *flag = World().Buffer(1, 0);
  // The buffers hold just what the entry fills, four bytes and a one-byte flag. Only the status is
  // checked here; the PeiHookPpi scenario checks the contents.
  uint64_t args[] = {0, 0, reinterpret_cast<uint64_t>(bytes), reinterpret_cast<uint64_t>(flag)};
  boot::HookResult r = Images().CallPeiHook(3, boot::ResultKind::kStatus, args);
  EXPECT_EQ(r.Raw, 0u);
}

TEST_F(ImageInterfaceTest, DxeHookAnswersFalseInAlAndZeroInAllOfRax) {
  Boot().DxeEntry();
  for (unsigned e : {0u, 2u, 5u}) {
    boot::HookResult r = Images().CallDxeHook(e, boot::ResultKind::kBoolean, {});
    ASSERT_TRUE(r.Present) << "entry " << e;
    EXPECT_EQ(r.Raw & 0xFF, 0u) << "entry " << e;
  }
  for (unsigned e : {1u, 6u}) {
    boot::HookResult r = Images().CallDxeHook(e, boot::ResultKind::kStatus, {});
    ASSERT_TRUE(r.Present) << "entry " << e;
    // A function that cleared only AL would pass the BOOLEAN check above but fail here, as the
    // fill would remain in the upper bits.
    EXPECT_EQ(r.Raw, 0u) << "entry " << e << ": RAX held " << std::hex
                         << emu::GuestCpu::kRegisterFill << " before the call";
  }
  // The first buffer needs 10 bytes because its MAC address starts at offset 4 (4 + 6); the second
  // needs 7, a flag byte and then the address.
  UINT8 *first = World().Buffer(10, 0);
  UINT8 *second = World().Buffer(7, 0);
  uint64_t args[] = {reinterpret_cast<uint64_t>(first), reinterpret_cast<uint64_t>(second)};
  EXPECT_EQ(Images().CallDxeHook(4, boot::ResultKind::kStatus, args).Raw, 0u);
}

// ---- execution in place -------------------------------------------------------------------------

uint64_t DeviceIdReads(const boot::BootRecord &record) {
  uint64_t n = 0;
  for (const boot::RecordSection &s : record.Sections()) {
    n += std::count_if(s.Lines.begin(), s.Lines.end(), boot::IsLpcDeviceIdRead);
  }
  return n;
}

TEST_F(ImageInterfaceTest, PeiFromFlashDropsOnlyTheIdentificationCacheStores) {
  boot::BootSession &s = Boot();
  const emu::LoadedImage &image = Images().PeiImage();
  // A copy taken before any module code runs, to be compared with the image after all three steps.
  std::vector<uint8_t> loaded(static_cast<const uint8_t *>(Images().Region().At(image.Base)),
                              static_cast<const uint8_t *>(Images().Region().At(image.Base)) +
                                  image.Size);
  s.PeiEntry();
  s.PeiTrigger();
  s.PeiHookPpi();

  // The symbol addresses hold only for the image as loaded in this boot.
  std::set<uint64_t> caches = {PeiSymbol("mPchSeriesCache"), PeiSymbol("mPchKnownCache")};
  const auto &dropped = Images().Cpu32().DroppedWrites();
  ASSERT_FALSE(dropped.empty()) << "the policy identifies the PCH: its caches are stored";
  for (const auto &w : dropped) {
    // A dropped store must be a whole 4-byte write to one of the two caches; one to any other
    // address in flash would be data the module wrongly expects to keep.
    EXPECT_TRUE(caches.count(w.address) == 1 && w.size == 4)
        << "store of " << w.size << " bytes at image offset 0x" << std::hex
        << (w.address - image.Base);
  }
  EXPECT_EQ(std::memcmp(loaded.data(), Images().Region().At(image.Base), loaded.size()), 0)
      << "the image changed while it ran from flash";
  // Counted before the second Boot(), which destroys the session behind s.
  uint64_t flashReads = DeviceIdReads(s.Finish());

  boot::BootSession &ram = Boot(boot::DefaultBoard(), false);
  ram.PeiEntry();
  ram.PeiTrigger();
  ram.PeiHookPpi();
  EXPECT_TRUE(Images().Cpu32().DroppedWrites().empty());
  // The comparison is strict: in RAM the caches hold, so the same three steps must need fewer
  // device id reads.
  EXPECT_GT(flashReads, DeviceIdReads(ram.Finish()))
      << "from flash the caches must not stick, so the device id is read again";
}

} // namespace
