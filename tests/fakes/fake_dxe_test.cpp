// The fake DXE services: event groups, protocol database, pool ledger, fault injection,
// traps for services it does not provide.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "board_interfaces.h"
#include "fake_dxe.h"

namespace {

// Drives the fake boot and runtime services through their function tables and checks status, side
// effects and the call log together. Event handlers are plain functions without captured state, so
// they report through the globals below, which SetUp resets. Where misuse should make the fake
// itself fail a test, EXPECT_NONFATAL_FAILURE catches that failure and matches part of its text.
// TearDown checks for pool leaks, so a test has to free what it allocated.
constexpr EFI_GUID kGroup = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};
// Differs from kGroup in the last byte alone, 8 instead of 7, so a comparison that stopped short
// of the full GUID would mix the two groups up.
constexpr EFI_GUID kOtherGroup = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 8}};

// One notification as seen from inside the handler; the level is sampled there because it is back
// at TPL_APPLICATION once the signal returns.
struct Notified {
  EFI_EVENT event;
  VOID *context;
  EFI_TPL tpl;
};
// Grows in the order the handlers ran, which is how the tests check priority.
std::vector<Notified> notified;
// Has to be set before the group is signalled if NotifyAndCloseOther is registered.
EFI_EVENT event_to_close = nullptr;

VOID EFIAPI RecordNotify(EFI_EVENT event, VOID *context) {
  notified.push_back({event, context, FakeDxe::Current()->CurrentTpl()});
}

// Like a ready-to-boot handler: does its work once and closes its own event.
VOID EFIAPI NotifyAndCloseSelf(EFI_EVENT event, VOID *context) {
  RecordNotify(event, context);
  FakeDxe::Current()->BootServices()->CloseEvent(event);
}

// Closes a different event while the group is still being dispatched, so that the victim is
// already closed when its turn comes.
VOID EFIAPI NotifyAndCloseOther(EFI_EVENT event, VOID *context) {
  RecordNotify(event, context);
  FakeDxe::Current()->BootServices()->CloseEvent(event_to_close);
}

class FakeDxeTest : public ::testing::Test {
protected:
  void SetUp() override {
    notified.clear();
    event_to_close = nullptr;
  }
  void TearDown() override { dxe.ExpectNoLeaks(); }

  // Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
  // returns a value; after a failure the caller still gets whatever the event variable holds.
  EFI_EVENT Create(EFI_EVENT_NOTIFY notify, EFI_TPL tpl = TPL_CALLBACK,
                   const EFI_GUID *group = &kGroup, VOID *context = nullptr) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, tpl, notify, context, group, &event),
              EFI_SUCCESS);
    return event;
  }

  FakeDxe dxe;
  // Initialised from dxe, so it must stay below it. The pointer belongs to this fixture's fake,
  // even in a test that makes another one current.
  EFI_BOOT_SERVICES *bs = dxe.SystemTable()->BootServices;
};

TEST_F(FakeDxeTest, EventClosedByItsNotificationRunsOnceWhenGroupSignalledTwice) {
  int context = 0;
  EFI_EVENT event = Create(NotifyAndCloseSelf, TPL_CALLBACK, &kGroup, &context);
  // A bystander in the other group: if it ran, the counts and the size of notified would be too
  // high.
  Create(RecordNotify, TPL_CALLBACK, &kOtherGroup);

  // The return value counts the notifications that ran: one, then none, because the handler closed
  // its event during the first signal.
  EXPECT_EQ(dxe.SignalEventGroup(kGroup), 1u);
  EXPECT_EQ(dxe.SignalEventGroup(kGroup), 0u);

  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].event, event);
  EXPECT_EQ(notified[0].context, &context);
  EXPECT_EQ(notified[0].tpl, TPL_CALLBACK);
  EXPECT_EQ(dxe.CurrentTpl(), TPL_APPLICATION);
  // A closed event stays findable with its open flag cleared, so tests can inspect it afterwards.
  EXPECT_FALSE(dxe.FindEvent(event)->open);
}

TEST_F(FakeDxeTest, HigherLevelFirstAndAnEventClosedBeforeItsTurnIsSkipped) {
  // Created first but at the lower level. If creation order decided, this one would run before the
  // other handler could close it.
  EFI_EVENT callback = Create(RecordNotify, TPL_CALLBACK);
  event_to_close = callback;
  EFI_EVENT notify_level = Create(NotifyAndCloseOther, TPL_NOTIFY);

  // The skipped event is not counted, so two registered events give a result of one.
  EXPECT_EQ(dxe.SignalEventGroup(kGroup), 1u);
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].event, notify_level);
  EXPECT_EQ(notified[0].tpl, TPL_NOTIFY);
}

