// The unload model of the fake firmware: after a failed entry each pointer that the firmware or
// another module still holds into the image is found and reported by name, a clean failing path
// reports nothing, and the firmware makes no call into the image once it is unloaded.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_interfaces.h"
#include "failure_sink.h"
#include "fake_board_info.h"
#include "fake_dxe.h"
#include "fake_smm.h"
#include "image_unload.h"

namespace {

// Drives sim::UnloadAfterEntry against three fakes, a DXE core, an SMM dispatcher and a board
// information provider, the last two built on the first. Cases hand them pointers into one zeroed
// block that plays the image, then end the entry with a status. The leftovers come back as return
// values and also reach the failure sink, which the fixture redirects into a list, so both routes
// can be compared. Later cases keep using the fakes after the unload to see that they refuse to
// call into the block.
constexpr std::size_t kImageSize = 0x1000;
// Not an interface with a name of its own in the reports, so the expected texts spell it as
// digits: 0x1234 is padded to 00001234, and the bytes 1 to 8 become 0102-030405060708.
constexpr EFI_GUID kSomeProtocol = {0x1234, 0x5678, 0x9ABC, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kSomeGroup = {0x4321, 0x8765, 0xCBA9, {8, 7, 6, 5, 4, 3, 2, 1}};

template <class T> uint64_t Address(const T *pointer) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

// A stand-in image: one block of memory whose addresses play the driver's functions and data.
// Nothing ever runs at them.
class UnloadTest : public ::testing::Test {
public:
  UnloadTest() : smm(dxe), info(dxe) {
    image_bytes = static_cast<UINT8 *>(dxe.Arena().Alloc(kImageSize, 16));
    std::memset(image_bytes, 0, kImageSize);
    // The range label and the offset form the position in a message, so base + 0x200 reads as
    // image+0x200. The file name only appears in what the sink receives.
    image = {"test.efi", {{Address(image_bytes), kImageSize, "image"}}};
    info.Install();
    // The lambda captures this, so the sink must not outlive the fixture; the destructor puts the
    // previous one back.
    previous_sink = SetFailureSink([this](const std::string &m) { reported.push_back(m); });
  }
  ~UnloadTest() override {
    SetFailureSink(previous_sink);
    // Freed in the destructor body because the arena belongs to dxe, and members are destroyed
    // only after the body ends.
    for (void *block : owned) {
      dxe.Arena().Free(block);
    }
    dxe.Arena().Free(image_bytes);
  }
  // Goes through an integer so that the same helper yields function pointers and data pointers.
  // The offset is not checked against kImageSize.
  template <class F> F At(std::size_t offset) {
    return reinterpret_cast<F>(reinterpret_cast<uintptr_t>(image_bytes + offset));
  }
  // Defaults to a failing status because only a failed entry unloads the image. The same status
  // goes into each message text, so kAfter has to name this default.
  std::vector<std::string> Unload(EFI_STATUS status = EFI_DEVICE_ERROR) {
    std::vector<std::string> messages;
    for (const sim::Leftover &l : sim::UnloadAfterEntry(image, {&dxe, &smm, &info}, status)) {
      messages.push_back(l.Message(status));
    }
    return messages;
  }

  // Declared before smm and info, which are constructed from it; members are initialized in
  // declaration order and destroyed in reverse.
  FakeDxe dxe;
  FakeSmm smm;
  FakeBoardInfo info;
  UINT8 *image_bytes = nullptr;
  ImageExtent image;
  FailureSink previous_sink;
  std::vector<std::string> reported;
  std::vector<void *> owned; // blocks a case made, freed with the fixture
};

// The plant functions are lambdas outside the fixture class, which is why the fixture keeps its
// members public.
struct Planted {
  const char *name;
  std::function<void(UnloadTest &)> plant;
  std::string message; // the one leftover reported
};

// GoogleTest finds this by argument-dependent lookup and shows the case name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const Planted &p, std::ostream *os) {
  *os << p.name;
}

class PlantedLeftover : public UnloadTest, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedLeftover, IsReportedByName) {
  GetParam().plant(*this);
  const std::vector<std::string> found = Unload();
  // Exactly one leftover: a plant must put a single pointer into the image, and a second one would
  // fail here. Being an assertion, it also guards the index below.
  ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
  EXPECT_EQ(found[0], GetParam().message);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], "test.efi: " + GetParam().message);
}

// The dispatch handle is dropped on return, so a handler registered through this helper stays
// registered for the rest of the test.
EFI_STATUS Register(FakeSmm &smm, EFI_SMM_HANDLER_ENTRY_POINT2 handler, EFI_SLEEP_TYPE type) {
  EFI_SMM_SX_REGISTER_CONTEXT context = {type, SxEntry};
  EFI_HANDLE handle = nullptr;
  return smm.SxDispatch()->Register(smm.SxDispatch(), handler, &context, &handle);
}

