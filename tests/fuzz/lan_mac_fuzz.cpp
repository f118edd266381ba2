// Fuzz target: the MAC lookups of the board hook protocol with arbitrary locators, base
// address registers and PCI Express extended capability lists.
//
// Input: [flags] [first locator, 16 bits] [second locator, 16 bits] [LAN BAR0, 32 bits]
//        [MAC registers +0x40, +0x44, 32 bits each] [root port secondary bus]
//        [LAN BAR1, 32 bits, only with flags bit 3]
//        then pairs of [offset, 16 bits] [value, 32 bits] written into the endpoint's
//        configuration space (offsets taken modulo 4096, so headers, next offsets and serial
//        numbers land anywhere, loops and lists that leave the space included).
//   flags bit 0: BOARD_INFO_PROTOCOL installed; bit 1: integrated LAN present; bit 2: a root
//   port at the second locator (else at the first); bit 3: BAR1 given (else 0).
//
// Both lookups run through GetOnboardLanMacAddresses into caller buffers of exactly 10 and 7
// bytes, and once more through ReadLanMacAddress into exactly 6. Checked besides the
// sanitizers: nothing is written to the hardware; the first buffer's bytes 0..3 are never
// touched, the second buffer's byte 0 is always 1; BAR1 is read once per lookup of the
// integrated controller whose BAR0 is a 64-bit memory BAR (bits 2..1 = 10b) and never
// otherwise; each MAC is either the one the lookup rules give on this configuration space
// (integrated controller: the two registers at the BAR's address without its flag bits + 0x40
// and + 0x44, the upper half from BAR1 and 64-bit sums for a 64-bit BAR, 32-bit sums for a
// 32-bit one, unless BAR0 is an I/O BAR, reads all ones, holds no address in either half, or
// the registers answer all ones (+0x40 all ones and the low half of +0x44 all ones); root
// port: serial bytes 7, 6, 5, 2, 1, 0 of a Device Serial Number capability
// among the first ten headers of the list, the walk ending at a header of all ones or 0, at a
// next offset (reserved bits 0..1 cleared) below 0x100, and at a serial-number capability
// that does not fit below 0x1000) or left exactly as the caller had it. Every hardware access
// stays aligned and inside one function's configuration space (the virtual board rejects
// anything else, and that aborts the run).
#include <array>
#include <optional>

#include "board_dxe.h"
#include "fake_board_info.h"
#include "fuzz_support.h"
#include "virtual_board.h"

