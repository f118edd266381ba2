// Board hook protocol: table positions, the fixed answers, and the MAC addresses of the two
// on-board network controllers read from the virtual board.
#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include "dxe_fixture.h"

namespace {

using Mac = std::array<UINT8, 6>;
// All six bytes differ, so a swapped, shifted or reversed byte in a result cannot go unnoticed.
constexpr Mac kMac = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// kMac as a serial-number capability holds it: last byte first, with FE FF between the two halves.
// Reading bytes 7, 6, 5, 2, 1, 0 gives 11 22 33 44 55 66 again; bytes 3 and 4 are filler.
constexpr std::array<UINT8, 8> kSerial = {0x66, 0x55, 0x44, 0xFE, 0xFF, 0x33, 0x22, 0x11};
// Fill value for the caller's buffers. It occurs in none of the addresses used here and differs
// from the 1 expected in the second buffer, so a stray write shows up.
constexpr UINT8 kUntouched = 0xCC;

// ---- table and fixed answers ------------------------------------------------------------------

TEST(BoardHookProtocolTest, PositionsHoldTheirFunctions) {
  // Reads the table as a plain array of pointers, which pins the binary layout and not just the
  // member names: a member added, removed or moved shifts the positions and fails the comparison.
  const void *const *slots = reinterpret_cast<const void *const *>(&mBoardHookProtocol);
  const void *const expected[10] = {reinterpret_cast<const void *>(&BoardHookReturnFalse),
                                    reinterpret_cast<const void *>(&BoardHookReturnZero),
                                    reinterpret_cast<const void *>(&BoardHookReturnFalse),
                                    nullptr,
                                    reinterpret_cast<const void *>(&GetOnboardLanMacAddresses),
                                    reinterpret_cast<const void *>(&BoardHookReturnFalse),
                                    reinterpret_cast<const void *>(&BoardHookReturnZero),
                                    nullptr,
                                    nullptr,
                                    nullptr};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(slots[i], expected[i]) << "position " << i;
  }
}

// Covers the positions with a constant answer. Position 4 is left out because it does real work,
// and 3, 7, 8 and 9 are null and cannot be called.
TEST_F(DxeTest, FixedAnswersIgnoreTheirArguments) {
  // Callers may pass anything: pointers to their data must come back unchanged.
  using AnyArgs = UINT64(EFIAPI *)(void *, void *, UINTN, UINTN);
  UINT8 data[16];
  std::fill(std::begin(data), std::end(data), kUntouched);
  for (int position : {0, 1, 2, 5, 6}) {
    // The entry is called through a type with four arguments that its own definition lacks. This
    // relies on the calling convention letting a callee ignore arguments it does not know.
    const void *slot = reinterpret_cast<const void *const *>(&mBoardHookProtocol)[position];
    UINT64 result = reinterpret_cast<AnyArgs>(const_cast<void *>(slot))(data, data + 8, 7, 9);
    // Positions 1 and 6 return a full-width status, so all 64 bits must be zero. The others return
    // a one-byte boolean, which defines only the low byte of the return register; the upper bits
    // may hold anything and are masked off.
    EXPECT_EQ(position == 1 || position == 6 ? result : result & 0xFF, 0u) << position;
  }
  EXPECT_EQ(BoardHookReturnFalse(), FALSE);
  EXPECT_EQ(BoardHookReturnZero(), EFI_SUCCESS);
  EXPECT_TRUE(
      std::all_of(std::begin(data), std::end(data), [](UINT8 b) { return b == kUntouched; }));
  // A fixed answer must come without touching the hardware or calling a firmware service.
  EXPECT_TRUE(board.Log().empty());
  EXPECT_TRUE(dxe.Calls().Log().empty());
}

// ---- MAC retrieval ----------------------------------------------------------------------------

std::vector<UINT8> FirstBuffer(std::optional<Mac> mac) {
  std::vector<UINT8> b(10, kUntouched);
  if (mac) {
    std::copy(mac->begin(), mac->end(), b.begin() + 4);
  }
  return b;
}
// Expected content of the second buffer: the address sits at bytes 1 to 6. Byte 0 becomes 1
// whether or not an address was found, so it does not tell the caller that one is present.
std::vector<UINT8> SecondBuffer(std::optional<Mac> mac) {
  std::vector<UINT8> b(7, kUntouched);
  b[0] = 1;
  if (mac) {
    std::copy(mac->begin(), mac->end(), b.begin() + 1);
  }
  return b;
}