// Lives in the test program, not in the image block, so an event using it can only be reported for
// its context.
void EFIAPI NotifyOutsideTheImage(EFI_EVENT, VOID *) {}

const std::string kAfter =
    " after the entry returned EFI_DEVICE_ERROR; the firmware unloads the image";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    FakeFirmware, PlantedLeftover,
    ::testing::Values(
        Planted{"ProtocolLeftInstalled",
                [](UnloadTest &t) {
                  EFI_HANDLE handle = nullptr;
                  t.dxe.BootServices()->InstallProtocolInterface(
                      &handle, &kSomeProtocol, EFI_NATIVE_INTERFACE, t.At<VOID *>(0x200));
                },
                "protocol 00001234-5678-9ABC-0102-030405060708 interface at image+0x200 "
                "remains installed" + kAfter},
        // A hook table outside the image whose entry is a function of the image.
        Planted{"HookEntryLeftInstalled",
                [](UnloadTest &t) {
                  // The table is a separate arena block, so the interface pointer itself is
                  // outside the image. The leftover is found by looking at the entries inside the
                  // table, and the message names entry 4 instead of the interface.
                  auto *table = t.dxe.Arena().Create<BOARD_HOOK_PROTOCOL>();
                  t.owned.push_back(table);
                  table->Entry4 = t.At<decltype(table->Entry4)>(0x40);
                  EFI_HANDLE handle = nullptr;
                  t.dxe.BootServices()->InstallProtocolInterface(
                      &handle, &gBoardHookProtocolGuid, EFI_NATIVE_INTERFACE, table);
                },
                "protocol BOARD_HOOK_PROTOCOL entry 4 at image+0x40 remains installed" + kAfter},
        Planted{"EventLeftOpen",
                [](UnloadTest &t) {
                  EFI_EVENT event = nullptr;
                  // The context is null, leaving the notification function as the only pointer
                  // into the image.
                  t.dxe.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                                      t.At<EFI_EVENT_NOTIFY>(0x80), nullptr,
                                                      &kSomeGroup, &event);
                },
                "event of group 00004321-8765-CBA9-0807-060504030201 notification function at "
                "image+0x80 remains open" + kAfter},
        Planted{"EventContextInTheImage",
                [](UnloadTest &t) {
                  EFI_EVENT event = nullptr;
                  t.dxe.BootServices()->CreateEventEx(
                      EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                      NotifyOutsideTheImage, t.At<VOID *>(0x300), &kSomeGroup, &event);
                },
                "event of group 00004321-8765-CBA9-0807-060504030201 notification context at "
                "image+0x300 remains open" + kAfter},
        Planted{"HandlerLeftRegistered",
                [](UnloadTest &t) {
                  Register(t.smm, t.At<EFI_SMM_HANDLER_ENTRY_POINT2>(0x6C), SxS3);
                },
                "S3 handler at image+0x6C remains registered" + kAfter},
        Planted{"PowerButtonHandlerLeftRegistered",
                [](UnloadTest &t) {
                  // Power-button handlers go through their own dispatch protocol, and the report
                  // labels them by that kind where sleep handlers are labelled by state, such as
                  // S3.
                  EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT context = {EfiPowerButtonEntry};
                  EFI_HANDLE handle = nullptr;
                  t.smm.PowerButtonDispatch()->Register(
                      t.smm.PowerButtonDispatch(), t.At<EFI_SMM_HANDLER_ENTRY_POINT2>(0x70),
                      &context, &handle);
                },
                "power-button handler at image+0x70 remains registered" + kAfter},
        Planted{"StringKeptByTheProvider",
                [](UnloadTest &t) {
                  // Makes the provider hold on to the caller's pointer. Without this switch the
                  // same SetBoardString call leaves nothing behind, as
                  // CleanFailingPathReportsNothing shows.
                  t.info.set_keeps_string_pointers(true);
                  static constexpr char16_t kModel[] = u"MODEL";
                  // Copies the terminating zero too: six 2-byte characters, 12 bytes, occupying
                  // offsets 0x400 to 0x40B. The string has to lie in the block for its address to
                  // count as the image's.
                  std::memcpy(t.image_bytes + 0x400, kModel, sizeof kModel);
                  UINT64 size = sizeof kModel;
                  t.info.Interface()->SetBoardString(5, &size, t.At<const CHAR16 *>(0x400));
                },
                "string for field 5 handed to BOARD_INFO_PROTOCOL at image+0x400 is still held "
                "by it" + kAfter}),
    [](const auto &info) { return std::string(info.param.name); });
// clang-format on

