// PCI Express configuration space of the virtual board: the LPC bridge that names the PCH, the
// integrated LAN controller with its register window, and root ports with their endpoints.
// The P2SB's registers are in virtual_board_p2sb.cpp.
#include <stdexcept>

#include "virtual_board_state.h"

namespace sim {
namespace {

// Type 0 and type 1 header registers used here.
constexpr uint32_t kVendorId = 0x00;       // 16, read-only
constexpr uint32_t kDeviceId = 0x02;       // 16, read-only
constexpr uint32_t kReadOnlyIdBytes = 4;   // vendor and device id
// Not aligned to its size: 0x060100 puts 0x00 at 0x09, 0x01 at 0x0A and 0x06 at 0x0B.
constexpr uint32_t kClassCode = 0x09;      // 24: programming interface, subclass, class
constexpr uint32_t kHeaderType = 0x0E;     // 8: 0 endpoint, 1 bridge, bit 7 multi-function
constexpr uint32_t kBar0 = 0x10;           // 32
constexpr uint32_t kBar1 = 0x14;           // 32: upper address half of a 64-bit BAR0
constexpr uint32_t kPrimaryBus = 0x18;     // 8, bridges
constexpr uint32_t kSecondaryBus = 0x19;   // 8, bridges
constexpr uint32_t kSubordinateBus = 0x1A; // 8, bridges

// PCI Express extended capabilities: header = id | version << 16 | next << 20.
constexpr uint32_t kExtCapFirst = 0x100;
constexpr uint32_t kExtCapStride = 0x40;
constexpr uint32_t kExtCapVersion = 1;
constexpr uint16_t kExtCapDeviceSerialNumber = 3;
constexpr uint32_t kDsnSerial = 4; // serial bytes 0..7 at +4..+11

constexpr uint32_t kLpcBdf = Bdf(0, 31, 0);
constexpr uint32_t kLanBdf = Bdf(0, 31, 6);
constexpr uint16_t kP2sbDeviceId = 0x5001;
constexpr uint16_t kLanDeviceId = 0x5006;
constexpr uint16_t kRootPortDeviceId = 0x5010;
constexpr uint16_t kEndpointDeviceId = 0x5020;

// Integrated LAN register window: 128 KiB at BAR0 without its flag bits; when BAR0's type
// (bits 2..1) is 10b, a 64-bit BAR, BAR1 holds address bits 32..63.
constexpr uint32_t kLanBarFlags = 0xF;
constexpr uint32_t kBarTypeBits = 0x6;
constexpr uint32_t kBarType64 = 0x4;
constexpr uint32_t kLanWindowSize = 0x20000;
constexpr uint32_t kLanMacLow = 0x40;  // MAC bytes 0..3, byte 0 in bits 0..7
constexpr uint32_t kLanMacHigh = 0x44; // MAC bytes 4..5 in bits 0..15

ConfigFunction MakeFunction(uint16_t deviceId, uint32_t classCode, uint8_t headerType) {
  ConfigFunction f;
  f.Store(kVendorId, 16, kBoardVendorId);
  f.Store(kDeviceId, 16, deviceId);
  f.Store(kClassCode, 24, classCode);
  f.Store(kHeaderType, 8, headerType);
  return f;
}

} // namespace

// The three pointers refer to entries inside functions, and ConfigRead() and ConfigWrite()
// recognise the bridge by comparing addresses, so these entries must stay in place. The LPC device
// id is 0 until SetLpcDeviceId() fills it in. Header type 0x80 marks device 31 as multi-function,
// without which a bus scan need not look beyond function 0.
void VirtualBoard::Impl::CreateFunctions() {
  lpc = &(functions[kLpcBdf] = MakeFunction(0, 0x060100, 0x80));
  p2sb = &(functions[kP2sbBdf] = MakeFunction(kP2sbDeviceId, 0x058000, 0x00));
  lan = &(functions[kLanBdf] = MakeFunction(kLanDeviceId, 0x020000, 0x00));
  lan->Present = false;
  RefreshCopies();
}

// A function that was never added and one switched off look the same to callers: both give null.
ConfigFunction *VirtualBoard::Impl::Find(uint32_t bdf) {
  auto it = functions.find(bdf);
  return it != functions.end() && it->second.Present ? &it->second : nullptr;
}

// With sideEffects false the bridge's status is shown without counting a poll or advancing the
// mailbox.
uint32_t VirtualBoard::Impl::ConfigRead(uint32_t bdf, uint32_t off, uint8_t width,
                                        bool sideEffects) {
  const ConfigFunction *f = Find(bdf);
  if (f == nullptr) {
    return Ones(width); // no function answers: master abort
  }
  if (f == p2sb) {
    return P2sbRead(off, width, sideEffects);
  }
  return f->Load(off, width);
}

void VirtualBoard::Impl::ConfigWrite(uint32_t bdf, uint32_t off, uint8_t width, uint32_t value) {
  ConfigFunction *f = Find(bdf);
  if (f == nullptr) {
    return;
  }
  if (f == p2sb) {
    P2sbWrite(off, width, value);
    return;
  }
  // Works byte by byte so that just the id bytes are dropped. BARs are ordinary storage here, so
  // writing one moves the LAN window for the next access.
  for (uint32_t i = 0; i < width / 8u; ++i) {
    if (off + i >= kReadOnlyIdBytes) {
      f->Store(off + i, 8, value >> (8 * i));
    }
  }
}

// Worked out from the configuration registers on every call, so there is no cached base to keep in
// step with BAR writes.
std::optional<uint64_t> VirtualBoard::Impl::LanWindowBase() const {
  if (!lan->Present) {
    return std::nullopt;
  }
  const uint32_t bar0 = lan->Load(kBar0, 32);
  // BAR0 0xF7000004 with BAR1 1 has type 10b and gives 0x1F7000000; with BAR0 0xF7000000 the type
  // is 00b, BAR1 is ignored and the base is 0xF7000000.
  uint64_t base = bar0 & ~kLanBarFlags;
  if ((bar0 & kBarTypeBits) == kBarType64) {
    base |= uint64_t{lan->Load(kBar1, 32)} << 32;
  }
  // Tested after the upper half is joined: a 64-bit BAR whose low half is zero is still assigned
  // if BAR1 is not.
  if (base == 0) {
    return std::nullopt; // an unassigned BAR decodes nothing
  }
  return base;
}

bool VirtualBoard::Impl::LanWindowHit(uint64_t address, uint32_t *offset) const {
  const std::optional<uint64_t> base = LanWindowBase();
  // Checking address < base first keeps the subtraction from wrapping, and comparing the distance
  // avoids computing base + size, which could overflow for a high 64-bit BAR. On a miss *offset is
  // left untouched.
  if (!base || address < *base || address - *base >= kLanWindowSize) {
    return false;
  }
  *offset = uint32_t(address - *base);
  return true;
}

// A snapshot: ask again after the controller's presence or its BARs change.
std::vector<VirtualBoard::Window> VirtualBoard::MemoryWindows() const {
  std::vector<Window> windows = {{kEcamBase, kEcamSize}, {kPrivateBase, kPrivateSize}};
  if (const std::optional<uint64_t> lan = impl_->LanWindowBase()) {
    windows.push_back({*lan, kLanWindowSize});
  }
  return windows;
}

uint32_t VirtualBoard::Impl::LanRead(uint32_t offset, uint8_t width) const {
  auto it = lanRegisters.find(offset & ~3u);
  const uint32_t reg = it == lanRegisters.end() ? 0 : it->second;
  return (reg >> (8 * (offset & 3))) & Ones(width);
}

void VirtualBoard::Impl::LanWrite(uint32_t offset, uint8_t width, uint32_t value) {
  const uint32_t shift = 8 * (offset & 3);
  // Creates a missing register as 0, so a narrow first write leaves its other bytes 0: 0x1234
  // written as 16 bits at 0x46 makes the word at 0x44 0x12340000.
  uint32_t &reg = lanRegisters[offset & ~3u];
  reg = (reg & ~(Ones(width) << shift)) | value << shift;
}

void VirtualBoard::SetLpcDeviceId(uint16_t id) {
  // The id and the GPIO layout must change together, or pad rules would follow a different series
  // than the id read by software.
  impl_->lpc->Store(kDeviceId, 16, id);
  impl_->SelectLayout(id);
}

uint16_t VirtualBoard::LpcDeviceId() const {
  return uint16_t(impl_->lpc->Load(kDeviceId, 16));
}

void VirtualBoard::SetLanPresent(bool present) {
  // Only the visibility changes; BARs and register contents survive and reappear when the
  // controller is present again.
  impl_->lan->Present = present;
}

void VirtualBoard::SetLanBar0(uint32_t bar) {
  impl_->lan->Store(kBar0, 32, bar);
}

void VirtualBoard::SetLanBar1(uint32_t bar) {
  impl_->lan->Store(kBar1, 32, bar);
}

void VirtualBoard::SetLanMac(const std::array<uint8_t, 6> &mac, uint16_t highJunk) {
  // MAC 02:11:22:33:44:55 becomes 0x33221102 here and 0x5544 in the low half of the next word,
  // where highJunk fills bits 16..31 that a reader has to mask off.
  impl_->lanRegisters[kLanMacLow] =
      uint32_t{mac[0]} | uint32_t{mac[1]} << 8 | uint32_t{mac[2]} << 16 | uint32_t{mac[3]} << 24;
  impl_->lanRegisters[kLanMacHigh] =
      uint32_t{mac[4]} | uint32_t{mac[5]} << 8 | uint32_t{highJunk} << 16;
}

void VirtualBoard::AddRootPort(uint8_t bus, uint8_t dev, uint8_t fn, uint8_t secondary,
                               uint8_t subordinate, const Endpoint &endpoint) {
  const size_t n = endpoint.CapabilityIds.size();
  // Sixty capabilities end exactly at 4096 and fit; a sixty-first throws, before any function has
  // been added.
  if (kExtCapFirst + n * kExtCapStride > 4096) {
    throw std::length_error("more extended capabilities than configuration space holds");
  }
  ConfigFunction port = MakeFunction(kRootPortDeviceId, 0x060400, 0x01);
  port.Store(kPrimaryBus, 8, bus);
  port.Store(kSecondaryBus, 8, secondary);
  port.Store(kSubordinateBus, 8, subordinate);
  // Assignment replaces a function already at this address.
  impl_->functions[Bdf(bus, dev, fn)] = port;

  ConfigFunction ep = MakeFunction(kEndpointDeviceId, 0x020000, 0x00);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t at = uint32_t(kExtCapFirst + i * kExtCapStride);
    // For two capabilities the first, at 0x100, points to 0x140 and the second to 0. With id 3 the
    // first header is 0x14010003.
    const uint32_t next = i + 1 < n ? at + kExtCapStride : 0;
    const uint16_t id = endpoint.CapabilityIds[i];
    ep.Store(at, 32, id | kExtCapVersion << 16 | next << 20);
    // Every capability with id 3 gets the same serial; without one in the list the serial is not
    // visible anywhere.
    if (id == kExtCapDeviceSerialNumber) {
      for (uint32_t k = 0; k < endpoint.Serial.size(); ++k) {
        ep.Store(at + kDsnSerial + k, 8, endpoint.Serial[k]);
      }
    }
  }
  // Keyed by the secondary bus alone, so a second root port with the same secondary number
  // replaces this endpoint.
  impl_->functions[Bdf(secondary, 0, 0)] = ep;
}

uint8_t VirtualBoard::ConfigPeek8(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t offset) const {
  return uint8_t(impl_->ConfigRead(Bdf(bus, dev, fn), offset, 8, false));
}

} // namespace sim