// Wires the integrated controller. The default high_junk is not zero, so that the 16 bits above
// the address in the second register would be noticed if they reached the result.
void IntegratedLan(sim::VirtualBoard &board, uint32_t bar0, uint32_t bar1 = 0,
                   const Mac &mac = kMac, uint16_t high_junk = 0xBEEF) {
  board.SetLanPresent(true);
  board.SetLanBar0(bar0);
  board.SetLanBar1(bar1);
  board.SetLanMac(mac, high_junk);
}

// The ids become the endpoint's capability list in the given order. Id 3 is the serial number; the
// others only make the walk longer.
sim::VirtualBoard::Endpoint EndpointWith(std::vector<uint16_t> capabilities) {
  sim::VirtualBoard::Endpoint e;
  e.CapabilityIds = std::move(capabilities);
  e.Serial = kSerial;
  return e;
}

// One wiring of the board with the two locators and the address expected in each buffer; nullopt
// means that no address is written. An empty reads32 leaves the reads unchecked, so it cannot
// express that no read may happen.
struct MacCase {
  const char *name;
  UINTN first_locator, second_locator;
  std::function<void(sim::VirtualBoard &)> wire;
  std::optional<Mac> first, second;
  std::vector<uint64_t> reads32 = {}; // addresses of the 32-bit reads, in order, when given
};
// Makes a failure report show the case name instead of the raw bytes of the struct.
void PrintTo(const MacCase &c, std::ostream *os) {
  *os << c.name;
}

class MacTest : public DxeTest, public ::testing::WithParamInterface<MacCase> {};

// Locator 1 decides what goes into the first buffer and locator 33 what goes into the second. Both
// are asked for in that order, even when the first yields nothing.
TEST_P(MacTest, ReadsTheAddressWhereTheLocatorPoints) {
  const MacCase &c = GetParam();
  c.wire(board);
  // Some wirings write configuration words through the logged access path. Without clearing the
  // log here, those writes would fail the check below that retrieval never writes.
  board.ClearLog();
  info.SetDeviceLocator(1, c.first_locator);
  info.SetDeviceLocator(33, c.second_locator);
  CaptureServices();
  std::vector<UINT8> first(10, kUntouched), second(7, kUntouched);

  // Called through the table as a consumer would do it, so the position and the function are
  // exercised together.
  EXPECT_EQ(mBoardHookProtocol.Entry4(first.data(), second.data()), EFI_SUCCESS);

  EXPECT_EQ(first, FirstBuffer(c.first));
  EXPECT_EQ(second, SecondBuffer(c.second));
  EXPECT_EQ(info.LocatorCalls(), (std::vector<UINTN>{1, 33}));
  std::vector<uint64_t> reads32;
  for (const sim::Access &a : board.Log()) {
    EXPECT_NE(a.Kind, HwMmioWrite) << sim::Describe(a);
    // Only 32-bit reads are collected: BARs, address registers and capability headers. The bus
    // number and the serial bytes are read 8 bits wide and do not appear in reads32.
    if (a.Kind == HwMmioRead && a.Width == 32) {
      reads32.push_back(a.Address);
    }
  }
  if (!c.reads32.empty()) {
    EXPECT_EQ(reads32, c.reads32);
  }
}

const auto kNothing = [](sim::VirtualBoard &) {};
// Root port 0:28.4 leading to bus 3.
auto RootPortWith(std::vector<uint16_t> capabilities) {
  return [capabilities](sim::VirtualBoard &b) {
    b.AddRootPort(0, 28, 4, 3, 3, EndpointWith(capabilities));
  };
}
// A locator holds the bus in bits 15..8, the device in bits 7..3 and the function in bits 2..0.
// This one is 0xE4; 0x1A3D in the cases below is bus 0x1A, device 7, function 5.
constexpr UINTN kRootPort = (0 << 8) | (28 << 3) | 4;
// Configuration space starts at 0xE0000000 with 1 MiB per bus, 32 KiB per device and 4 KiB per
// function, so bus 3 adds 3 << 20. For 0:31.6 below, 31 << 15 plus 6 << 12 adds 0xFE000.
constexpr uint64_t kEndpoint = 0xE0300000; // bus 3, device 0, function 0
constexpr uint64_t kLanBar0 = 0xE00FE010;  // 0:31.6, offset 0x10
constexpr uint64_t kLanBar1 = 0xE00FE014;  // 0:31.6, offset 0x14
constexpr Mac kAllOnes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Only an address with all 48 bits set counts as no answer. This value and the next have one half
// all ones and must still be reported, which rules out a check of a single register.
constexpr Mac kHighHalfAllOnes = {0x11, 0x22, 0x33, 0x44, 0xFF, 0xFF};
constexpr Mac kLowHalfAllOnes = {0xFF, 0xFF, 0xFF, 0xFF, 0x55, 0x66};
// Root port 0:28.4 leading to bus 3, whose endpoint holds these 32-bit words at these
// configuration offsets (written before the test starts its log).
auto RootPortWithWords(std::vector<std::pair<uint16_t, uint32_t>> words) {
  return [words](sim::VirtualBoard &b) {
    b.AddRootPort(0, 28, 4, 3, 3, {});
    for (const auto &[offset, value] : words) {
      b.Access(HwMmioWrite, 32, kEndpoint + offset, value);
    }
  };
}
// Header: id | version 1 << 16 | next << 20. Serial bytes 0..7 of kSerial as two words.
constexpr uint32_t Header(uint32_t id, uint32_t next) {
  return id | 1u << 16 | next << 20;
}
// The bytes lie in memory in little-endian order, so 0xFE445566 is stored as 66 55 44 FE.
constexpr uint32_t kSerialLow = 0xFE445566, kSerialHigh = 0x112233FF;