TEST_F(FakeDxeTest, ClosingAnUnknownOrClosedEventFails) {
  EFI_EVENT event = Create(RecordNotify);
  EXPECT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
  EFI_STATUS status = EFI_SUCCESS;
  // The fake reports misuse twice, as a test failure and as a status. Assigning inside the macro
  // lets both be checked.
  EXPECT_NONFATAL_FAILURE(status = bs->CloseEvent(event), "CloseEvent of a closed event");
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  // The address of a local stands for a handle that CreateEventEx did not hand out.
  int not_an_event = 0;
  EXPECT_NONFATAL_FAILURE(status = bs->CloseEvent(&not_an_event), "CloseEvent of an unknown event");
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
}

TEST_F(FakeDxeTest, CreateEventExRejectsInvalidRequests) {
  EFI_EVENT event = nullptr;
  // Each request has one thing wrong: no place for the result, no notify function for a signal
  // event, then a level of 7, which lies below TPL_CALLBACK (8).
  EXPECT_EQ(
      bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, nullptr, &kGroup, nullptr),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &kGroup, &event),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, 7, RecordNotify, nullptr, &kGroup, &event),
            EFI_INVALID_PARAMETER);
  // A refused request writes no handle and leaves no half-made entry in the event list.
  EXPECT_EQ(event, nullptr);
  EXPECT_TRUE(dxe.Events().empty());
}

TEST_F(FakeDxeTest, NotifyInvokerReplacesTheDirectCall) {
  int context = 0;
  EFI_EVENT event = Create(RecordNotify, TPL_CALLBACK, &kGroup, &context);
  std::vector<std::pair<EFI_EVENT_NOTIFY, EFI_EVENT>> invoked;
  // The hook receives what the direct call would have had. It captures locals by reference, so the
  // group must not be signalled after the test body has ended.
  dxe.notify_invoker = [&](EFI_EVENT_NOTIFY fn, EFI_EVENT ev, VOID *ctx) {
    EXPECT_EQ(ctx, &context);
    invoked.push_back({fn, ev});
  };
  dxe.SignalEventGroup(kGroup);
  ASSERT_EQ(invoked.size(), 1u);
  EXPECT_EQ(invoked[0].first, &RecordNotify);
  EXPECT_EQ(invoked[0].second, event);
  // RecordNotify was passed to the hook but not run, so the hook stands in place of the call
  // rather than beside it.
  EXPECT_TRUE(notified.empty());
}

TEST_F(FakeDxeTest, InstallOnNullHandleCreatesOneThatUninstallTakes) {
  int interface = 0;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&handle, &gBoardHookProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &interface),
            EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);
  // The handle is no longer null, so this is a second install of the same protocol on the same
  // handle, which is refused.
  EXPECT_EQ(bs->InstallProtocolInterface(&handle, &gBoardHookProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &interface),
            EFI_INVALID_PARAMETER);

  VOID *found = nullptr;
  EXPECT_EQ(bs->LocateProtocol(&gBoardHookProtocolGuid, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &interface);

  // Right handle and GUID but a different interface pointer: uninstalling needs all three to
  // match, and the miss leaves the real entry in place for the next call.
  int other = 0;
  EXPECT_EQ(bs->UninstallProtocolInterface(handle, &gBoardHookProtocolGuid, &other), EFI_NOT_FOUND);
  EXPECT_EQ(bs->UninstallProtocolInterface(handle, &gBoardHookProtocolGuid, &interface),
            EFI_SUCCESS);
  EXPECT_EQ(bs->LocateProtocol(&gBoardHookProtocolGuid, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  // The handle went away with its last protocol.
  EXPECT_EQ(bs->InstallProtocolInterface(&handle, &gBoardHookProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &interface),
            EFI_INVALID_PARAMETER);
}

TEST_F(FakeDxeTest, LedgerReportsALeakAndFreeingEmptiesIt) {
  VOID *buffer = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 13, &buffer), EFI_SUCCESS);
  ASSERT_EQ(dxe.Pool().Outstanding().size(), 1u);
  EXPECT_EQ(dxe.Pool().Outstanding()[0].type, EfiBootServicesData);
  EXPECT_EQ(dxe.Pool().Outstanding()[0].size, 13u);
  // The text names the allocation's number, its service and the requested 13 bytes, so a leak can
  // be traced to its source.
  EXPECT_NONFATAL_FAILURE(dxe.ExpectNoLeaks(), "leaked #1 (AllocatePool, 13 bytes)");
  // Has to happen before TearDown, whose own leak check would otherwise fail the test.
  EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
  EXPECT_TRUE(dxe.Pool().Outstanding().empty());
}

