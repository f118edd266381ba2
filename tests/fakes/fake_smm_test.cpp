// The fake SMM: base protocol through the boot services, system table, dispatchers that
// record registrations and raise events.
#include <gtest/gtest.h>

#include "board_interfaces.h"
#include "fake_smm.h"

namespace {

// Walks the path an SMM driver takes: find the base protocol in the boot services, get the SMM
// system table from it, locate a dispatcher there and register a callback. The tests then raise
// sleep or power-button events on the fake and look at what the callbacks received, what they
// returned and what was recorded. Callbacks report through the global list below, which SetUp
// clears. Faults for dispatcher calls are injected through the shared FakeDxe.
struct Dispatched {
  EFI_HANDLE handle;
  std::vector<UINT32> context; // the context's 32-bit fields
  bool comm_buffer;
  UINTN comm_size;
};
std::vector<Dispatched> dispatched;

// Copies the fields out during the call instead of keeping the context pointer, whose lifetime is
// up to the fake. A null size is recorded as zero.
EFI_STATUS EFIAPI RecordSx(EFI_HANDLE handle, const VOID *context, VOID *comm, UINTN *size) {
  auto *sx = static_cast<const EFI_SMM_SX_REGISTER_CONTEXT *>(context);
  dispatched.push_back({handle, {sx->Type, sx->Phase}, comm != nullptr, size ? *size : 0});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RecordPowerButton(EFI_HANDLE handle, const VOID *context, VOID *comm,
                                    UINTN *size) {
  auto *pb = static_cast<const EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT *>(context);
  dispatched.push_back({handle, {pb->Phase}, comm != nullptr, size ? *size : 0});
  return EFI_SUCCESS;
}

class FakeSmmTest : public ::testing::Test {
protected:
  void SetUp() override {
    dispatched.clear();
    smm.InstallBase2();
  }

  // Checks the in-SMM flag on the way, so a test that has cleared the flag must take the base
  // protocol from the fake directly. Failures are non-fatal because the helper returns a value.
  EFI_SMM_SYSTEM_TABLE2 *Smst() {
    VOID *found = nullptr;
    EXPECT_EQ(dxe.BootServices()->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, &found),
              EFI_SUCCESS);
    auto *base2 = static_cast<EFI_SMM_BASE2_PROTOCOL *>(found);
    BOOLEAN in_smm = FALSE;
    EXPECT_EQ(base2->InSmm(base2, &in_smm), EFI_SUCCESS);
    EXPECT_EQ(in_smm, TRUE);
    EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
    EXPECT_EQ(base2->GetSmstLocation(base2, &smst), EFI_SUCCESS);
    return smst;
  }

  // The cast is unchecked: the template type has to match the GUID. Each use goes through Smst()
  // again and so repeats the whole lookup from the boot services on.
  template <class Protocol> Protocol *Locate(const EFI_GUID &guid) {
    VOID *found = nullptr;
    EXPECT_EQ(Smst()->SmmLocateProtocol(&guid, nullptr, &found), EFI_SUCCESS);
    return static_cast<Protocol *>(found);
  }

  FakeDxe dxe;
  // Built from dxe, so it must be declared after it.
  FakeSmm smm{dxe};
};

TEST_F(FakeSmmTest, RegisteredSxCallbackRunsOnlyForItsSleepStateWithTheContextCopy) {
  auto *sx = Locate<EFI_SMM_SX_DISPATCH2_PROTOCOL>(gEfiSmmSxDispatch2ProtocolGuid);
  ASSERT_EQ(sx, smm.SxDispatch());
  EFI_SMM_SX_REGISTER_CONTEXT context = {SxS3, SxEntry};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(sx->Register(sx, RecordSx, &context, &handle), EFI_SUCCESS);
  context.Type = SxS5; // the entry's stack context is gone after registration

  // The registration is for S3, so raising S4 finds no callback and gives an empty result list,
  // not an error.
  EXPECT_TRUE(smm.RaiseSx(SxS4).empty());
  EXPECT_EQ(smm.RaiseSx(SxS3), std::vector<EFI_STATUS>{EFI_SUCCESS});
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0].handle, handle);
  // Still S3 although the caller's variable now says S5, so the callback saw the state as it was
  // at registration.
  EXPECT_EQ(dispatched[0].context, (std::vector<UINT32>{SxS3, SxEntry}));
  EXPECT_FALSE(dispatched[0].comm_buffer);
  ASSERT_EQ(smm.SxRegistrations().size(), 1u);
  EXPECT_EQ(smm.SxRegistrations()[0].callback, &RecordSx);

  // Unregistering goes by the handle that Register returned; the same S3 event then reaches
  // nobody.
  EXPECT_EQ(sx->UnRegister(sx, handle), EFI_SUCCESS);
  EXPECT_TRUE(smm.RaiseSx(SxS3).empty());

  // Every raise is recorded with its event and results, also one that found no callback.
  const auto &raised = smm.RaisedEvents();
  // In order: the S4 raise without a match, the S3 raise that ran the callback, and the S3 raise
  // after unregistering.
  ASSERT_EQ(raised.size(), 3u);
  EXPECT_EQ(raised[1].sx.Type, SxS3);
  EXPECT_EQ(raised[1].sx.Phase, SxEntry);
  EXPECT_FALSE(raised[1].power_button);
  EXPECT_EQ(raised[1].results, std::vector<EFI_STATUS>{EFI_SUCCESS});
  EXPECT_TRUE(raised[2].results.empty());
}