// Some numbers behind the cases: a serial-number capability takes 12 bytes, so at 0xFF4 it ends
// exactly at 0x1000 and is used, while at 0xFF8 it would end at 0x1004 and is not. Next offset
// 0x143 becomes 0x140. Only the low 16 bits of a locator count: 0x10000 means none and 0xABCDFFFF
// means the integrated controller. The case names become test names, so they must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Locators, MacTest,
    ::testing::Values(
        MacCase{"BothNone", 0, 0, kNothing, std::nullopt, std::nullopt},
        MacCase{"IntegratedFirst", 0xFFFF, 0, [](auto &b) { IntegratedLan(b, 0xDF200000); }, kMac,
                std::nullopt},
        MacCase{"IntegratedSecond", 0, 0xFFFF, [](auto &b) { IntegratedLan(b, 0xDF200000); },
                std::nullopt, kMac},
        // The registers are at the BAR without its flag bits. A 64-bit BAR (bits 2..1 = 10b,
        // prefetchable or not) has its upper half in BAR1, read right after BAR0.
        MacCase{"Integrated64BitBar",
                0xFFFF,
                0,
                [](auto &b) { IntegratedLan(b, 0xDF200004); },
                kMac,
                std::nullopt,
                {kLanBar0, kLanBar1, 0xDF200040, 0xDF200044}},
        MacCase{"IntegratedPrefetchable64BitBar",
                0xFFFF,
                0,
                [](auto &b) { IntegratedLan(b, 0xF7D0000C); },
                kMac,
                std::nullopt,
                {kLanBar0, kLanBar1, 0xF7D00040, 0xF7D00044}},
        MacCase{"Integrated64BitBarAbove4GiB",
                0xFFFF,
                0,
                [](auto &b) { IntegratedLan(b, 0xDF20000C, 1); },
                kMac,
                std::nullopt,
                {kLanBar0, kLanBar1, 0x1DF200040, 0x1DF200044}},
        // Only the upper half holds address bits: still an assigned BAR.
        MacCase{"Integrated64BitBarAt4GiB",
                0xFFFF,
                0,
                [](auto &b) { IntegratedLan(b, 0x00000004, 2); },
                kMac,
                std::nullopt,
                {kLanBar0, kLanBar1, 0x200000040, 0x200000044}},
        // Offset 0x14 of a 32-bit BAR0 is not its upper half: never read.
        MacCase{"Integrated32BitBarBesideANonZeroBar1",
                0xFFFF,
                0,
                [](auto &b) { IntegratedLan(b, 0xDF200000, 0x00000001); },
                kMac,
                std::nullopt,
                {kLanBar0, 0xDF200040, 0xDF200044}},
        // A controller that does not decode memory answers all ones: nothing to report. The
        // upper 16 bits of +0x44 are not part of the address either way.
        MacCase{"IntegratedAnswersAllOnes",
                0xFFFF,
                0,
                [](auto &b) { IntegratedLan(b, 0xDF200000, 0, kAllOnes, 0xFFFF); },
                std::nullopt,
                std::nullopt,
                {kLanBar0, 0xDF200040, 0xDF200044}},
        MacCase{"IntegratedAllOnesBesideOtherUpperBits", 0xFFFF, 0,
                [](auto &b) { IntegratedLan(b, 0xDF200000, 0, kAllOnes, 0x1234); }, std::nullopt,
                std::nullopt},
        MacCase{"IntegratedHighHalfAllOnes", 0xFFFF, 0,
                [](auto &b) { IntegratedLan(b, 0xDF200000, 0, kHighHalfAllOnes, 0xFFFF); },
                kHighHalfAllOnes, std::nullopt},
        MacCase{"IntegratedLowHalfAllOnes", 0xFFFF, 0,
                [](auto &b) { IntegratedLan(b, 0xDF200000, 0, kLowHalfAllOnes, 0xFFFF); },
                kLowHalfAllOnes, std::nullopt},
        // An I/O BAR holds no memory address: only the BAR is read.
        MacCase{"IntegratedIoBar",
                0xFFFF,
                0,
                [](auto &b) { IntegratedLan(b, 0x0000E001); },
                std::nullopt,
                std::nullopt,
                {kLanBar0}},
        MacCase{"IntegratedIoBarOverTheWindow",
                0xFFFF,
                0,
                [](auto &b) { IntegratedLan(b, 0xDF200001); },
                std::nullopt,
                std::nullopt,
                {kLanBar0}},
        MacCase{"IntegratedAbsent", 0xFFFF, 0xFFFF, kNothing, std::nullopt, std::nullopt},
        // No address in either half: the BAR was never assigned.
        MacCase{"IntegratedUnassigned",
                0xFFFF,
                0,
                [](auto &b) { IntegratedLan(b, 0x00000004); },
                std::nullopt,
                std::nullopt,
                {kLanBar0, kLanBar1}},
        MacCase{"IntegratedUnassigned32BitBar",
                0xFFFF,
                0,
                [](auto &b) { IntegratedLan(b, 0x00000008, 1); },
                std::nullopt,
                std::nullopt,
                {kLanBar0}},
        MacCase{"RootPortSerialNumber", kRootPort, 0, RootPortWith({3}), kMac, std::nullopt},
        MacCase{"RootPortOnAnotherBus", 0x1A3D, 0x1A3D,
                [](auto &b) { b.AddRootPort(0x1A, 7, 5, 0x1B, 0x1B, EndpointWith({1, 0x10, 3})); },
                kMac, kMac},
        MacCase{"SerialNumberTenthHeader", kRootPort, 0,
                RootPortWith({1, 2, 4, 5, 6, 7, 8, 9, 0xA, 3}), kMac, std::nullopt},
        MacCase{"SerialNumberEleventhHeader", kRootPort, 0,
                RootPortWith({1, 2, 4, 5, 6, 7, 8, 9, 0xA, 0xB, 3}), std::nullopt, std::nullopt},
        MacCase{"ListEndsFirst", kRootPort, 0, RootPortWith({1, 2}), std::nullopt, std::nullopt},
        // The walk stays inside the endpoint's 4 KiB: it ends on a header that reads all ones
        // (a root port with nothing behind it: bus 0xFF answers nothing) or 0, on a next
        // offset below 0x100, and at a serial-number capability that does not fit below
        // 0x1000; the two reserved bits of a next offset are cleared.
        MacCase{"NothingBehindTheRootPort",
                kRootPort,
                0,
                kNothing,
                std::nullopt,
                std::nullopt,
                {0xEFF00100}},
        MacCase{"EmptyList",
                kRootPort,
                0,
                RootPortWith({}),
                std::nullopt,
                std::nullopt,
                {kEndpoint + 0x100}},
        MacCase{"NextOffsetBelow0x100",
                kRootPort,
                0,
                RootPortWithWords({{0x100, Header(1, 0x0FC)}, {0x0FC, Header(3, 0)}}),
                std::nullopt,
                std::nullopt,
                {kEndpoint + 0x100}},
        MacCase{"NextOffsetReservedBitsCleared",
                kRootPort,
                0,
                RootPortWithWords({{0x100, Header(1, 0x143)},
                                   {0x140, Header(3, 0)},
                                   {0x144, kSerialLow},
                                   {0x148, kSerialHigh}}),
                kMac,
                std::nullopt,
                {kEndpoint + 0x100, kEndpoint + 0x140}},
        MacCase{"SerialNumberEndingAtTheFunctionEnd",
                kRootPort,
                0,
                RootPortWithWords({{0x100, Header(1, 0xFF4)},
                                   {0xFF4, Header(3, 0)},
                                   {0xFF8, kSerialLow},
                                   {0xFFC, kSerialHigh}}),
                kMac,
                std::nullopt,
                {kEndpoint + 0x100, kEndpoint + 0xFF4}},
        MacCase{"SerialNumberPastTheFunctionEnd",
                kRootPort,
                0,
                RootPortWithWords({{0x100, Header(1, 0xFF8)}, {0xFF8, Header(3, 0)}}),
                std::nullopt,
                std::nullopt,
                {kEndpoint + 0x100, kEndpoint + 0xFF8}},
        MacCase{"FirstNoneSecondRootPort", 0, kRootPort, RootPortWith({0x18, 3}), std::nullopt,
                kMac},
        MacCase{"LocatorHighBitsIgnored", 0x10000, 0xABCDFFFF,
                [](auto &b) { IntegratedLan(b, 0xDF200000); }, std::nullopt, kMac}),
    [](const auto &info) { return std::string(info.param.name); });