// The pool is finite, as firmware memory is: past its budget AllocatePool answers
// EFI_OUT_OF_RESOURCES (nothing allocated, nothing thrown), and room comes back with a free.
TEST_F(FakeDxeTest, PoolPastItsBudgetAnswersOutOfResources) {
  VOID *half = nullptr;
  VOID *more = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, PoolLedger::kBudget / 2, &half), EFI_SUCCESS);
  // Budget / 2 is already in use. With an even budget the two requests add up to one byte too
  // many, so this probes the exact edge.
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, PoolLedger::kBudget / 2 + 1, &more),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(more, nullptr);
  // The largest UINTN would wrap a plain sum: budget / 2 plus this value comes out as budget / 2 -
  // 1, which would look as if it fitted. The size has to be refused without such an overflow.
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, ~UINTN{0}, &more), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(dxe.Pool().Outstanding().size(), 1u);
  ASSERT_EQ(bs->FreePool(half), EFI_SUCCESS);
  // The whole budget in one block succeeds, so the limit is inclusive and the free gave back all
  // the room.
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, PoolLedger::kBudget, &more), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(more), EFI_SUCCESS);
}

TEST_F(FakeDxeTest, FreeOfSomethingNotAllocatedFails) {
  VOID *buffer = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 4, &buffer), EFI_SUCCESS);
  ASSERT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
  int local = 0;
  // Two kinds of bad pointer: one that was valid until it was freed, and one that did not come
  // from the pool at all.
  for (VOID *bad : {buffer, static_cast<VOID *>(&local)}) {
    EFI_STATUS status = EFI_SUCCESS;
    EXPECT_NONFATAL_FAILURE(status = bs->FreePool(bad), "not allocated from the pool");
    EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  }
}

TEST_F(FakeDxeTest, WriteBehindAPoolBufferIsReportedWhenFreed) {
  VOID *buffer = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 4, &buffer), EFI_SUCCESS);
  // Index 4 is the first byte behind a 4-byte buffer. The write itself goes unnoticed; the check
  // happens in FreePool.
  static_cast<UINT8 *>(buffer)[4] = 0;
  EXPECT_NONFATAL_FAILURE(bs->FreePool(buffer), "write outside the buffer");
}

TEST_F(FakeDxeTest, FaultHitsTheNthCallOfItsServiceOnly) {
  int interface = 0;
  dxe.AddProtocol(gBoardInfoProtocolGuid, &interface);
  // The count covers LocateProtocol alone, so the AllocatePool and FreePool calls in the loop do
  // not use it up.
  dxe.InjectFault("LocateProtocol", EFI_DEVICE_ERROR, {.nth = 2});
  VOID *found = nullptr;
  std::vector<EFI_STATUS> results;
  for (int i = 0; i < 3; ++i) {
    VOID *buffer = nullptr;
    EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 1, &buffer), EFI_SUCCESS);
    bs->FreePool(buffer);
    found = nullptr;
    results.push_back(bs->LocateProtocol(&gBoardInfoProtocolGuid, nullptr, &found));
  }
  EXPECT_EQ(results, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_SUCCESS}));
  // The call that was made to fail is logged like the others, with its injected flag set.
  EXPECT_EQ(dxe.Calls().Count("LocateProtocol"), 3u);
  auto locates = dxe.Calls().CallsTo("LocateProtocol");
  EXPECT_TRUE(locates[1].injected);
  EXPECT_FALSE(locates[2].injected);
}

TEST_F(FakeDxeTest, FaultFromTheNthCallOnAndFaultAfterTheWork) {
  // With and_later the fault stays armed: call 1 works, calls 2 and 3 fail. That is why a single
  // event exists afterwards.
  dxe.InjectFault("CreateEventEx", EFI_OUT_OF_RESOURCES, {.nth = 2, .and_later = true});
  EFI_EVENT event = nullptr;
  std::vector<EFI_STATUS> results;
  for (int i = 0; i < 3; ++i) {
    results.push_back(
        bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordNotify, nullptr, &kGroup, &event));
  }
  EXPECT_EQ(results,
            (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES}));
  EXPECT_EQ(dxe.Events().size(), 1u);

  // A warning after the work: the protocol is installed all the same.
  dxe.InjectFault("InstallProtocolInterface", EFI_WARN_WRITE_FAILURE, {.run_service = true});
  int interface = 0;
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(bs->InstallProtocolInterface(&handle, &gBoardHookProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &interface),
            EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ(dxe.FindProtocol(gBoardHookProtocolGuid), &interface);
}

