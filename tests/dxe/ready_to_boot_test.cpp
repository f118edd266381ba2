// Ready-to-boot fix-ups: USB2 port registers, the control pad from Setup, SMBIOS edits per
// board type, and the event closed on every path.
#include <algorithm>

#include "dxe_fixture.h"
#include "fake_smbios_edit.h"
#include "host_text.h"

namespace {

constexpr UINT32 kControlPad = 0x01070014;
constexpr UINT32 kControlPadOtherBits = 0x44000300; // mode, buffers, reset: must survive

// Structures of the model: four memory devices, three onboard devices, eleven port
// connectors; handles name type and instance.
UINT16 MemoryHandle(unsigned instance) {
  return static_cast<UINT16>(0x1700 + instance);
}
UINT16 OnboardHandle(unsigned instance) {
  return static_cast<UINT16>(0x4100 + instance);
}
UINT16 ConnectorHandle(unsigned instance) {
  return static_cast<UINT16>(0x0800 + 0x10 * instance);
}

struct MovedHandle {
  UINT8 type;
  unsigned instance;
  UINT16 handle;
};

class ReadyToBootTest : public DxeTest {
protected:
  void SetUp() override {
    DxeTest::SetUp();
    smbios.Install();
    PutSetup(std::vector<UINT8>(kSetupSize, 0));
    board.SetPadDw0(kControlPad, kControlPadOtherBits);
    CaptureServices();
    ASSERT_EQ(dxe.CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, BoardReadyToBoot, nullptr,
                                &gEfiEventReadyToBootGuid, &event_),
              EFI_SUCCESS);
  }
  // `moved` gives a structure (type, instance) another handle than its usual one.
  void BuildTable(unsigned memory = 4, unsigned onboard = 3, unsigned connectors = 11,
                  const std::vector<MovedHandle> &moved = {}) {
    auto handle = [&moved](UINT8 type, unsigned instance, UINT16 usual) {
      for (const MovedHandle &m : moved) {
        if (m.type == type && m.instance == instance) {
          return m.handle;
        }
      }
      return usual;
    };
    // BIOS and system information at the first two handles, as the firmware lays them out.
    smbios.AddStructure(0, 0x0000, std::vector<UINT8>(0x14, 0x00), {"Vendor"});
    smbios.AddStructure(1, 0x0001, std::vector<UINT8>(0x17, 0x00), {"Board"});
    for (unsigned i = 1; i <= memory; ++i) {
      smbios.AddStructure(17, handle(17, i, MemoryHandle(i)), std::vector<UINT8>(0x24, 0x11));
    }
    for (unsigned i = 1; i <= onboard; ++i) {
      // reference string, device type 5 (disabled), instance, segment 0, bus 0x22, dev/fn 0xFA
      smbios.AddStructure(41, OnboardHandle(i), {1, 0x05, 1, 0, 0, 0x22, 0xFA}, {"LAN"});
    }
    for (unsigned i = 1; i <= connectors; ++i) {
      smbios.AddStructure(8, handle(8, i, ConnectorHandle(i)), {1, 0x0B, 2, 0x0B, 0x1F},
                          {"J1", "RJ45"});
    }
  }
  void Run() {
    board.ClearLog();
    dxe.Calls().ClearLog();
    ASSERT_EQ(dxe.SignalEventGroup(gEfiEventReadyToBootGuid), 1u);
    EXPECT_FALSE(dxe.FindEvent(event_)->open);
    EXPECT_EQ(dxe.Calls().Log().back().service, "CloseEvent");
  }
  // SMBIOS calls as "read T I -> handle" / "read T I missing" / "delete h" / "write h".
  std::vector<std::string> SmbiosCalls() {
    std::vector<std::string> out;
    for (const SmbiosEditCall &c : smbios.CallRecords()) {
      switch (c.op) {
      case SmbiosEditCall::kRead:
        out.push_back(
            "read " + std::to_string(c.type) + " " + std::to_string(c.instance) +
            (c.status == EFI_SUCCESS ? " -> " + host_text::Hex(c.handle, 4) : " missing"));
        break;
      case SmbiosEditCall::kDelete:
        out.push_back("delete " + host_text::Hex(c.handle, 4));
        break;
      case SmbiosEditCall::kWrite:
        out.push_back("write " + host_text::Hex(c.handle, 4));
        break;
      }
    }
    return out;
  }
  std::vector<sim::Access> AccessesIn(uint64_t first, uint64_t last) {
    std::vector<sim::Access> out;
    for (const sim::Access &a : board.Log()) {
      if (a.Address >= first && a.Address <= last) {
        out.push_back(a);
      }
    }
    return out;
  }

  FakeSmbiosEdit smbios{dxe};
  EFI_EVENT event_ = nullptr;
};