// Compares the complete log, including the 8-bit reads that MacTest leaves out. An additional,
// repeated or reordered access fails it.
TEST_F(DxeTest, RootPortReadsAreSingleReadsInOrder) {
  board.AddRootPort(0, 28, 4, 3, 3, EndpointWith({1, 3}));
  info.SetDeviceLocator(1, kRootPort);
  CaptureServices();
  std::vector<UINT8> first(10, kUntouched), second(7, kUntouched);

  GetOnboardLanMacAddresses(first.data(), second.data());

  const uint64_t port = 0xE0000000 + (28 << 15) + (4 << 12);
  const uint64_t endpoint = 0xE0000000 + (3 << 20);
  // The byte at port + 0x19 is the bridge's secondary bus number; its value 3 selects the
  // endpoint's bus. The header at 0x100 leads to the one at 0x140, whose serial starts 4 bytes
  // later. The filler bytes at 0x147 and 0x148 are skipped.
  const std::vector<sim::Access> expected = {{HwMmioRead, 8, port + 0x19, 3},
                                             {HwMmioRead, 32, endpoint + 0x100, 0x14010001},
                                             {HwMmioRead, 32, endpoint + 0x140, 0x00010003},
                                             {HwMmioRead, 8, endpoint + 0x144, 0x66},
                                             {HwMmioRead, 8, endpoint + 0x145, 0x55},
                                             {HwMmioRead, 8, endpoint + 0x146, 0x44},
                                             {HwMmioRead, 8, endpoint + 0x149, 0x33},
                                             {HwMmioRead, 8, endpoint + 0x14A, 0x22},
                                             {HwMmioRead, 8, endpoint + 0x14B, 0x11}};
  EXPECT_EQ(board.Log(), expected);
}

