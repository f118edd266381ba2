// What the board modules find on QEMU's q35 machine, as an address decoder in front of the
// virtual board (VirtualBoard::SetMachineDecoder):
//
//   0xE0000000-0xEFFFFFFF  unassigned there (the firmware maps the machine's memory-mapped
//                          configuration window elsewhere): reads 0 (QEMU answers a read of
//                          unassigned memory with zeros, as a boot traced under gdb shows),
//                          writes dropped
//   0xFD000000-0xFDFFFFFF  unassigned (no PCH private register space): reads 0, writes dropped
//   I/O 0xCF8, 0xCFC-0xCFF the host bridge's legacy configuration mechanism: the 32-bit address
//                          latch, and data reads of functions the machine does not have read
//                          all ones (writes to them are dropped)
//   I/O 0xCF9              left to the board (the reset control register is counted there)
//
// The functions QEMU's q35 machine has on bus 0 (host bridge 0:0.0, LPC bridge 0:31.0, SATA
// 0:31.2, SMBus 0:31.3; with no other devices on the command line) are present, but their
// registers are not modelled: a data access to one of them is recorded in Unmodelled() and
// reads all ones, so that a report can say the model does not know the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hw_access.h"

namespace sim {

class Q35Machine {
public:
  std::optional<uint32_t> Access(HW_ACCESS_KIND kind, uint8_t width, uint64_t address,
                                 uint32_t value);
  // "IO R8 0x0CFC: 0:31.0 register 0x00", one line per access the model cannot answer.
  const std::vector<std::string> &Unmodelled() const { return unmodelled_; }

private:
  uint32_t latch_ = 0;
  std::vector<std::string> unmodelled_;
};

} // namespace sim
