// Configuration space of the virtual board (LPC bridge, absent functions, integrated LAN, root
// ports with extended capabilities), the legacy 0xCF8/0xCFC mechanism and the reset port.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "hw_access.h"
#include "virtual_board.h"

namespace {

using sim::kBoardVendorId;
using sim::VirtualBoard;

// Covers the board's configuration space, the integrated LAN window and the legacy ports from
// 0xCF8 up. Ecam turns bus, device, function and register into a memory address, so 0:31.0 is
// 0xE00F8000, and the tests compare what the host reads there with the state they set up. The
// board's setters decide which functions exist and where the LAN window lies. Memory-mapped and
// legacy accesses reach the same registers, so a write through the ports is read back through
// memory.
constexpr uint64_t Ecam(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t off) {
  return 0xE0000000ull + (uint64_t{bus} << 20) + (dev << 15) + (fn << 12) + off;
}

class Pci : public testing::Test {
protected:
  VirtualBoard board;
};

TEST_F(Pci, LpcBridgeIdsAtEveryWidth) {
  for (uint16_t id : {0xA145, 0x9D43, 0xA14C}) {
    board.SetLpcDeviceId(id);
    EXPECT_EQ(MmioRead16(0xE00F8002), id);
    EXPECT_EQ(MmioRead16(Ecam(0, 31, 0, 0)), kBoardVendorId);
    EXPECT_EQ(MmioRead32(0xE00F8000), uint32_t{id} << 16 | kBoardVendorId);
    EXPECT_EQ(MmioRead8(0xE00F8003), id >> 8);
    MmioWrite16(0xE00F8002, 0x1234); // ids are read-only
    EXPECT_EQ(board.LpcDeviceId(), id);
  }
}

TEST_F(Pci, AbsentFunctionsReadAllOnes) {
  // The list mixes the ways a function can be missing: an unused device, an empty bus, another
  // function of a device that exists, a root port not added yet, and the last slot of the window.
  for (uint64_t base : {Ecam(0, 5, 0, 0), Ecam(3, 0, 0, 0), Ecam(0, 31, 6, 0), Ecam(0, 28, 5, 0),
                        Ecam(255, 31, 7, 0)}) {
    EXPECT_EQ(MmioRead8(base + 0x19), 0xFFu);
    EXPECT_EQ(MmioRead16(base), 0xFFFFu);
    EXPECT_EQ(MmioRead32(base + 0x100), 0xFFFFFFFFu);
    MmioWrite32(base + 0x10, 0);
    EXPECT_EQ(MmioRead32(base + 0x10), 0xFFFFFFFFu);
  }
}

TEST_F(Pci, UndecodedMemoryReadsAllOnes) {
  MmioWrite32(0xDF000040, 0);
  EXPECT_EQ(MmioRead32(0xDF000040), 0xFFFFFFFFu);
  EXPECT_EQ(MmioRead16(0xFC000000), 0xFFFFu);
}

TEST_F(Pci, IntegratedLanWindowFollowsBar0) {
  // MAC and BAR are set while the controller is absent; they must be kept and take effect once it
  // is present.
  board.SetLanMac({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0xBEEF);
  board.SetLanBar0(0xDF000004); // flag bits in the low nibble
  EXPECT_EQ(MmioRead32(0xE00FE010), 0xFFFFFFFFu) << "absent controller";
  EXPECT_EQ(MmioRead32(0xDF000040), 0xFFFFFFFFu) << "absent controller decodes nothing";

  board.SetLanPresent(true);
  EXPECT_EQ(MmioRead16(0xE00FE000), kBoardVendorId);
  EXPECT_EQ(MmioRead32(0xE00FE010), 0xDF000004u);
  // The MAC is stored little endian: its first four bytes form 0x44332211 at 0x40, and the dword
  // at 0x44 joins the last two with 0xBEEF in the upper half.
  EXPECT_EQ(MmioRead32(0xDF000040), 0x44332211u);
  EXPECT_EQ(MmioRead32(0xDF000044), 0xBEEF6655u);
  EXPECT_EQ(MmioRead32(0xDF01FFFC), 0u) << "last register of the 128 KiB window";
  EXPECT_EQ(MmioRead32(0xDF020000), 0xFFFFFFFFu) << "past the window";

  // Moving the BAR takes effect at once, and the old address goes back to all ones.
  board.SetLanBar0(0xD0000000);
  EXPECT_EQ(MmioRead32(0xD0000040), 0x44332211u);
  EXPECT_EQ(MmioRead32(0xDF000040), 0xFFFFFFFFu);
  board.SetLanBar0(0);
  EXPECT_EQ(MmioRead32(0x40), 0xFFFFFFFFu) << "an unassigned BAR decodes nothing";
}

// The windows the board reports are the ones it decodes: a CPU model maps exactly these.
TEST_F(Pci, MemoryWindowsFollowTheLanControllerAndItsBar) {
  // Copies base and size into pairs so that whole lists can be compared, order included.
  auto windows = [&] {
    std::vector<std::pair<uint64_t, uint64_t>> w;
    for (const VirtualBoard::Window &window : board.MemoryWindows()) {
      w.emplace_back(window.Base, window.Size);
    }
    return w;
  };
  // Configuration space for 256 buses of 1 MiB each, then 16 MiB of private registers, 64 KiB for
  // each of 256 ports.
  const std::vector<std::pair<uint64_t, uint64_t>> fixed = {{0xE0000000, 0x10000000},
                                                            {0xFD000000, 0x01000000}};
  board.SetLanBar0(0xDF000004);
  EXPECT_EQ(windows(), fixed) << "absent controller";
  board.SetLanPresent(true);
  auto withLan = fixed;
  withLan.emplace_back(0xDF000000, 0x20000);
  EXPECT_EQ(windows(), withLan) << "flag bits are not part of the address";
  board.SetLanBar0(0xDF00000C); // 64-bit
  board.SetLanBar1(0x00000001);
  // BAR1 supplies the upper half: 1 << 32 plus 0xDF000000, with the flag bits 0xC removed, is
  // 0x1DF000000.
  withLan.back().first = 0x1DF000000;
  EXPECT_EQ(windows(), withLan);
  board.SetLanBar0(0);
  board.SetLanBar1(0);
  EXPECT_EQ(windows(), fixed) << "an unassigned BAR decodes nothing";
}

// A 64-bit BAR0 (bits 2..1 = 10b) takes the upper half of its address from BAR1; of a 32-bit
// BAR0, BAR1 is only a register. Addresses above 4 GiB exist only where the access API's
// addresses are 64 bits wide, so the 32-bit host build leaves this case out.
#if UINTPTR_MAX > 0xFFFFFFFFu
TEST_F(Pci, IntegratedLanWindowAbove4GiBThroughBar1) {
  board.SetLanPresent(true);
  board.SetLanMac({0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 0xBEEF);
  board.SetLanBar0(0xDF00000C); // 64-bit, prefetchable
  board.SetLanBar1(0x00000001);
  EXPECT_EQ(MmioRead32(0xE00FE014), 0x00000001u);
  EXPECT_EQ(MmioRead32(0x1DF000040), 0x44332211u);
  EXPECT_EQ(MmioRead32(0x1DF000044), 0xBEEF6655u);
  EXPECT_EQ(MmioRead32(0xDF000040), 0xFFFFFFFFu) << "nothing below 4 GiB";
  EXPECT_EQ(MmioRead32(0x1DF020000), 0xFFFFFFFFu) << "past the window";

  board.SetLanBar0(0x00000004); // only the upper half holds address bits
  // Whether the BAR counts as assigned depends on the full 64-bit address: BAR0's address bits are
  // 0 here, but BAR1 still holds 1, so the window starts at 0x100000000.
  EXPECT_EQ(MmioRead32(0x100000040), 0x44332211u);

  board.SetLanBar0(0xDF000000); // 32-bit: BAR1 is not part of the address
  EXPECT_EQ(MmioRead32(0xDF000040), 0x44332211u);
  EXPECT_EQ(MmioRead32(0x1DF000040), 0xFFFFFFFFu);
}
#endif

TEST_F(Pci, RootPortBusNumbersAndEndpointCapabilityList) {
  VirtualBoard::Endpoint ep;
  ep.CapabilityIds = {0x0001, 0x000B, 0x0003, 0x0018};
  ep.Serial = {0x66, 0x55, 0x44, 0xFE, 0xFF, 0x33, 0x22, 0x11};
  board.AddRootPort(0, 28, 5, 3, 4, ep);

  EXPECT_EQ(MmioRead16(Ecam(0, 28, 5, 0)), kBoardVendorId);
  EXPECT_EQ(MmioRead8(Ecam(0, 28, 5, 0x19)), 3u);
  EXPECT_EQ(MmioRead8(Ecam(0, 28, 5, 0x1A)), 4u);
  EXPECT_EQ(MmioRead16(Ecam(3, 0, 0, 0)), kBoardVendorId);
  // A header holds the id in bits 15..0, the version in 19..16 and the next offset in 31..20, and
  // headers are 0x40 apart. 0x14010001 is id 1, version 1, next 0x140.
  EXPECT_EQ(MmioRead32(Ecam(3, 0, 0, 0x100)), 0x14010001u);
  EXPECT_EQ(MmioRead32(Ecam(3, 0, 0, 0x140)), 0x1801000Bu);
  EXPECT_EQ(MmioRead32(Ecam(3, 0, 0, 0x180)), 0x1C010003u);
  EXPECT_EQ(MmioRead32(Ecam(3, 0, 0, 0x1C0)), 0x00010018u) << "last header: next 0";
  for (uint32_t k = 0; k < 8; ++k) {
    // The serial follows its own header at 0x180, so byte k is at 0x184 + k.
    EXPECT_EQ(MmioRead8(Ecam(3, 0, 0, 0x184 + k)), ep.Serial[k]) << k;
    EXPECT_EQ(board.ConfigPeek8(3, 0, 0, uint16_t(0x184 + k)), ep.Serial[k]) << k;
  }
  EXPECT_EQ(MmioRead32(Ecam(3, 0, 0, 0x104)), 0u) << "no serial outside a DSN capability";
}

TEST_F(Pci, EmptyCapabilityListAndFarCapability) {
  board.AddRootPort(0, 28, 0, 1, 1, {});
  EXPECT_EQ(MmioRead32(Ecam(1, 0, 0, 0x100)), 0u);
  VirtualBoard::Endpoint ep;
  // Eleven entries put the last header at 0x100 + 10 * 0x40 = 0x380, so the chain is checked well
  // beyond the four headers used above.
  ep.CapabilityIds.assign(10, 0x0001);
  ep.CapabilityIds.push_back(3);
  board.AddRootPort(0, 28, 1, 2, 2, ep);
  EXPECT_EQ(MmioRead32(Ecam(2, 0, 0, 0x340)), 0x38010001u) << "tenth header";
  EXPECT_EQ(MmioRead32(Ecam(2, 0, 0, 0x380)), 0x00010003u) << "eleventh header";
}

// Legacy mechanism: (address latched at 0xCF8, data port, width) -> value read.
struct LegacyCase {
  uint32_t Latch;
  uint16_t Port;
  uint8_t Width;
  uint32_t Expected;
  const char *What;
};

class LegacyConfig : public testing::TestWithParam<LegacyCase> {
protected:
  LegacyConfig() {
    board.AddRootPort(0, 28, 5, 3, 4, {});
    // The latch must be written before the data port is read; it chooses the function and register
    // that the read sees.
    board.Access(HwIoWrite, 32, 0xCF8, GetParam().Latch);
  }
  VirtualBoard board;
};

TEST_P(LegacyConfig, ReadsTheLatchedFunction) {
  const LegacyCase &c = GetParam();
  EXPECT_EQ(board.Access(HwIoRead, c.Width, c.Port, 0), c.Expected) << c.What;
  EXPECT_EQ(board.Access(HwIoRead, 32, 0xCF8, 0), c.Latch) << "latch reads back";
}

// In 0x8000E518 bit 31 enables, 0xE5 encodes device 28 function 5, and the register is 0x18. The
// port's low two bits add the byte: 0xCFE reads 0x1A, so the dword 0x00040300 yields 4 there and 3
// at 0xCFD.
INSTANTIATE_TEST_SUITE_P(
    Cases, LegacyConfig,
    testing::Values(LegacyCase{0x8000E518, 0xCFE, 8, 4, "subordinate bus of 0:28.5"},
                    LegacyCase{0x8000E518, 0xCFD, 8, 3, "secondary bus"},
                    LegacyCase{0x8000E518, 0xCFC, 32, 0x00040300, "dword 0x18"},
                    LegacyCase{0x8000E518, 0xCFE, 16, 0x0004, "word 0x1A"},
                    LegacyCase{0x0000E518, 0xCFE, 8, 0xFF, "enable bit clear"},
                    LegacyCase{0x8000E618, 0xCFE, 8, 0xFF, "absent function 0:28.6"},
                    LegacyCase{0x8000F800, 0xCFE, 16, 0xA145, "LPC device id"},
                    LegacyCase{0x8000F803, 0xCFE, 16, 0xA145, "register bits 1..0 ignored"}));

TEST_F(Pci, LegacyReadOfThe2815SubordinateBusThroughTheHardwareApi) {
  board.AddRootPort(0, 28, 5, 9, 0x0B, {});
  IoWrite32(0xCF8, 0x8000E518);
  EXPECT_EQ(IoRead8(0xCFE), 0x0Bu);
}

TEST_F(Pci, LegacyWriteReachesTheSameFunction) {
  board.AddRootPort(0, 28, 5, 3, 4, {});
  IoWrite32(0xCF8, 0x8000E518);
  IoWrite8(0xCFE, 7);
  EXPECT_EQ(MmioRead8(Ecam(0, 28, 5, 0x1A)), 7u);
}

struct ResetCase {
  uint8_t Width;
  uint16_t Port;
  uint32_t Value;
  uint32_t Resets;
};

class ResetControl : public testing::TestWithParam<ResetCase> {
protected:
  VirtualBoard board;
};

TEST_P(ResetControl, OnlyAFullResetByteCounts) {
  const ResetCase &c = GetParam();
  EXPECT_EQ(board.Access(HwIoWrite, c.Width, c.Port, c.Value), 0u);
  EXPECT_EQ(board.ResetCount(), c.Resets);
}

// A byte write of 0x0E to 0xCF9 counts; 0x06 and 0x02 are not full resets. The 32-bit write at
// 0xCF8 carries 0x0E in the byte that lines up with 0xCF9, yet it belongs to the address latch and
// must not reset.
INSTANTIATE_TEST_SUITE_P(Writes, ResetControl,
                         testing::Values(ResetCase{8, 0xCF9, 0x0E, 1}, ResetCase{8, 0xCF9, 0x06, 0},
                                         ResetCase{8, 0xCF9, 0x02, 0}, ResetCase{8, 0xCF8, 0x0E, 0},
                                         ResetCase{32, 0xCF8, 0x00000E00, 0}));

TEST_F(Pci, EveryFullResetIsCountedAndTheWriteReturns) {
  IoWrite8(0xCF9, 0x0E);
  IoWrite8(0xCF9, 0x0E);
  EXPECT_EQ(board.ResetCount(), 2u);
  // LastResetControl and a host read of the port both give the last byte written, so counting a
  // reset does not clear it.
  EXPECT_EQ(board.LastResetControl(), 0x0E);
  EXPECT_EQ(IoRead8(0xCF9), 0x0Eu);
}

} // namespace