// ---- USB2 ports ---------------------------------------------------------------------------

TEST_F(ReadyToBootTest, Usb2PortsAreWrittenAndReadBackInTableOrderFirst) {
  board.Poke32(0xFDCA4A00, 0x12345678); // port 10
  Run();

  std::vector<sim::Access> expected;
  for (UINT32 address :
       {0xFDCA4100u, 0xFDCA4200u, 0xFDCA4300u, 0xFDCA4400u, 0xFDCA4500u, 0xFDCA4600u, 0xFDCA4700u,
        0xFDCA4800u, 0xFDCA4900u, 0xFDCA4B00u, 0xFDCA4C00u}) {
    expected.push_back({HwMmioWrite, 32, address, 0xFD85AD01});
    expected.push_back({HwMmioRead, 32, address, 0xFD85AD01});
  }
  ASSERT_GE(board.Log().size(), expected.size());
  EXPECT_EQ(std::vector<sim::Access>(board.Log().begin(), board.Log().begin() + expected.size()),
            expected);
  EXPECT_EQ(AccessesIn(0xFDCA0000, 0xFDCAFFFF), expected);
  EXPECT_EQ(board.Peek32(0xFDCA4A00), 0x12345678u);
}

// ---- control pad from Setup -----------------------------------------------------------------

struct PadCase {
  const char *name;
  std::size_t setup_size; // 0: no Setup variable
  UINT8 option;           // Setup byte 3573
  UINT32 before, after;   // output state (DW0 bit 0); after == before and no write if unread
  bool written;
};
void PrintTo(const PadCase &c, std::ostream *os) {
  *os << c.name;
}

class ControlPadTest : public ReadyToBootTest, public ::testing::WithParamInterface<PadCase> {};

TEST_P(ControlPadTest, SetupOptionDrivesTheOutputState) {
  const PadCase &c = GetParam();
  Vars().Erase(u"Setup", gSetupVariableGuid);
  if (c.setup_size != 0) {
    std::vector<UINT8> setup(c.setup_size, 0xA5);
    if (c.setup_size > 3573) {
      setup[3573] = c.option;
    }
    PutSetup(setup);
  }
  board.SetPadDw0(kControlPad, kControlPadOtherBits | c.before);

  Run();

  EXPECT_EQ(board.PadDw0(kControlPad), kControlPadOtherBits | c.after);
  const uint64_t dw0 = sim::VirtualBoard::PadRegs(kControlPad).Dw0;
  std::size_t writes = 0;
  for (const sim::Access &a : AccessesIn(dw0, dw0)) {
    writes += a.Kind == HwMmioWrite;
  }
  EXPECT_EQ(writes, c.written ? 1u : 0u);
  ASSERT_EQ(Vars().CallsFor(u"Setup").size(), 1u);
  EXPECT_EQ(Vars().CallsFor(u"Setup")[0].size_in, kSetupSize);
  EXPECT_FALSE(Vars().CallsFor(u"Setup")[0].attributes_wanted);
}