namespace {

constexpr uint8_t kCanary = 0xC5;
constexpr uint64_t kEcam = 0xE0000000;
constexpr uint64_t kLanBar1 = 0xE00FE014; // 0:31.6, offset 0x14

uint64_t ConfigAddress(unsigned bus, unsigned dev, unsigned fn, unsigned offset) {
  return kEcam + (uint64_t{bus} << 20) + (uint64_t{dev} << 15) + (uint64_t{fn} << 12) + offset;
}

bool Is64BitMemoryBar(uint32_t bar) {
  return (bar & 0x7) == 0x4;
}

// What a lookup with this locator finds, read from the test side of the virtual board.
std::optional<std::array<uint8_t, 6>> ExpectedMac(sim::VirtualBoard &board, uint16_t locator) {
  if (locator == 0) {
    return std::nullopt;
  }
  std::array<uint8_t, 6> mac{};
  if (locator == 0xFFFF) {
    const uint32_t bar = board.Access(HwMmioRead, 32, ConfigAddress(0, 31, 6, 0x10), 0);
    if ((bar & 1) != 0) {
      return std::nullopt;
    }
    uint64_t base = bar & ~0xFu;
    uint64_t mask = 0xFFFFFFFF;
    if (Is64BitMemoryBar(bar)) {
      base |= uint64_t{board.Access(HwMmioRead, 32, ConfigAddress(0, 31, 6, 0x14), 0)} << 32;
      mask = ~uint64_t{0};
    }
    if (base == 0) {
      return std::nullopt;
    }
    const uint32_t low = board.Access(HwMmioRead, 32, (base + 0x40) & mask, 0);
    const uint32_t high = board.Access(HwMmioRead, 32, (base + 0x44) & mask, 0);
    if (low == 0xFFFFFFFF && (high & 0xFFFF) == 0xFFFF) {
      return std::nullopt;
    }
    mac = {static_cast<uint8_t>(low),       static_cast<uint8_t>(low >> 8),
           static_cast<uint8_t>(low >> 16), static_cast<uint8_t>(low >> 24),
           static_cast<uint8_t>(high),      static_cast<uint8_t>(high >> 8)};
    return mac;
  }
  const unsigned secondary =
      board.ConfigPeek8(locator >> 8, (locator >> 3) & 31, locator & 7, 0x19);
  uint32_t offset = 0x100;
  for (int header = 0; header < 10; ++header) {
    const uint64_t at = ConfigAddress(secondary, 0, 0, 0) + offset;
    const uint32_t value = board.Access(HwMmioRead, 32, at, 0);
    if (value == 0xFFFFFFFF || value == 0) {
      return std::nullopt;
    }
    if ((value & 0xFFFF) == 3) {
      if (offset + 12 > 0x1000) {
        return std::nullopt;
      }
      static constexpr int kSerialOrder[6] = {7, 6, 5, 2, 1, 0};
      for (int i = 0; i < 6; ++i) {
        mac[i] = static_cast<uint8_t>(board.Access(HwMmioRead, 8, at + 4 + kSerialOrder[i], 0));
      }
      return mac;
    }
    offset = (value >> 20) & ~3u;
    if (offset < 0x100) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void CheckMac(const uint8_t *mac, const std::optional<std::array<uint8_t, 6>> &expected) {
  for (int i = 0; i < 6; ++i) {
    fuzz::Check(mac[i] == (expected ? (*expected)[i] : kCanary),
                "a MAC is the one the lookup rules find, or untouched");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  fuzz::InstallAbortOnFailure();
  fuzz::Input in(data, size);
  const uint8_t flags = in.U8();
  const uint16_t first = in.U16();
  const uint16_t second = in.U16();
  const uint32_t bar = in.U32();
  const uint32_t mac_low = in.U32();
  const uint32_t mac_high = in.U32();
  const uint8_t secondary = in.U8();
  const uint32_t bar1 = in.Bit(flags, 3) ? in.U32() : 0;

  sim::VirtualBoard board;
  board.SetLanPresent(in.Bit(flags, 1));
  board.SetLanBar0(bar);
  board.SetLanBar1(bar1);
  board.SetLanMac({static_cast<uint8_t>(mac_low), static_cast<uint8_t>(mac_low >> 8),
                   static_cast<uint8_t>(mac_low >> 16), static_cast<uint8_t>(mac_low >> 24),
                   static_cast<uint8_t>(mac_high), static_cast<uint8_t>(mac_high >> 8)},
                  static_cast<uint16_t>(mac_high >> 16));
  // A root port at the bus/device/function one locator names; its endpoint's extended
  // capability space is then written from the input, over an empty list.
  const uint16_t port = in.Bit(flags, 2) ? second : first;
  if (port != 0 && port != 0xFFFF) {
    board.AddRootPort(static_cast<uint8_t>(port >> 8), (port >> 3) & 31, port & 7, secondary,
                      secondary, {});
    while (in.Remaining() >= 6) {
      const uint16_t offset = in.U16() & 0xFFC;
      board.Access(HwMmioWrite, 32, ConfigAddress(secondary, 0, 0, offset), in.U32());
    }
  }

  FakeDxe dxe;
  fuzz::GuardPool(dxe);
  FakeBoardInfo info(dxe);
  info.SetDeviceLocator(1, first);
  info.SetDeviceLocator(33, second);
  const bool have_info = in.Bit(flags, 0);
  if (have_info) {
    info.Install();
  }
  mBootServices = nullptr;
  mRuntimeServices = nullptr;
  mBoardInfoProtocol = nullptr;
  CaptureServiceContext(dxe.SystemTable());

  const auto expected_first = have_info ? ExpectedMac(board, first) : std::nullopt;
  const auto expected_second = have_info ? ExpectedMac(board, second) : std::nullopt;
  board.ClearLog();
  const uint64_t writes_before = board.Count(HwMmioWrite) + board.Count(HwIoWrite);

  fuzz::ExactBuffer first_buffer(10, kCanary);
  fuzz::ExactBuffer second_buffer(7, kCanary);
  const EFI_STATUS status = mBoardHookProtocol.Entry4(first_buffer.data(), second_buffer.data());
  fuzz::Check(status == EFI_SUCCESS, "the MAC hook always succeeds");
  for (int i = 0; i < 4; ++i) {
    fuzz::Check(first_buffer[i] == kCanary, "first buffer bytes 0..3 untouched");
  }
  fuzz::Check(second_buffer[0] == 1, "second buffer byte 0 is 1");
  CheckMac(first_buffer.data() + 4, expected_first);
  CheckMac(second_buffer.data() + 1, expected_second);
  // BAR1 is read only as the upper half of a 64-bit BAR0 of a present controller.
  const bool reads_bar1 = have_info && in.Bit(flags, 1) && Is64BitMemoryBar(bar);
  std::size_t bar1_reads = 0;
  for (const sim::Access &a : board.Log()) {
    bar1_reads += a.Kind == HwMmioRead && a.Width == 32 && a.Address == kLanBar1;
  }
  const std::size_t integrated_lookups = (first == 0xFFFF) + (second == 0xFFFF);
  fuzz::Check(bar1_reads == (reads_bar1 ? integrated_lookups : 0u),
              "BAR1 read once per integrated lookup of a 64-bit BAR, and never otherwise");

  fuzz::ExactBuffer mac(6, kCanary);
  ReadLanMacAddress(first, mac.data());
  CheckMac(mac.data(), ExpectedMac(board, first));

  fuzz::Check(board.Count(HwMmioWrite) + board.Count(HwIoWrite) == writes_before,
              "a MAC lookup writes nothing to the hardware");
  fuzz::CheckNoLeak(dxe);
  return 0;
}
