// The virtual board's entry point: attachment to the host backend, address decoding, the access
// log and the counters. The devices live in virtual_board_{pci,p2sb,gpio,io}.cpp.
#include "virtual_board.h"

#include <cinttypes>
#include <ostream>

#include "failure_sink.h"

#include "virtual_board_state.h"
#include "host_text.h"

namespace sim {
namespace {

uint32_t BoardHandler(void *context, HW_ACCESS_KIND kind, UINT8 width, UINT64 address,
                      UINT32 value) {
  return static_cast<VirtualBoard *>(context)->Access(kind, width, address, value);
}

bool IsRead(HW_ACCESS_KIND kind) {
  return kind == HwMmioRead || kind == HwIoRead;
}

// Why no silicon would take this access as one transaction, or null when it is sound: it is
// not aligned to its width, or it runs past the end of a function's 4 KiB of configuration
// space into the next function's.
const char *Unsound(HW_ACCESS_KIND kind, uint8_t width, uint64_t address) {
  const uint64_t bytes = width / 8u;
  const bool mmio = kind == HwMmioRead || kind == HwMmioWrite;
  if (mmio && address >= kEcamBase && address < kEcamBase + kEcamSize &&
      (address & 0xFFF) + bytes > 0x1000) {
    return "crosses a configuration-space function boundary";
  }
  if (bytes != 0 && address % bytes != 0) {
    return "not aligned to its width";
  }
  return nullptr;
}

} // namespace

VirtualBoard::VirtualBoard() : impl_(std::make_unique<Impl>()), previous_(gHwHostBackend) {
  impl_->CreateFunctions();
  SetLpcDeviceId(0xA145);
  gHwHostBackend = {BoardHandler, this};
}

VirtualBoard::~VirtualBoard() {
  gHwHostBackend = previous_;
}

uint32_t VirtualBoard::Access(HW_ACCESS_KIND kind, uint8_t width, uint64_t address,
                              uint32_t value) {
  // The mailbox status poll is the one hot path (a time-out polls it 0x0FFFFFFF times):
  // answered here with a handful of instructions and one counter while nothing is logged.
  if (address == kMailboxStatusAddress && kind == HwMmioRead && width == 16 && !logOn_) {
    Impl &d = *impl_;
    if (!d.hidden) {
      ++fastPolls_;
      return d.StatusWord();
    }
  }
  ++counts_[kind & 3];
  if (const char *why = Unsound(kind, width, address)) {
    return Reject(kind, width, address, value, why);
  }
  return DecodeAndLog(kind, width, address, value);
}

uint32_t VirtualBoard::Reject(HW_ACCESS_KIND kind, uint8_t width, uint64_t address, uint32_t value,
                              const char *why) {
  const uint32_t result = IsRead(kind) ? Ones(width) : 0;
  const sim::Access access{kind, width, address, IsRead(kind) ? result : value & Ones(width)};
  rejected_.push_back(access);
  if (logOn_) {
    log_.push_back(access);
  }
  FakeFailure() << "virtual board: rejected access " << Describe(access) << ": " << why;
  return result;
}

uint32_t VirtualBoard::DecodeAndLog(HW_ACCESS_KIND kind, uint8_t width, uint64_t address,
                                    uint32_t value) {
  const uint32_t result = Dispatch(kind, width, address, value);
  if (logOn_) {
    log_.push_back({kind, width, address, IsRead(kind) ? result : value & Ones(width)});
  }
  return result;
}

uint32_t VirtualBoard::Dispatch(HW_ACCESS_KIND kind, uint8_t width, uint64_t address,
                                uint32_t value) {
  Impl &d = *impl_;
  if (width != 8 && width != 16 && width != 32) {
    return IsRead(kind) ? Ones(32) : 0;
  }
  value &= Ones(width);
  if (machine_) {
    if (std::optional<uint32_t> answer = machine_(kind, width, address, value)) {
      return IsRead(kind) ? *answer & Ones(width) : 0;
    }
  }
  if (kind == HwIoRead) {
    return d.IoRead(width, uint16_t(address));
  }
  if (kind == HwIoWrite) {
    d.IoWrite(width, uint16_t(address), value);
    return 0;
  }
  const bool read = kind == HwMmioRead;
  if (address >= kEcamBase && address < kEcamBase + kEcamSize) {
    const uint64_t off = address - kEcamBase;
    const uint32_t bdf = uint32_t(off >> 12);
    const uint32_t reg = uint32_t(off & 0xFFF);
    if (read) {
      return d.ConfigRead(bdf, reg, width, true);
    }
    d.ConfigWrite(bdf, reg, width, value);
    return 0;
  }
  if (address >= kPrivateBase && address < kPrivateBase + kPrivateSize) {
    if (read) {
      return d.PrivateMmioRead(address, width);
    }
    d.PrivateMmioWrite(address, width, value);
    return 0;
  }
  uint32_t lanOffset;
  if (d.LanWindowHit(address, &lanOffset)) {
    if (read) {
      return d.LanRead(lanOffset, width);
    }
    d.LanWrite(lanOffset, width, value);
    return 0;
  }
  return read ? Ones(width) : 0; // nothing decodes the address
}

uint64_t VirtualBoard::TotalAccesses() const {
  return counts_[0] + counts_[1] + counts_[2] + counts_[3] + fastPolls_;
}

std::string Describe(const Access &a) {
  const bool io = a.Kind == HwIoRead || a.Kind == HwIoWrite;
  const bool read = a.Kind == HwMmioRead || a.Kind == HwIoRead;
  return std::string(io ? "IO " : "MMIO ") + (read ? 'R' : 'W') + std::to_string(a.Width) + " " +
         host_text::Hex(a.Address, io ? 4 : 8) + (read ? " -> " : " = ") +
         host_text::Hex(a.Value, a.Width / 4);
}

void PrintTo(const Access &a, std::ostream *os) {
  *os << Describe(a);
}

} // namespace sim