INSTANTIATE_TEST_SUITE_P(Options, ControlPadTest,
                         ::testing::Values(PadCase{"Zero", kSetupSize, 0, 1, 0, true},
                                           PadCase{"One", kSetupSize, 1, 0, 1, true},
                                           PadCase{"Two", kSetupSize, 2, 0, 1, true},
                                           PadCase{"AllOnes", kSetupSize, 0xFF, 0, 1, true},
                                           PadCase{"NoSetup", 0, 0, 1, 1, false},
                                           PadCase{"SetupLongerThanRead", kSetupSize + 1, 0, 1, 1,
                                                   false},
                                           PadCase{"SetupWithoutTheOption", 3573, 0, 1, 1, false},
                                           PadCase{"SetupEndingAtTheOption", 3574, 1, 0, 1, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- SMBIOS -----------------------------------------------------------------------------------

struct SmbiosCase {
  const char *name;
  UINT8 board_type;
  unsigned memory, onboard, connectors; // structures of each type in the model
  std::vector<std::string> calls;
  std::vector<MovedHandle> moved = {};
};
void PrintTo(const SmbiosCase &c, std::ostream *os) {
  *os << c.name;
}

class SmbiosTest : public ReadyToBootTest, public ::testing::WithParamInterface<SmbiosCase> {};

TEST_P(SmbiosTest, EditsPerBoardType) {
  const SmbiosCase &c = GetParam();
  BoardType = c.board_type;
  BuildTable(c.memory, c.onboard, c.connectors, c.moved);

  Run();

  EXPECT_EQ(SmbiosCalls(), c.calls);
  // Handle arithmetic does not wrap: the first structures of the table stay.
  EXPECT_NE(smbios.Find(0x0000), nullptr);
  EXPECT_NE(smbios.Find(0x0001), nullptr);
}

const std::vector<std::string> kMemoryAndOnboard = {
    "read 17 2 -> 0x1702", "delete 0x1702", "delete 0x1704", "read 41 3 -> 0x4103", "write 0x4103"};
const std::vector<std::string> kOnboard = {"read 41 3 -> 0x4103", "write 0x4103"};

std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Boards, SmbiosTest,
    ::testing::Values(
        SmbiosCase{"Standard", 0, 4, 3, 11, kMemoryAndOnboard},
        SmbiosCase{"StandardType7", 7, 4, 3, 11, kMemoryAndOnboard},
        SmbiosCase{
            "Panel", 1, 4, 3, 11,
            Plus(kMemoryAndOnboard,
                 {"read 8 11 -> 0x08B0", "delete 0x08B0", "read 8 10 -> 0x08A0", "delete 0x08A0",
                  "read 8 9 -> 0x0890", "delete 0x0890", "delete 0x0891", "delete 0x0892"})},
        SmbiosCase{"PanelWithoutConnector11", 1, 4, 3, 10,
                   Plus(kMemoryAndOnboard,
                        {"read 8 11 missing", "read 8 10 -> 0x08A0", "delete 0x08A0",
                         "read 8 9 -> 0x0890", "delete 0x0890", "delete 0x0891", "delete 0x0892"})},
        SmbiosCase{"PanelWithoutConnectors9To11", 1, 4, 3, 8,
                   Plus(kMemoryAndOnboard,
                        {"read 8 11 missing", "read 8 10 missing", "read 8 9 missing"})},
        SmbiosCase{"PanelWithoutMemoryOrOnboardDevice",
                   1,
                   1,
                   2,
                   11,
                   {"read 17 2 missing", "read 41 3 missing", "read 8 11 -> 0x08B0",
                    "delete 0x08B0", "read 8 10 -> 0x08A0", "delete 0x08A0", "read 8 9 -> 0x0890",
                    "delete 0x0890", "delete 0x0891", "delete 0x0892"}},
        // Neighbours above handle 0xFFFF do not exist: nothing wraps round to handle 0 or 1.
        SmbiosCase{"MemoryDeviceAt0xFFFD",
                   0,
                   4,
                   3,
                   11,
                   Plus({"read 17 2 -> 0xFFFD", "delete 0xFFFD", "delete 0xFFFF"}, kOnboard),
                   {{17, 2, 0xFFFD}}},
        SmbiosCase{"MemoryDeviceAt0xFFFE",
                   0,
                   4,
                   3,
                   11,
                   Plus({"read 17 2 -> 0xFFFE", "delete 0xFFFE"}, kOnboard),
                   {{17, 2, 0xFFFE}}},
        SmbiosCase{"MemoryDeviceAt0xFFFF",
                   0,
                   4,
                   3,
                   11,
                   Plus({"read 17 2 -> 0xFFFF", "delete 0xFFFF"}, kOnboard),
                   {{17, 2, 0xFFFF}}},
        SmbiosCase{"PanelPortConnectorAt0xFFFE",
                   1,
                   4,
                   3,
                   11,
                   Plus(kMemoryAndOnboard,
                        {"read 8 11 -> 0x08B0", "delete 0x08B0", "read 8 10 -> 0x08A0",
                         "delete 0x08A0", "read 8 9 -> 0xFFFE", "delete 0xFFFE", "delete 0xFFFF"}),
                   {{8, 9, 0xFFFE}}},
        SmbiosCase{
            "PanelPortConnectorAt0xFFFF",
            1,
            4,
            3,
            11,
            Plus(kMemoryAndOnboard, {"read 8 11 -> 0x08B0", "delete 0x08B0", "read 8 10 -> 0x08A0",
                                     "delete 0x08A0", "read 8 9 -> 0xFFFF", "delete 0xFFFF"}),
            {{8, 9, 0xFFFF}}}),
    [](const auto &info) { return std::string(info.param.name); });

struct BusCase {
  const char *name;
  bool root_port;    // 0:28.5 present
  UINT8 bus;         // expected Bus Number
  UINT8 length = 11; // formatted length of the type 41 structures
};
void PrintTo(const BusCase &c, std::ostream *os) {
  *os << c.name;
}

class OnboardBusTest : public ReadyToBootTest, public ::testing::WithParamInterface<BusCase> {};

// A copy whose formatted length does not reach the device/function byte (offset 10) is
// released unedited: no bus number read, nothing written back.
TEST_P(OnboardBusTest, BusNumberIsTheRootPortsSubordinateBusAsRead) {
  const BusCase &c = GetParam();
  if (c.root_port) {
    board.AddRootPort(0, 28, 5, /*secondary=*/0x06, /*subordinate=*/0x07, {});
  }
  // reference string, device type 5 (disabled), instance, segment 0, bus 0x22, dev/fn 0xFA
  const std::vector<UINT8> fields = {1, 0x05, 1, 0, 0, 0x22, 0xFA};
  for (unsigned i = 1; i <= 3; ++i) {
    smbios.AddStructure(41, OnboardHandle(i),
                        std::vector<UINT8>(fields.begin(), fields.begin() + (c.length - 4)),
                        {"LAN"});
  }
  const std::vector<UINT8> before = smbios.Find(OnboardHandle(3))->formatted;
  ASSERT_EQ(before[1], c.length);

  Run();

  const SmbiosStructure *onboard = smbios.Find(OnboardHandle(3));
  ASSERT_NE(onboard, nullptr);
  if (c.length < 11) {
    EXPECT_TRUE(AccessesIn(0xCF8, 0xCFF).empty());
    EXPECT_EQ(onboard->formatted, before);
    EXPECT_EQ(SmbiosCalls(),
              (std::vector<std::string>{"read 17 2 missing", "read 41 3 -> 0x4103"}));
    EXPECT_EQ(dxe.Calls().Count("FreePool"), 1u);
    return;
  }
  const std::vector<sim::Access> io = {{HwIoWrite, 32, 0xCF8, 0x8000E518},
                                       {HwIoRead, 8, 0xCFE, c.bus}};
  EXPECT_EQ(AccessesIn(0xCF8, 0xCFF), io);
  const std::vector<UINT8> expected = {41, 11, 0x03, 0x41, 1, 0x85, 1, 0, 0, c.bus, 0x00};
  EXPECT_EQ(onboard->formatted, expected);
  // The token of the read goes back with the write.
  const auto &records = smbios.CallRecords();
  const auto read = std::find_if(records.begin(), records.end(), [](const SmbiosEditCall &r) {
    return r.op == SmbiosEditCall::kRead && r.type == 41;
  });
  const auto write = std::find_if(records.begin(), records.end(), [](const SmbiosEditCall &r) {
    return r.op == SmbiosEditCall::kWrite;
  });
  ASSERT_TRUE(read != records.end() && write != records.end());
  EXPECT_EQ(write->token, read->token);
}

INSTANTIATE_TEST_SUITE_P(Bridges, OnboardBusTest,
                         ::testing::Values(BusCase{"RootPort", true, 0x07},
                                           BusCase{"NoDeviceAnswers", false, 0xFF},
                                           BusCase{"CopyEndingBeforeDeviceFunction", true, 0, 10},
                                           BusCase{"CopyEndingBeforeBusNumber", true, 0, 9},
                                           BusCase{"CopyOfTheHeaderOnly", true, 0, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReadyToBootTest, FailingEditsAreIgnored) {
  BoardType = 1;
  BuildTable();
  dxe.InjectFault("DeleteStructure", EFI_DEVICE_ERROR, FaultSpec{1, true});
  dxe.InjectFault("WriteStructure", EFI_DEVICE_ERROR);

  Run();

  std::vector<std::string> reads;
  for (const std::string &call : SmbiosCalls()) {
    if (call.rfind("read", 0) == 0) {
      reads.push_back(call);
    }
  }
  EXPECT_EQ(reads, (std::vector<std::string>{"read 17 2 -> 0x1702", "read 41 3 -> 0x4103",
                                             "read 8 11 -> 0x08B0", "read 8 10 -> 0x08A0",
                                             "read 8 9 -> 0x0890"}));
  EXPECT_EQ(dxe.Calls().Count("DeleteStructure"), 7u);
}

TEST_F(ReadyToBootTest, WithoutSmbiosEditProtocolUsbAndPadStillHappen) {
  smbios.Uninstall();
  std::vector<UINT8> setup(kSetupSize, 0);
  setup[3573] = 1;
  PutSetup(setup);

  Run();

  EXPECT_EQ(board.Peek32(0xFDCA4100), 0xFD85AD01u);
  EXPECT_EQ(board.PadDw0(kControlPad), kControlPadOtherBits | 1);
  EXPECT_EQ(Services(), (std::vector<std::string>{"EventNotify", "GetVariable", "LocateProtocol",
                                                  "CloseEvent"}));
  EXPECT_TRUE(AccessesIn(0xCF8, 0xCFF).empty());
}

TEST_F(ReadyToBootTest, WithoutSetupTheSmbiosEditsAreStillMade) {
  Vars().Erase(u"Setup", gSetupVariableGuid);
  BuildTable();

  Run();

  EXPECT_EQ(board.Peek32(0xFDCA4C00), 0xFD85AD01u);
  EXPECT_EQ(SmbiosCalls(), kMemoryAndOnboard);
}

} // namespace