// The matching MacTest case shows only that no address results. This one shows that the walk stops
// at ten headers, the bound that also ends a list whose next offsets form a loop.
TEST_F(DxeTest, EleventhHeaderIsNeverRead) {
  board.AddRootPort(0, 28, 4, 3, 3, EndpointWith({1, 2, 4, 5, 6, 7, 8, 9, 0xA, 0xB, 3}));
  info.SetDeviceLocator(1, kRootPort);
  CaptureServices();
  std::vector<UINT8> first(10, kUntouched), second(7, kUntouched);

  GetOnboardLanMacAddresses(first.data(), second.data());

  std::size_t headers = 0;
  for (const sim::Access &a : board.Log()) {
    // Headers are the only 32-bit reads on the root-port path, so adding the comparison result
    // counts them.
    headers += a.Kind == HwMmioRead && a.Width == 32;
  }
  EXPECT_EQ(headers, 10u);
}

TEST_F(DxeTest, WithoutProviderOnlyTheSecondBuffersFirstByteIsSet) {
  info.Uninstall();
  // A working controller is wired on purpose: without a locator it must not be used as a fallback,
  // hence the empty board log below.
  IntegratedLan(board, 0xDF200000);
  CaptureServices();
  std::vector<UINT8> first(10, kUntouched), second(7, kUntouched);

  EXPECT_EQ(GetOnboardLanMacAddresses(first.data(), second.data()), EFI_SUCCESS);

  EXPECT_EQ(first, FirstBuffer(std::nullopt));
  EXPECT_EQ(second, SecondBuffer(std::nullopt));
  EXPECT_TRUE(board.Log().empty());
  // The provider is looked up once for each locator; a failed first lookup neither ends the call
  // nor is remembered.
  EXPECT_EQ(dxe.Calls().Count("LocateProtocol"), 2u);
}

} // namespace