TEST_F(FakeSmmTest, PowerButtonCallbackGetsContextAndCommBuffer) {
  auto *pb =
      Locate<EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL>(gEfiSmmPowerButtonDispatch2ProtocolGuid);
  EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT context = {EfiPowerButtonEntry};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(pb->Register(pb, RecordPowerButton, &context, &handle), EFI_SUCCESS);
  EXPECT_EQ(smm.RaisePowerButton(), std::vector<EFI_STATUS>{EFI_SUCCESS});
  ASSERT_EQ(dispatched.size(), 1u);
  EXPECT_EQ(dispatched[0].context, std::vector<UINT32>{EfiPowerButtonEntry});
  // Unlike the sleep event, the power button passes a communication buffer, with a size equal to
  // that of its register context.
  EXPECT_TRUE(dispatched[0].comm_buffer);
  EXPECT_EQ(dispatched[0].comm_size, sizeof(EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT));
}

TEST_F(FakeSmmTest, InjectedRegisterFailureRecordsNothing) {
  // Service names of dispatchers carry the dispatcher's name as a prefix. The second registration,
  // S4, is refused, leaving S3 and S5 as entries 0 and 1.
  dxe.InjectFault("SxDispatch2.Register", EFI_OUT_OF_RESOURCES, {.nth = 2});
  auto *sx = Locate<EFI_SMM_SX_DISPATCH2_PROTOCOL>(gEfiSmmSxDispatch2ProtocolGuid);
  EFI_HANDLE handle = nullptr;
  for (EFI_SLEEP_TYPE type : {SxS3, SxS4, SxS5}) {
    // Lives for one pass of the loop, which works because the fake stores a copy of the context.
    EFI_SMM_SX_REGISTER_CONTEXT context = {type, SxEntry};
    sx->Register(sx, RecordSx, &context, &handle);
  }
  ASSERT_EQ(smm.SxRegistrations().size(), 2u);
  EXPECT_EQ(smm.SxRegistrations()[0].context.Type, SxS3);
  EXPECT_EQ(smm.SxRegistrations()[1].context.Type, SxS5);
}

TEST_F(FakeSmmTest, AbsentPiecesAreNotFound) {
  smm.set_sx_dispatch_present(false);
  // Non-null at the start, so that the null below shows the failed lookup wrote to it.
  VOID *found = &smm;
  // The base protocol and system table are still there, so the chain in Smst() works and just the
  // dispatcher is missing.
  EXPECT_EQ(Smst()->SmmLocateProtocol(&gEfiSmmSxDispatch2ProtocolGuid, nullptr, &found),
            EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);

  smm.set_in_smm(false);
  // Taken from the fake directly, since Smst() would fail the test now that the flag is false.
  auto *base2 = smm.Base2();
  BOOLEAN in_smm = TRUE;
  EXPECT_EQ(base2->InSmm(base2, &in_smm), EFI_SUCCESS);
  EXPECT_EQ(in_smm, FALSE);

  smm.UninstallBase2();
  EXPECT_EQ(dxe.BootServices()->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, &found),
            EFI_NOT_FOUND);
}

TEST_F(FakeSmmTest, DispatchInvokerReplacesTheDirectCall) {
  auto *sx = Locate<EFI_SMM_SX_DISPATCH2_PROTOCOL>(gEfiSmmSxDispatch2ProtocolGuid);
  EFI_SMM_SX_REGISTER_CONTEXT context = {SxS5, SxEntry};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(sx->Register(sx, RecordSx, &context, &handle), EFI_SUCCESS);
  // The hook's return value becomes the result of the raise: EFI_UNSUPPORTED here, where RecordSx
  // would have given EFI_SUCCESS. It captures handle by reference, so events must be raised while
  // that local exists.
  smm.dispatch_invoker = [&](EFI_SMM_HANDLER_ENTRY_POINT2 callback, EFI_HANDLE h, const VOID *,
                             VOID *, UINTN *) {
    EXPECT_EQ(callback, &RecordSx);
    EXPECT_EQ(h, handle);
    return EFI_UNSUPPORTED;
  };
  EXPECT_EQ(smm.RaiseSx(SxS5), std::vector<EFI_STATUS>{EFI_UNSUPPORTED});
  // RecordSx was handed to the hook but did not run.
  EXPECT_TRUE(dispatched.empty());
}

} // namespace