// The same things done and undone, or kept outside the image: a failing entry whose image can
// go leaves nothing to report.
TEST_F(UnloadTest, CleanFailingPathReportsNothing) {
  EFI_HANDLE handle = nullptr;
  auto *interface = At<VOID *>(0x200);
  dxe.BootServices()->InstallProtocolInterface(&handle, &kSomeProtocol, EFI_NATIVE_INTERFACE,
                                               interface);
  // Needs the handle that the install wrote and the same interface pointer, since UEFI identifies
  // an installed interface by handle, GUID and pointer together.
  dxe.BootServices()->UninstallProtocolInterface(handle, &kSomeProtocol, interface);
  EFI_EVENT event = nullptr;
  dxe.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, At<EFI_EVENT_NOTIFY>(0x80),
                                    nullptr, &kSomeGroup, &event);
  dxe.BootServices()->CloseEvent(event);
  EFI_SMM_SX_REGISTER_CONTEXT context = {SxS3, SxEntry};
  EFI_HANDLE dispatch = nullptr;
  smm.SxDispatch()->Register(smm.SxDispatch(), At<EFI_SMM_HANDLER_ENTRY_POINT2>(0x6C), &context,
                             &dispatch);
  // Uses the handle Register returned; this is why the case calls the dispatcher directly and not
  // the helper, which discards it.
  smm.SxDispatch()->UnRegister(smm.SxDispatch(), dispatch);
  // A provider that copies the string holds nothing of the image.
  static constexpr char16_t kModel[] = u"MODEL";
  std::memcpy(image_bytes + 0x400, kModel, sizeof kModel);
  UINT64 size = sizeof kModel;
  info.Interface()->SetBoardString(5, &size, At<const CHAR16 *>(0x400));
  // Pointers just outside the image are not in it.
  Register(smm,
           reinterpret_cast<EFI_SMM_HANDLER_ENTRY_POINT2>(
               reinterpret_cast<uintptr_t>(image_bytes + kImageSize)),
           SxS4);

  // The S4 handler is still registered at this point, but its address is base + 0x1000, the first
  // one past the end, so it does not count.
  EXPECT_TRUE(Unload().empty());
  EXPECT_TRUE(reported.empty()) << ::testing::PrintToString(reported);
  // The image is unloaded because the status is an error, whether or not leftovers exist.
  EXPECT_EQ(dxe.UnloadedImages().size(), 1u);
}

TEST_F(UnloadTest, SuccessUnloadsNothing) {
  // The handler stays registered on purpose: after a successful entry the image remains loaded and
  // its pointers are legitimate.
  Register(smm, At<EFI_SMM_HANDLER_ENTRY_POINT2>(0x6C), SxS3);
  EXPECT_TRUE(Unload(EFI_SUCCESS).empty());
  EXPECT_TRUE(dxe.UnloadedImages().empty());
}

// Once unloaded, the firmware does not call into the image: the dispatcher and the event group
// report the call into freed memory instead of making it.
TEST_F(UnloadTest, NoCallIntoTheUnloadedImage) {
  Register(smm, At<EFI_SMM_HANDLER_ENTRY_POINT2>(0x6C), SxS3);
  EFI_EVENT event = nullptr;
  dxe.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, At<EFI_EVENT_NOTIFY>(0x80),
                                    nullptr, &kSomeGroup, &event);
  // One leftover for the handler and one for the event. Their messages are then cleared so that
  // the checks below see only what the later calls report.
  EXPECT_EQ(Unload().size(), 2u);
  reported.clear();

  // The block is still allocated but holds only zeros, so a real call would jump into data. An
  // empty result and a count of 0 show that neither callback was made.
  EXPECT_TRUE(smm.RaiseSx(SxS3).empty());
  EXPECT_EQ(dxe.SignalEventGroup(kSomeGroup), 0u);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0], "SMI handler dispatch#1 at image+0x6C of test.efi lies in an image the "
                         "firmware unloaded; not called");
  EXPECT_EQ(reported[1], "event#1: its notification function at image+0x80 of test.efi lies in "
                         "an image the firmware unloaded; not called");
}

TEST(ImageExtent, NamesAddressesByRangeAndOffset) {
  const ImageExtent image{"x", {{0x1000, 0x100, "image code"}, {0x8000, 0x20, "image data"}}};
  // 0x106C - 0x1000 gives 0x6C. Ranges include their start and exclude their end: 0x801F is the
  // last byte of the second range, while 0x1100 and 0x8020 are one past an end and 0x0FFF is one
  // before a start.
  EXPECT_EQ(image.Where(0x106C), "image code+0x6C");
  EXPECT_EQ(image.Where(0x801F), "image data+0x1F");
  EXPECT_EQ(image.Where(0x1100), "");
  EXPECT_EQ(image.Where(0x0FFF), "");
  EXPECT_FALSE(image.Contains(0x8020));
}

} // namespace