TEST_F(FakeDxeTest, SetVariableRecordsItsArgumentsAlsoWhenAFaultRefusesIt) {
  // Without options the fault hits the first call, before the service does its work; the arguments
  // must be captured earlier still to show up in the log.
  dxe.InjectFault("SetVariable", EFI_WRITE_PROTECTED);
  const UINT8 data[3] = {1, 2, 3};
  EXPECT_EQ(dxe.RuntimeServices()->SetVariable(u"Setup", &gSetupVariableGuid, 7, sizeof data, data),
            EFI_WRITE_PROTECTED);
  auto calls = dxe.Calls().CallsTo("SetVariable");
  ASSERT_EQ(calls.size(), 1u);
  // Args is a variant, and get_if gives null when it holds another service's arguments; the ASSERT
  // below stops the test before that null is used.
  const auto *args = std::get_if<SetVariableArgs>(&calls[0].args);
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(args->name, u"Setup");
  EXPECT_TRUE(EfiGuidEqual(args->guid, gSetupVariableGuid));
  EXPECT_EQ(args->attributes, 7u);
  EXPECT_EQ(args->size, 3u);
  EXPECT_TRUE(calls[0].injected);
}

TEST_F(FakeDxeTest, ANestedFakeIsLiveUntilItGoesThenTheOuterOneIsAgain) {
  EXPECT_EQ(FakeDxe::Current(), &dxe);
  {
    // Construction alone makes the new fake current; leaving the block restores the outer one.
    FakeDxe inner;
    EXPECT_EQ(FakeDxe::Current(), &inner);
    VOID *buffer = nullptr;
    // The table pointer is the outer fake's, but its functions look up the current fake when
    // called, so the block lands in inner's pool.
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 4, &buffer), EFI_SUCCESS);
    EXPECT_EQ(inner.Calls().Count("AllocatePool"), 1u); // the thunk reaches the live one
    EXPECT_EQ(dxe.Calls().Count("AllocatePool"), 0u);
    // Must be freed while inner is live, because the outer fake's pool does not know this buffer
    // and would report it.
    inner.BootServices()->FreePool(buffer);
  }
  EXPECT_EQ(FakeDxe::Current(), &dxe);
}

TEST_F(FakeDxeTest, FaultForAnUnknownServiceNameFails) {
  EXPECT_NONFATAL_FAILURE(dxe.InjectFault("LocateProtocols", EFI_NOT_FOUND), "unknown service");
}

TEST_F(FakeDxeTest, ServicesTheFakesDoNotProvideFailTheTest) {
  EFI_STATUS status = EFI_SUCCESS;
  // A service without an implementation fails the test and also returns EFI_UNSUPPORTED, so the
  // code under test can carry on to its end.
  EXPECT_NONFATAL_FAILURE(status = bs->Stall(10), "Stall");
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  EXPECT_NONFATAL_FAILURE(dxe.RuntimeServices()->GetNextVariableName(nullptr, nullptr, nullptr),
                          "GetNextVariableName");
  // EFI_STALL merely lends a callable signature. The failure names the table slot, not the type
  // used for the call.
  EXPECT_NONFATAL_FAILURE(reinterpret_cast<EFI_STALL>(bs->LocateHandleBuffer)(0),
                          "LocateHandleBuffer");
}

TEST_F(FakeDxeTest, RuntimeGetVariableReturnsTheNeededSizeThroughTheTable) {
  // Goes straight into the store, so no SetVariable shows up in the call log compared at the end.
  dxe.Variables().Put(u"Setup", gSetupVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                      std::vector<UINT8>(3856, 0));
  // A size of zero with a null buffer is the usual way to ask for the length: the call fails but
  // still fills in 3856 and the attributes.
  UINTN size = 0;
  UINT32 attributes = 0;
  EXPECT_EQ(dxe.SystemTable()->RuntimeServices->GetVariable(u"Setup", &gSetupVariableGuid,
                                                            &attributes, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3856u);
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  EXPECT_EQ(dxe.Calls().Services(), std::vector<std::string>{"GetVariable"});
}

} // namespace
