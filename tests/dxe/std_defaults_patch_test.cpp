// Stored-defaults patching: the record walk over StdDefaults, the live variables, and every
// failure path, with nothing leaked.
#include <tuple>

#include "dxe_fixture.h"
#include "nvar_image.h"

namespace {

// ---- name comparison --------------------------------------------------------------------------

struct CompareCase {
  const char *first, *second;
  // The exact return value, not just its sign: the first differing characters are folded to upper
  // case and subtracted, first minus second. "Setup" against "Setu" meets 'P' against the
  // terminating 0 and gives 80.
  INTN result;
};

class AsciiCompareTest : public ::testing::TestWithParam<CompareCase> {};

// The exact difference is compared, so a comparison that only got the sign right would fail here.
TEST_P(AsciiCompareTest, FoldsOnlyLowerCaseLetters) {
  const CompareCase &c = GetParam();
  EXPECT_EQ(AsciiCompareNoCase(c.first, c.second), c.result) << c.first << " / " << c.second;
}

// '@' and '[' sit next to 'A' and 'Z', and '`' and '{' next to 'a' and 'z', so the pairs catch a
// fold range that is one character too wide: it would turn -0x20 into 0. In the last case 0xFF
// counts as -1, hence 'X' - (-1).
INSTANTIATE_TEST_SUITE_P(
    Cases, AsciiCompareTest,
    ::testing::Values(CompareCase{"Setup", "Setup", 0}, CompareCase{"Setup", "SETUP", 0},
                      CompareCase{"Setup", "sEtUp", 0}, CompareCase{"", "", 0},
                      CompareCase{"Setup", "Setu", 'P'}, CompareCase{"Setu", "Setup", -'P'},
                      CompareCase{"a", "B", -1}, CompareCase{"", "a", -'A'},
                      CompareCase{"@", "`", -0x20}, CompareCase{"[", "{", -0x20},
                      // bytes from 0x80 are not folded and compare as signed 8-bit values
                      CompareCase{"\xE9", "\xC9", 0x20}, CompareCase{"\x80", "a", -128 - 'A'},
                      CompareCase{"x", "\xFF", 'X' + 1}));

// ---- record walk ------------------------------------------------------------------------------

enum class Patcher { kPanel, kStandard };

EFI_STATUS RunPatcher(Patcher p) {
  return p == Patcher::kPanel ? PatchDefaultsForPanelBoard() : PatchDefaultsForStandardBoard();
}

struct Patch {
  // The record is an index into the case's record list and the byte an offset into that record's
  // data, not into the image. NvarImageOffset turns the pair into an image position.
  std::size_t record, byte;
  UINT8 value;
};

struct WalkCase {
  const char *name;
  Patcher patcher;
  std::vector<NvarRecordSpec> records;
  std::vector<Patch> patched; // empty: the image is not written back
  // Raw bytes appended behind the last record, for images that end in the middle of a record. They
  // do not shift the offsets of the records before them.
  std::vector<UINT8> trailing = {};
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of dumping the object.
void PrintTo(const WalkCase &c, std::ostream *os) {
  *os << c.name;
}

// Works on a copy taken by value, so it can wrap any of the record helpers below within an
// initializer list.
NvarRecordSpec Signed(NvarRecordSpec r, const char *signature) {
  r.signature = signature;
  return r;
}
// Overrides the size in the record header so that it can disagree with the name and data that
// really follow.
NvarRecordSpec Sized(NvarRecordSpec r, UINT16 size_field) {
  r.size_field = size_field;
  return r;
}
// The 0xEE fill differs from both patch values, 0 and 1, so a patched byte always shows. The size
// counts data bytes only, without header and name.
NvarRecordSpec SetupRecord(std::size_t size = kSetupSize) {
  return NvarRecord("Setup", size, 0xEE);
}
NvarRecordSpec PnpRecord(std::size_t size = 3) {
  return NvarRecord("PNP0501_1_NV", size, 0xEE);
}
// A record whose name neither patcher looks for; the walk has to use its size to reach the next
// one.
NvarRecordSpec OtherRecord() {
  return NvarRecord("Lang", 8, 0xEE);
}

// The panel patcher sets Setup byte 3855, the last of the 3856, and clears byte 0 of PNP0501_1_NV;
// the standard patcher sets only Setup byte 3574. All three name record 0, and At moves them to
// another record.
const Patch kSetupPanel{0, 3855, 1}, kSetupStandard{0, 3574, 1}, kPnpPanel{0, 0, 0};
Patch At(Patch p, std::size_t record) {
  p.record = record;
  return p;
}

class WalkTest : public DxeTest, public ::testing::WithParamInterface<WalkCase> {};

// Runs one patcher over a built image and compares the whole stored variable, so a stray change
// outside the listed bytes fails as well as a missing patch.
TEST_P(WalkTest, PatchesMatchingRecordsWithinBounds) {
  const WalkCase &c = GetParam();
  std::vector<UINT8> image = NvarImage(c.records);
  image.insert(image.end(), c.trailing.begin(), c.trailing.end());
  Vars().Put(u"StdDefaults", gStdDefaultsVariableGuid, kStdDefaultsAttributes, image);
  // Both live variables exist with full length, so the live pass succeeds and the status below is
  // EFI_SUCCESS even for images in which the walk patches nothing.
  Vars().Put(u"PNP0501_1_NV", gPnp0501VariableGuid, kVariableAttributes, {9, 9, 9});
  PutSetup(std::vector<UINT8>(kSetupSize, 0));
  CaptureServices();

  EXPECT_EQ(RunPatcher(c.patcher), EFI_SUCCESS);

  std::vector<UINT8> expected = image;
  for (const Patch &p : c.patched) {
    // Only the listed bytes change in the copy; the trailing bytes and all other records must come
    // back as they were.
    expected[NvarImageOffset(c.records, p.record, p.byte)] = p.value;
  }
  EXPECT_EQ(Variable(u"StdDefaults", gStdDefaultsVariableGuid), expected);
  std::size_t writes = 0;
  for (const VariableCall &call : Vars().CallsFor(u"StdDefaults")) {
    // The comparison adds 1 for a write and 0 for a read.
    writes += call.kind == VariableCall::kSet;
  }
  // All patches of one walk go out in a single write, and an image without a match is not written.
  EXPECT_EQ(writes, c.patched.empty() ? 0u : 1u);
  // The live pass follows whatever the walk found.
  EXPECT_EQ(LiveSetup()[c.patcher == Patcher::kPanel ? 3855 : 3574], 1);
}

// The panel walk ends after two patched records, even if both are Setup, and the standard walk
// after one. A wrong signature or a size of 0 ends it too, while a match whose data is too short
// is passed over uncounted. Patching byte 3574 needs 3575 data bytes. A record is an 11-byte
// header, the name with its terminator and the data, so a full Setup record takes 11 + 6 + 3856 =
// 3873 bytes, and SizePastTheImage claims 3874.
INSTANTIATE_TEST_SUITE_P(
    Records, WalkTest,
    ::testing::Values(
        WalkCase{"PanelInOrder",
                 Patcher::kPanel,
                 {PnpRecord(), SetupRecord()},
                 {kPnpPanel, At(kSetupPanel, 1)}},
        WalkCase{"PanelSetupFirst",
                 Patcher::kPanel,
                 {SetupRecord(), PnpRecord()},
                 {kSetupPanel, At(kPnpPanel, 1)}},
        WalkCase{"PanelTwoSetupsEndTheWalk",
                 Patcher::kPanel,
                 {SetupRecord(), SetupRecord(), PnpRecord()},
                 {kSetupPanel, At(kSetupPanel, 1)}},
        WalkCase{"StandardOnlyTheFirstSetup",
                 Patcher::kStandard,
                 {SetupRecord(), SetupRecord()},
                 {kSetupStandard}},
        WalkCase{"StandardStepsOverOtherRecords",
                 Patcher::kStandard,
                 {OtherRecord(), PnpRecord(), SetupRecord()},
                 {At(kSetupStandard, 2)}},
        WalkCase{"FirstRecordNotNvar", Patcher::kStandard, {Signed(SetupRecord(), "NVAX")}, {}},
        WalkCase{"NothingBehindANonNvarRecord",
                 Patcher::kStandard,
                 {OtherRecord(), Signed(OtherRecord(), "XVAR"), SetupRecord()},
                 {}},
        WalkCase{"CapitalName",
                 Patcher::kStandard,
                 {NvarRecord("SETUP", kSetupSize, 0xEE)},
                 {kSetupStandard}},
        WalkCase{"SmallNames",
                 Patcher::kPanel,
                 {NvarRecord("pnp0501_1_nv", 3, 0xEE), NvarRecord("setup", kSetupSize, 0xEE)},
                 {kPnpPanel, At(kSetupPanel, 1)}},
        WalkCase{"NamesOneLonger",
                 Patcher::kPanel,
                 {NvarRecord("PNP0501_1_NVX", 3, 0xEE), NvarRecord("Setupx", kSetupSize, 0xEE)},
                 {}},
        WalkCase{"NamesOneShorter",
                 Patcher::kPanel,
                 {NvarRecord("PNP0501_1_N", 3, 0xEE), NvarRecord("Setu", kSetupSize, 0xEE)},
                 {}},
        WalkCase{"StandardDataEndsAtThePatchedByte", Patcher::kStandard, {SetupRecord(3574)}, {}},
        WalkCase{
            "StandardDataJustReaches", Patcher::kStandard, {SetupRecord(3575)}, {kSetupStandard}},
        WalkCase{"PanelDataEndsAtThePatchedByte",
                 Patcher::kPanel,
                 {PnpRecord(0), SetupRecord(3855)},
                 {}},
        WalkCase{"ShortMatchIsNotCounted",
                 Patcher::kStandard,
                 {SetupRecord(100), SetupRecord()},
                 {At(kSetupStandard, 1)}},
        WalkCase{"SizeZeroEndsTheWalk",
                 Patcher::kStandard,
                 {Sized(OtherRecord(), 0), SetupRecord()},
                 {}},
        WalkCase{"SizeZeroMatchIsNotPatched", Patcher::kStandard, {Sized(SetupRecord(), 0)}, {}},
        WalkCase{"SizePastTheImage",
                 Patcher::kStandard,
                 {Sized(SetupRecord(), 11 + 6 + kSetupSize + 1)},
                 {}},
        WalkCase{"HeaderCutByTheImageEnd",
                 Patcher::kPanel,
                 {SetupRecord()},
                 {kSetupPanel},
                 {'N', 'V', 'A'}},
        WalkCase{"NameCutByTheImageEnd",
                 Patcher::kStandard,
                 {OtherRecord()},
                 {},
                 {'N', 'V', 'A', 'R', 0x40, 0x00, 0, 0, 0, 0, 0, 'S', 'e', 't', 'u', 'p'}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- live variables and failures ----------------------------------------------------------

// Each variable with its own attributes, so a write-back with another variable's shows.
constexpr UINT32 kPnp0501Attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Starts each test with both records stored and both live variables present, so a test only has to
// change the one thing it is about.
class PatchTest : public DxeTest {
protected:
  void SetUp() override {
    DxeTest::SetUp();
    image_ = NvarImage({PnpRecord(), SetupRecord()});
    Vars().Put(u"StdDefaults", gStdDefaultsVariableGuid, kStdDefaultsAttributes, image_);
    Vars().Put(u"PNP0501_1_NV", gPnp0501VariableGuid, kPnp0501Attributes, {9, 9, 9});
    PutSetup(std::vector<UINT8>(kSetupSize, 0));
    CaptureServices();
  }
  std::vector<UINT8> Pnp0501() { return Variable(u"PNP0501_1_NV", gPnp0501VariableGuid); }
  // True for any difference from the image SetUp stored, whichever byte it is. It means nothing in
  // a test that stores another image without updating image_.
  bool StoredPatched() { return Variable(u"StdDefaults", gStdDefaultsVariableGuid) != image_; }
  // Calls to one variable as "get <size in>" / "set <attributes> <size>".
  std::vector<std::string> CallsFor(std::u16string_view name) {
    std::vector<std::string> out;
    for (const VariableCall &c : Vars().CallsFor(name)) {
      // A read shows the buffer size the caller offered, not the length it got back, so a size
      // probe appears as "get 0".
      out.push_back(c.kind == VariableCall::kGet
                        ? "get " + std::to_string(c.size_in)
                        : "set " + std::to_string(c.attributes) + " " + std::to_string(c.size_in));
    }
    return out;
  }
  std::vector<UINT8> image_;
};

// Checks the full call sequence, since later tests rely on this order when they fail the nth call
// of a service.
TEST_F(PatchTest, PanelPatchesStoredImageThenLiveVariables) {
  EXPECT_EQ(PatchDefaultsForPanelBoard(), EFI_SUCCESS);

  const std::string image_size = std::to_string(image_.size());
  // The stored image has no fixed size, so it is probed with size 0 first and then read. The live
  // variables below are read once, into buffers of their expected size.
  EXPECT_EQ(CallsFor(u"StdDefaults"),
            (std::vector<std::string>{"get 0", "get " + image_size, "set 3 " + image_size}));
  EXPECT_EQ(CallsFor(u"PNP0501_1_NV"), (std::vector<std::string>{"get 3", "set 6 3"}));
  EXPECT_EQ(CallsFor(u"Setup"), (std::vector<std::string>{"get 3856", "set 7 3856"}));
  // Only byte 0 is cleared; the two 9s show that the rest of the variable is written back as read.
  EXPECT_EQ(Pnp0501(), (std::vector<UINT8>{0, 9, 9}));
  std::vector<UINT8> setup(kSetupSize, 0);
  setup[3855] = 1;
  EXPECT_EQ(LiveSetup(), setup);
  // Stored image before the live variables, each buffer one byte over the size read.
  std::vector<std::string> allocations;
  for (const FakeCall &call : dxe.Calls().CallsTo("AllocatePool")) {
    allocations.push_back(call.detail);
  }
  // Type 4 is EfiBootServicesData. The sizes are the read size plus one: 3 + 1 = 4 for
  // PNP0501_1_NV and 3856 + 1 = 3857 for Setup.
  EXPECT_EQ(allocations,
            (std::vector<std::string>{"type=4 size=" + std::to_string(image_.size() + 1),
                                      "type=4 size=4", "type=4 size=3857"}));
}

TEST_F(PatchTest, StandardPatchesStoredImageThenLiveSetup) {
  EXPECT_EQ(PatchDefaultsForStandardBoard(), EFI_SUCCESS);

  std::vector<UINT8> expected = image_;
  // Record 1 is Setup. The PNP0501_1_NV record before it must stay as it was, because the expected
  // image differs in this byte alone.
  expected[NvarImageOffset({PnpRecord(), SetupRecord()}, 1, 3574)] = 1;
  EXPECT_EQ(Variable(u"StdDefaults", gStdDefaultsVariableGuid), expected);
  // An empty list means the standard patcher does not even read this variable.
  EXPECT_EQ(CallsFor(u"PNP0501_1_NV"), std::vector<std::string>{});
  EXPECT_EQ(CallsFor(u"Setup"), (std::vector<std::string>{"get 3856", "set 7 3856"}));
  EXPECT_EQ(LiveSetup()[3574], 1);
}

// The fill of 1 equals the value the standard patcher stores at byte 3574, so contents cannot show
// whether a write took place; the call log does.
TEST_F(PatchTest, WriteBacksHappenWhenTheBytesAlreadyHoldTheirValues) {
  std::vector<UINT8> image = NvarImage({NvarRecord("Setup", kSetupSize, 1)});
  Vars().Put(u"StdDefaults", gStdDefaultsVariableGuid, kStdDefaultsAttributes, image);
  PutSetup(std::vector<UINT8>(kSetupSize, 1));

  PatchDefaultsForStandardBoard();

  EXPECT_EQ(CallsFor(u"StdDefaults").back(), "set 3 " + std::to_string(image.size()));
  EXPECT_EQ(CallsFor(u"Setup").back(), "set 7 3856");
}

// The failed probe ends the whole run: its status is returned, nothing is allocated and the live
// pass does not start.
TEST_F(PatchTest, NoStoredImageTouchesNothing) {
  Vars().Erase(u"StdDefaults", gStdDefaultsVariableGuid);
  for (Patcher p : {Patcher::kPanel, Patcher::kStandard}) {
    Vars().ClearCalls();
    EXPECT_EQ(RunPatcher(p), EFI_NOT_FOUND);
    // An assertion that stops the test, because the next line indexes the list.
    ASSERT_EQ(Vars().Calls().size(), 1u);
    EXPECT_EQ(Vars().Calls()[0].size_in, 0u);
  }
  EXPECT_EQ(dxe.Calls().Count("AllocatePool"), 0u);
  EXPECT_EQ(LiveSetup(), std::vector<UINT8>(kSetupSize, 0));
}

// The probe reports a size whose buffer, one byte more, would wrap to 0 bytes: treated as a
// failed read of the image.
EFI_GET_VARIABLE gStoreGetVariable = nullptr;
// Answers only the size-0 probe itself and forwards other reads to the store. The saved pointer is
// a global because a plain function pointer cannot carry state.
EFI_STATUS EFIAPI ProbeReportingTheLargestSize(const CHAR16 *Name, const EFI_GUID *Guid,
                                               UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  if (*DataSize == 0) {
    *DataSize = ~UINTN{0};
    // The status a size probe normally gets, so the patcher goes on to use the reported size.
    return EFI_BUFFER_TOO_SMALL;
  }
  return gStoreGetVariable(Name, Guid, Attributes, DataSize, Data);
}

TEST_F(PatchTest, ProbeSizeThatWrapsTouchesNothing) {
  // The original must be saved before the table entry is replaced, or the forwarding call would
  // have nothing real to go to.
  gStoreGetVariable = dxe.RuntimeServices()->GetVariable;
  dxe.RuntimeServices()->GetVariable = ProbeReportingTheLargestSize;
  for (Patcher p : {Patcher::kPanel, Patcher::kStandard}) {
    Vars().ClearCalls();
    EXPECT_EQ(RunPatcher(p), EFI_BAD_BUFFER_SIZE);
  }
  // The replacement answers the probe without passing it on, so even that read is missing from the
  // store's log.
  EXPECT_TRUE(Vars().Calls().empty()) << "no read or write reaches the store";
  EXPECT_EQ(dxe.Calls().Count("AllocatePool"), 0u);
  EXPECT_FALSE(StoredPatched());
  EXPECT_EQ(Pnp0501(), (std::vector<UINT8>{9, 9, 9}));
  EXPECT_EQ(LiveSetup(), std::vector<UINT8>(kSetupSize, 0));
}

// The read offers 3 bytes and gets 2, and the write uses the 2. Byte 0 still exists, so {5, 6}
// becomes {0, 6}.
TEST_F(PatchTest, ShortLivePnp0501IsWrittenBackWithItsOwnLength) {
  Vars().Put(u"PNP0501_1_NV", gPnp0501VariableGuid, kPnp0501Attributes, {5, 6});

  EXPECT_EQ(PatchDefaultsForPanelBoard(), EFI_SUCCESS);

  EXPECT_EQ(Pnp0501(), (std::vector<UINT8>{0, 6}));
  EXPECT_EQ(CallsFor(u"PNP0501_1_NV").back(), "set 6 2");
  EXPECT_EQ(LiveSetup()[3855], 1);
}

// Four bytes do not fit the 3-byte buffer, so the read fails and its status is returned. The
// stored image was already patched by then and stays so.
TEST_F(PatchTest, LongLivePnp0501StopsBeforeLiveSetup) {
  Vars().Put(u"PNP0501_1_NV", gPnp0501VariableGuid, kPnp0501Attributes, {5, 6, 7, 8});

  EXPECT_EQ(PatchDefaultsForPanelBoard(), EFI_BUFFER_TOO_SMALL);

  EXPECT_EQ(Pnp0501(), (std::vector<UINT8>{5, 6, 7, 8}));
  EXPECT_TRUE(CallsFor(u"Setup").empty());
  EXPECT_TRUE(StoredPatched());
}

// Returns the same status as a missing stored image, yet here the stored image has been changed:
// EFI_NOT_FOUND alone does not mean that nothing was written.
TEST_F(PatchTest, AbsentLivePnp0501LeavesLiveSetupButPatchesStoredImage) {
  Vars().Erase(u"PNP0501_1_NV", gPnp0501VariableGuid);

  EXPECT_EQ(PatchDefaultsForPanelBoard(), EFI_NOT_FOUND);

  EXPECT_TRUE(StoredPatched());
  EXPECT_TRUE(CallsFor(u"Setup").empty());
  EXPECT_EQ(LiveSetup(), std::vector<UINT8>(kSetupSize, 0));
}

// With 3600 bytes, offset 3574 lies inside the variable and 3855 outside. The panel patcher
// therefore leaves the contents unchanged but still writes them back, with length 3600 rather than
// the 3856 it offered.
TEST_F(PatchTest, ShortLiveSetupIsWrittenBackWithItsOwnLength) {
  for (Patcher p : {Patcher::kPanel, Patcher::kStandard}) {
    // Stored anew in each round, so the second patcher does not start from the first one's result.
    PutSetup(std::vector<UINT8>(3600, 0xEE));
    Vars().ClearCalls();

    EXPECT_EQ(RunPatcher(p), EFI_SUCCESS);

    std::vector<UINT8> expected(3600, 0xEE);
    if (p == Patcher::kStandard) {
      expected[3574] = 1;
    }
    EXPECT_EQ(LiveSetup(), expected);
    EXPECT_EQ(CallsFor(u"Setup"), (std::vector<std::string>{"get 3856", "set 7 3600"}));
  }
}

// One failing service call of the panel patcher and what it leaves: the status returned,
// whether the stored image, the live PNP0501_1_NV and the live Setup end up patched.
struct FaultCase {
  const char *name;
  const char *service;
  // Counts calls to that service alone, from 1. GetVariable runs as probe, image read,
  // PNP0501_1_NV, Setup; AllocatePool and SetVariable each run as image, PNP0501_1_NV, Setup.
  unsigned nth;
  EFI_STATUS fault;
  // Differs from the injected status for the write-backs, whose failure is not reported.
  EFI_STATUS returned;
  bool stored, pnp, setup;
};
void PrintTo(const FaultCase &c, std::ostream *os) {
  *os << c.name;
}

class PanelFaultTest : public PatchTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PanelFaultTest, EachFailureSkipsOnlyWhatNeedsItsResult) {
  const FaultCase &c = GetParam();
  dxe.InjectFault(c.service, c.fault, FaultSpec{c.nth});

  EXPECT_EQ(PatchDefaultsForPanelBoard(), c.returned);

  EXPECT_EQ(StoredPatched(), c.stored);
  // SetUp stores a 9 here, so a 0 can only come from the patcher's write.
  EXPECT_EQ(Pnp0501()[0] == 0, c.pnp);
  EXPECT_EQ(LiveSetup()[3855] == 1, c.setup);
}

// A failed read or allocation returns its status and stops everything after it, while a failed
// write-back loses only that variable and the run still returns EFI_SUCCESS. A probe that answers
// EFI_SUCCESS instead of EFI_BUFFER_TOO_SMALL also ends the run, and that status is returned with
// nothing patched.
INSTANTIATE_TEST_SUITE_P(
    Faults, PanelFaultTest,
    ::testing::Values(
        FaultCase{"Probe", "GetVariable", 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, false, false,
                  false},
        FaultCase{"ProbeSucceeds", "GetVariable", 1, EFI_SUCCESS, EFI_SUCCESS, false, false, false},
        FaultCase{"ImageAllocation", "AllocatePool", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
                  false, false, false},
        FaultCase{"ImageRead", "GetVariable", 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, false, false,
                  false},
        FaultCase{"ImageWriteBack", "SetVariable", 1, EFI_WRITE_PROTECTED, EFI_SUCCESS, false, true,
                  true},
        FaultCase{"Pnp0501Allocation", "AllocatePool", 2, EFI_OUT_OF_RESOURCES,
                  EFI_OUT_OF_RESOURCES, true, false, false},
        FaultCase{"Pnp0501Read", "GetVariable", 3, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, true, false,
                  false},
        FaultCase{"Pnp0501WriteBack", "SetVariable", 2, EFI_WRITE_PROTECTED, EFI_SUCCESS, true,
                  false, true},
        FaultCase{"SetupAllocation", "AllocatePool", 3, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
                  true, true, false},
        FaultCase{"SetupRead", "GetVariable", 4, EFI_NOT_FOUND, EFI_NOT_FOUND, true, true, false},
        FaultCase{"SetupWriteBack", "SetVariable", 3, EFI_WRITE_PROTECTED, EFI_SUCCESS, true, true,
                  false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
