// I/O ports of the virtual board: the legacy configuration mechanism (an address latched at
// 0xCF8, data at 0xCFC-0xCFF onto the same configuration space as the memory-mapped window)
// and the reset control register at 0xCF9.
#include "virtual_board_state.h"

namespace sim {
namespace {

constexpr uint16_t kConfigAddressPort = 0xCF8; // 32-bit accesses only
constexpr uint16_t kResetControlPort = 0xCF9;  // 8-bit accesses only
constexpr uint16_t kConfigDataPort = 0xCFC;    // 0xCFC-0xCFF
constexpr uint32_t kConfigEnable = 0x80000000; // bus 23..16, dev 15..11, fn 10..8, reg 7..2
constexpr uint32_t kConfigRegister = 0xFC;
constexpr uint8_t kFullReset = 0x0E; // full reset, reset the CPU, system reset

// The configuration-space target of an access at data port `port`, if the latch enables one.
bool ConfigTarget(uint32_t latch, uint16_t port, uint8_t width, uint32_t *bdf, uint32_t *reg) {
  if (port < kConfigDataPort || port + width / 8u > kConfigDataPort + 4u ||
      !(latch & kConfigEnable)) {
    return false;
  }
  *bdf = (latch >> 8) & 0xFFFF; // bus << 8 | dev << 3 | fn, as Bdf() packs it
  *reg = (latch & kConfigRegister) + (port - kConfigDataPort);
  return true;
}

} // namespace

uint32_t VirtualBoard::Impl::IoRead(uint8_t width, uint16_t port) {
  if (port == kConfigAddressPort && width == 32) {
    return configAddress;
  }
  if (port == kResetControlPort && width == 8) {
    return resetControl;
  }
  uint32_t bdf, reg;
  if (port >= kConfigDataPort && ConfigTarget(configAddress, port, width, &bdf, &reg)) {
    return ConfigRead(bdf, reg, width, true);
  }
  return Ones(width);
}

void VirtualBoard::Impl::IoWrite(uint8_t width, uint16_t port, uint32_t value) {
  if (port == kConfigAddressPort && width == 32) {
    configAddress = value;
    return;
  }
  if (port == kResetControlPort && width == 8) {
    resetControl = uint8_t(value);
    if (resetControl == kFullReset) {
      ++resets; // the platform would restart here; the write returns so a test sees what follows
    }
    return;
  }
  uint32_t bdf, reg;
  if (port >= kConfigDataPort && ConfigTarget(configAddress, port, width, &bdf, &reg)) {
    ConfigWrite(bdf, reg, width, value);
  }
}

uint32_t VirtualBoard::ResetCount() const {
  return impl_->resets;
}

uint8_t VirtualBoard::LastResetControl() const {
  return impl_->resetControl;
}

} // namespace sim
