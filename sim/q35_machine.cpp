/*
 * Answers the accesses this machine decodes differently and returns an empty optional for the
 * rest, which leaves them to the virtual board. A configuration access takes two steps: a 32-bit
 * write to 0xCF8 sets latch_, then an access at 0xCFC-0xCFF goes to the bus, function and register
 * held there. The latch keeps its value until the next such write, so the order of calls decides
 * which function is meant.
 */
#include "q35_machine.h"

#include "host_text.h"

namespace sim {

namespace {

constexpr uint64_t kConfigWindow = 0xE0000000;
constexpr uint64_t kConfigWindowSize = 0x10000000;
constexpr uint64_t kPrivateSpace = 0xFD000000;
constexpr uint64_t kPrivateSpaceSize = 0x01000000;
constexpr uint16_t kConfigAddressPort = 0xCF8;
constexpr uint16_t kConfigDataPort = 0xCFC;
constexpr uint32_t kConfigEnable = 0x80000000;

// Width 32 is handled apart because shifting a 32-bit value by 32 is undefined; width 8 gives
// 0xFF.
uint32_t Ones(uint8_t width) {
  return width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
}

// Bus 0 functions of the machine (device << 3 | function).
bool FunctionPresent(uint32_t bus, uint32_t devfn) {
  constexpr uint32_t kPresent[] = {0 << 3 | 0, 31 << 3 | 0, 31 << 3 | 2, 31 << 3 | 3};
  if (bus != 0) {
    return false;
  }
  for (uint32_t f : kPresent) {
    if (f == devfn) {
      return true;
    }
  }
  return false;
}

} // namespace

std::optional<uint32_t> Q35Machine::Access(HW_ACCESS_KIND kind, uint8_t width, uint64_t address,
                                           uint32_t value) {
  const bool read = kind == HwMmioRead || kind == HwIoRead;
  if (kind == HwMmioRead || kind == HwMmioWrite) {
    if ((address >= kConfigWindow && address < kConfigWindow + kConfigWindowSize) ||
        (address >= kPrivateSpace && address < kPrivateSpace + kPrivateSpaceSize)) {
      return 0;
    }
    return std::nullopt;
  }
  if (address == kConfigAddressPort && width == 32) {
    if (!read) {
      latch_ = value;
    }
    return latch_;
  }
  // The whole access must end by 0xD00: 16 bits at 0xCFE pass, 32 bits there are left to the
  // board.
  if (address >= kConfigDataPort && address + width / 8 <= kConfigDataPort + 4u) {
    if ((latch_ & kConfigEnable) == 0) {
      return read ? Ones(width) : 0;
    }
    const uint32_t bus = (latch_ >> 16) & 0xFF;
    const uint32_t devfn = (latch_ >> 8) & 0xFF;
    if (FunctionPresent(bus, devfn)) {
      // With latch_ at 0x8000F840, devfn is 0xF8, function 0:31.0, and a read at 0xCFE names
      // register 0x40 + 2 = 0x42.
      const uint32_t reg = (latch_ & 0xFC) + uint32_t(address - kConfigDataPort);
      unmodelled_.push_back(std::string(read ? "IO R" : "IO W") + std::to_string(width) + " " +
                            host_text::Hex(address, 4) + ": " + std::to_string(bus) + ":" +
                            std::to_string(devfn >> 3) + "." + std::to_string(devfn & 7) +
                            " register " + host_text::Hex(reg, 2));
    }
    return read ? Ones(width) : 0;
  }
  return std::nullopt;
}

} // namespace sim
