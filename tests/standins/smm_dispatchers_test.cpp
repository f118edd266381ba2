// The SMM dispatcher stand-in (standins/smm_dispatchers.cpp) on the host: a registration whose
// context no dispatcher knows, or without a context, is refused with EFI_INVALID_PARAMETER and
// reported as unexpected (which fails scripts/run-in-firmware.sh); such a registration is never
// raised; the records it keeps are bounded.
#include <gtest/gtest.h>

#include <vector>

#include "board_interfaces.h"
#include "pi_smm.h"
#include "smm_message.h"
#include "smm_test_services.h"
#include "standin_console.h"
#include "uefi_dxe.h"

extern "C" EFI_STATUS EFIAPI StandinSmmDispatchersEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *);

namespace {

// The SMM firmware the stand-in sees: the base protocol, the SMM system table's protocol
// installation and SMI handler registration.
EFI_SMM_SYSTEM_TABLE2 gSmst = {};
const EFI_SMM_SX_DISPATCH2_PROTOCOL *gSx = nullptr;
const EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL *gPowerButton = nullptr;
EFI_SMM_HANDLER_ENTRY_POINT2 gCommunication = nullptr;

EFI_STATUS EFIAPI GetSmst(const EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **Smst) {
  *Smst = &gSmst;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI InSmm(const EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *InSmram) {
  *InSmram = TRUE;
  return EFI_SUCCESS;
}
// InSmm comes first, then GetSmst, in the order the protocol structure lays out its functions.
EFI_SMM_BASE2_PROTOCOL gBase2 = {InSmm, GetSmst};

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
  // The base protocol is all that boot services offer here; the dispatch protocols go through the
  // SMM table instead.
  if (!EfiGuidEqual(*Protocol, gEfiSmmBase2ProtocolGuid)) {
    return EFI_NOT_FOUND;
  }
  *Interface = &gBase2;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallProtocol(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE,
                                  VOID *Interface) {
  // Sorts the installed interfaces by GUID. One that is neither dispatcher is refused, so the
  // entry sees an error for it.
  if (EfiGuidEqual(*Protocol, gEfiSmmSxDispatch2ProtocolGuid)) {
    gSx = static_cast<const EFI_SMM_SX_DISPATCH2_PROTOCOL *>(Interface);
  } else if (EfiGuidEqual(*Protocol, gEfiSmmPowerButtonDispatch2ProtocolGuid)) {
    gPowerButton = static_cast<const EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL *>(Interface);
  } else {
    return EFI_INVALID_PARAMETER;
  }
  *Handle = Interface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterHandler(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID *,
                                  EFI_HANDLE *Handle) {
  // Keeps the latest handler and ignores the GUID, so a second registration would replace the
  // first. The handle returned just has to be non-null.
  gCommunication = Handler;
  *Handle = &gCommunication;
  return EFI_SUCCESS;
}

std::vector<UINT32> gRaised; // the sleep type (or 0xFF, the power button) of each handler call

EFI_STATUS EFIAPI SxHandler(EFI_HANDLE, const VOID *Context, VOID *, UINTN *) {
  // Takes the type from the context it is given, so gRaised shows which context arrived and not
  // merely that a call was made. Context must not be null.
  gRaised.push_back(static_cast<const EFI_SMM_SX_REGISTER_CONTEXT *>(Context)->Type);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PowerButtonHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *) {
  // Lies outside the sleep types, whose end marker is 6, so a button press cannot be mistaken for
  // one.
  gRaised.push_back(0xFF);
  return EFI_SUCCESS;
}

class SmmDispatcherStandin : public ::testing::Test {
protected:
  void SetUp() override {
    // The stand-in keeps its state in its own globals for the life of the process, as in the
    // firmware: one test per process (as ctest runs them; by hand, --gtest_filter).
    static int Started = 0;
    ASSERT_EQ(++Started, 1) << "one test per process: the stand-in was started before";
    CaptureConsole();
    // The table has to be filled before the entry, which gets it through GetSmst and installs its
    // protocols with it.
    gSmst.SmmInstallProtocolInterface = InstallProtocol;
    gSmst.SmiHandlerRegister = reinterpret_cast<VOID *>(RegisterHandler);
    BootServices.LocateProtocol = LocateProtocol;
    SystemTable.BootServices = &BootServices;
    ASSERT_EQ(StandinSmmDispatchersEntry(nullptr, &SystemTable), EFI_SUCCESS);
    ASSERT_NE(gSx, nullptr);
    ASSERT_NE(gPowerButton, nullptr);
    ASSERT_NE(gCommunication, nullptr);
    ASSERT_TRUE(UnexpectedLines().empty());
  }

  EFI_STATUS RegisterSx(UINT32 Type, UINT32 Phase) {
    EFI_SMM_SX_REGISTER_CONTEXT Context = {static_cast<EFI_SLEEP_TYPE>(Type),
                                           static_cast<EFI_SLEEP_PHASE>(Phase)};
    EFI_HANDLE Handle = nullptr;
    return gSx->Register(gSx, SxHandler, &Context, &Handle);
  }
  EFI_STATUS RegisterPowerButton(UINT32 Phase) {
    EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT Context = {static_cast<EFI_POWER_BUTTON_PHASE>(Phase)};
    EFI_HANDLE Handle = nullptr;
    return gPowerButton->Register(gPowerButton, PowerButtonHandler, &Context, &Handle);
  }
  // What the DXE stand-in asks through the SMM communication protocol.
  StandinSmmMessage Ask(StandinSmmCommand Command) {
    // Starts zeroed, so Handled equal to 1 afterwards can come from the handler alone. Request and
    // reply share this one structure.
    StandinSmmMessage Message = {};
    Message.Command = Command;
    Message.ImageBase = 0; // every image's registrations
    // All ones, with base 0, spans the whole address range, so no registration is left out because
    // of where its handler lies.
    Message.ImageSize = ~static_cast<UINT64>(0);
    UINTN Size = sizeof(Message);
    EXPECT_EQ(gCommunication(nullptr, nullptr, &Message, &Size), EFI_SUCCESS);
    EXPECT_EQ(Message.Handled, 1u);
    return Message;
  }

  EFI_BOOT_SERVICES BootServices = {};
  EFI_SYSTEM_TABLE SystemTable = {};
};

// Type has no effect when PowerButton is set, since that path passes Phase alone. Reported is the
// beginning of the expected line, not all of it.
struct BadRegistration {
  const char *Name;
  bool PowerButton;
  UINT32 Type;
  UINT32 Phase;
  const char *Reported;
};

class SmmDispatcherStandinRefusal : public SmmDispatcherStandin,
                                    public ::testing::WithParamInterface<BadRegistration> {};

TEST_P(SmmDispatcherStandinRefusal, RefusedReportedAndNeverRaised) {
  const BadRegistration &Bad = GetParam();
  // A good registration goes in first, so the raise below has something to call and a refusal
  // cannot be confused with a dispatcher that raises nothing.
  ASSERT_EQ(RegisterSx(SxS3, SxEntry), EFI_SUCCESS);
  EFI_STATUS Status =
      Bad.PowerButton ? RegisterPowerButton(Bad.Phase) : RegisterSx(Bad.Type, Bad.Phase);
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  std::vector<std::string> Unexpected = UnexpectedLines();
  ASSERT_EQ(Unexpected.size(), 1u);
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(Unexpected[0].rfind(Bad.Reported, 0), 0u) << Unexpected[0];

  StandinSmmMessage Message = Ask(StandinSmmRaise);
  // The refused registration is recorded too, marked with a bad-context flag, so there are two
  // records although one handler call follows.
  ASSERT_EQ(Message.Registrations, 2u);
  EXPECT_EQ(Message.Registration[0].Flags, SmmRegistrationCalled);
  EXPECT_EQ(Message.Registration[1].Flags, SmmRegistrationBadContext);
  EXPECT_EQ(gRaised, std::vector<UINT32>{SxS3});
  gRaised.clear();
}

// Each bad value is the first one past its range: sleep type 6 after S5, and phase 2 after entry
// and exit. A check that is off by one would let it through.
INSTANTIATE_TEST_SUITE_P(
    Contexts, SmmDispatcherStandinRefusal,
    ::testing::Values(
        BadRegistration{"SleepTypeBeyondS5", false, EfiMaximumSleepType, SxEntry,
                        "sleep-state registration with an unknown context: type 6 phase 0"},
        BadRegistration{"SleepPhaseBeyondExit", false, SxS5, EfiMaximumPhase,
                        "sleep-state registration with an unknown context: type 5 phase 2"},
        BadRegistration{"PowerButtonPhaseBeyondExit", true, 0, EfiPowerButtonMax,
                        "power-button registration with an unknown context: type 0 phase 2"}),
    [](const ::testing::TestParamInfo<BadRegistration> &Info) { return Info.param.Name; });

// Handler and handle are valid in both calls, so the missing context is the one reason to refuse.
// Unlike an unknown context, this leaves no record: the count read back at the end is 0.
TEST_F(SmmDispatcherStandin, RegistrationWithoutContextRefusedAndReported) {
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(gSx->Register(gSx, SxHandler, nullptr, &Handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gPowerButton->Register(gPowerButton, PowerButtonHandler, nullptr, &Handle),
            EFI_INVALID_PARAMETER);
  std::vector<std::string> Unexpected = UnexpectedLines();
  ASSERT_EQ(Unexpected.size(), 2u);
  EXPECT_EQ(Unexpected[0].rfind("sleep-state registration without handler, context or handle", 0),
            0u);
  EXPECT_EQ(Unexpected[1].rfind("power-button registration without handler, context or handle", 0),
            0u);
  EXPECT_EQ(Ask(StandinSmmRead).Registrations, 0u);
}

TEST_F(SmmDispatcherStandin, KnownRegistrationsRecordedAndRaisedWithTheirContexts) {
  EXPECT_EQ(RegisterSx(SxS3, SxEntry), EFI_SUCCESS);
  EXPECT_EQ(RegisterSx(SxS5, SxEntry), EFI_SUCCESS);
  EXPECT_EQ(RegisterPowerButton(EfiPowerButtonEntry), EFI_SUCCESS);
  EXPECT_TRUE(UnexpectedLines().empty());
  StandinSmmMessage Message = Ask(StandinSmmRead);
  // Stops the test before indexes 1 and 2 are read if a record is missing.
  ASSERT_EQ(Message.Registrations, 3u);
  EXPECT_EQ(Message.Registration[1].Dispatcher, SmmSxDispatcher);
  EXPECT_EQ(Message.Registration[1].Type, static_cast<UINT32>(SxS5));
  EXPECT_EQ(Message.Registration[2].Dispatcher, SmmPowerButtonDispatcher);
  EXPECT_EQ(Message.Registration[2].Function, reinterpret_cast<UINT64>(PowerButtonHandler));
  // Reading the records must not call handlers; the raise that follows does, in the order of
  // registration.
  EXPECT_TRUE(gRaised.empty());
  Ask(StandinSmmRaise);
  EXPECT_EQ(gRaised, (std::vector<UINT32>{SxS3, SxS5, 0xFF}));
  gRaised.clear();
}

TEST_F(SmmDispatcherStandin, RegistrationsBeyondTheRecordsKeptRefusedAndReported) {
  for (UINTN Index = 0; Index < SmmRegistrationsMax; ++Index) {
    ASSERT_EQ(RegisterSx(SxS3, SxEntry), EFI_SUCCESS);
  }
  // The first registration beyond the limit. Its context is valid, so the status is
  // EFI_OUT_OF_RESOURCES and not EFI_INVALID_PARAMETER.
  EXPECT_EQ(RegisterSx(SxS4, SxEntry), EFI_OUT_OF_RESOURCES);
  std::vector<std::string> Unexpected = UnexpectedLines();
  ASSERT_EQ(Unexpected.size(), 1u);
  EXPECT_EQ(Unexpected[0], "more SMI registrations than the stand-in keeps");
  // The count includes the refused registration, so it can exceed the number of records kept and
  // is no safe bound by itself for walking them.
  EXPECT_EQ(Ask(StandinSmmRead).Registrations, SmmRegistrationsMax + 1);
}

} // namespace
