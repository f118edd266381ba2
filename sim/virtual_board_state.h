// State of the virtual board's devices, shared by the files that model them (one per device:
// virtual_board_pci.cpp, virtual_board_p2sb.cpp, virtual_board_gpio.cpp, virtual_board_io.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "virtual_board.h"

namespace sim {

inline constexpr uint64_t kEcamBase = 0xE0000000;
inline constexpr uint64_t kEcamSize = 0x10000000;
inline constexpr uint64_t kPrivateSize = 0x01000000;

inline constexpr uint32_t Ones(uint8_t width) {
  return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
}

// Bus/device/function as one key: bus << 8 | dev << 3 | fn.
inline constexpr uint32_t Bdf(uint32_t bus, uint32_t dev, uint32_t fn) {
  return (bus & 0xFF) << 8 | (dev & 31) << 3 | (fn & 7);
}

// P2SB at 0:31.1: hide control and sideband mailbox registers.
inline constexpr uint32_t kP2sbBdf = Bdf(0, 31, 1);
inline constexpr uint16_t kSbAddress = 0xD0;    // 32: port 24..31, offset 0..15
inline constexpr uint16_t kSbData = 0xD4;       // 32
inline constexpr uint16_t kSbStatus = 0xD8;     // 16: busy/start 0, status 1..2, opcode 8..15
inline constexpr uint16_t kSbRouting = 0xDA;    // 16
inline constexpr uint16_t kSbExtAddress = 0xDC; // 32: offset bits 16..47
inline constexpr uint16_t kP2sbHide = 0xE1;     // 8: bit 0 hides the bridge
inline constexpr uint64_t kMailboxStatusAddress =
    kEcamBase + (uint64_t{kP2sbBdf} << 12) + kSbStatus;
inline constexpr uint8_t kStatusBusy = 0x01;
inline constexpr uint8_t kStatusDynamicBits = 0x07; // busy and completion status: not stored
inline constexpr uint8_t kOpcodeWrite = 0x13;

// The part a PCH private register plays in the GPIO community layout of the PCH's series.
enum class PadRole : uint8_t {
  Plain,
  Dw0,
  Dw1,
  Ownership,
  HostSwOwnership,
  GpeEnable,
  CfgLock,
  TxLock
};

// One configuration-space function: a 4 KiB little-endian register file.
struct ConfigFunction {
  std::array<uint8_t, 4096> Bytes{};
  bool Present = true;

  uint32_t Load(uint32_t off, uint8_t width) const {
    uint32_t v = 0;
    for (uint32_t i = 0; i < width / 8u; ++i) {
      v |= uint32_t{off + i < Bytes.size() ? Bytes[off + i] : uint8_t{0xFF}} << (8 * i);
    }
    return v;
  }
  void Store(uint32_t off, uint8_t width, uint32_t v) {
    for (uint32_t i = 0; i < width / 8u; ++i) {
      if (off + i < Bytes.size()) {
        Bytes[off + i] = uint8_t(v >> (8 * i));
      }
    }
  }
};

struct GpioGroupLayout; // virtual_board_gpio.cpp

struct VirtualBoard::Impl {
  // ---- configuration space (virtual_board_pci.cpp)
  std::map<uint32_t, ConfigFunction> functions; // by Bdf()
  ConfigFunction *lpc = nullptr;
  ConfigFunction *p2sb = nullptr;
  ConfigFunction *lan = nullptr;
  std::map<uint32_t, uint32_t> lanRegisters; // LAN window, by offset

  void CreateFunctions();
  ConfigFunction *Find(uint32_t bdf);
  uint32_t ConfigRead(uint32_t bdf, uint32_t off, uint8_t width, bool sideEffects);
  void ConfigWrite(uint32_t bdf, uint32_t off, uint8_t width, uint32_t value);
  // Where the LAN controller's registers lie: BAR0 (with BAR1 as the upper half of a 64-bit
  // BAR0); nothing while the controller is absent or the BAR unassigned (0).
  std::optional<uint64_t> LanWindowBase() const;
  bool LanWindowHit(uint64_t address, uint32_t *offset) const;
  uint32_t LanRead(uint32_t offset, uint8_t width) const;
  void LanWrite(uint32_t offset, uint8_t width, uint32_t value);

  // ---- P2SB (virtual_board_p2sb.cpp)
  enum class MailboxPhase : uint8_t { Free, BusyBefore, InFlight };
  MailboxPhase phase = MailboxPhase::Free;
  uint32_t busyLeft = 0; // busy status reads left in this phase; kNever: for ever
  uint32_t busyAfterStart = 0;
  uint8_t completionStatus = 0; // the status the next completion gives
  uint8_t shownStatus = 0;      // bits 1..2 of the status word while the mailbox is free
  uint64_t slowPolls = 0;       // status polls outside the fast path of VirtualBoard::Access
  std::vector<SidebandMessage> messages;

  // Copies of P2SB bytes that the status poll needs, refreshed whenever those bytes change.
  bool hidden = false;      // bit 0 of the hide byte
  uint16_t statusLatch = 0; // the stored bits of the status word: 3..7 and the opcode
  void RefreshCopies() {
    hidden = p2sb->Bytes[kP2sbHide] & 1;
    statusLatch =
        uint16_t((p2sb->Bytes[kSbStatus] & ~kStatusDynamicBits) | p2sb->Bytes[kSbStatus + 1] << 8);
  }
  bool Hidden() const { return hidden; }
  // Bits 0..2 of the status word for one status read; the read counts towards completion.
  // Kept inline and allocation free: a time-out test polls it half a billion times.
  uint8_t PollStatus() {
    if (phase == MailboxPhase::Free) {
      return uint8_t(shownStatus << 1);
    }
    if (busyLeft == 0) {
      EndBusyPhase();
      return uint8_t(shownStatus << 1);
    }
    if (busyLeft != kNever) {
      --busyLeft;
    }
    return kStatusBusy;
  }
  uint8_t ShowStatus() const; // the same bits without counting the read
  uint16_t StatusWord() { return uint16_t(statusLatch | PollStatus()); }
  void EndBusyPhase();
  void StartMessage();
  uint32_t P2sbRead(uint32_t off, uint8_t width, bool sideEffects);
  void P2sbWrite(uint32_t off, uint8_t width, uint32_t value);

  // ---- PCH private space and GPIO communities (virtual_board_gpio.cpp)
  struct RegisterRole {
    PadRole Role = PadRole::Plain;
    uint8_t Port = 0;
    uint16_t CfgLock = 0, TxLock = 0; // lock words covering the pad (Dw0, Dw1)
    uint32_t Bit = 0;                 // the pad's bit in them
  };
  std::map<uint64_t, uint32_t> privateRegs; // by PrivateKey()
  // The GPIO community layout of the LPC device id's series; none: plain storage.
  const GpioGroupLayout *groups = nullptr;
  uint32_t groupCount = 0;
  void SelectLayout(uint16_t lpcDeviceId);

  static uint64_t PrivateKey(uint8_t port, uint64_t offset) {
    return uint64_t{port} << 48 | (offset & 0xFFFFFFFFFFFFull);
  }
  uint32_t PrivateLoad(uint8_t port, uint64_t offset) const;
  void PrivateStore(uint8_t port, uint64_t offset, uint32_t value) {
    privateRegs[PrivateKey(port, offset)] = value;
  }
  RegisterRole RoleOf(uint8_t port, uint64_t offset) const;
  // A register write through MMIO or, with viaSideband, a completed sideband message: the only
  // path that changes lock registers.
  void PrivateWrite(uint8_t port, uint64_t offset, uint32_t value, bool viaSideband);
  uint32_t PrivateMmioRead(uint64_t address, uint8_t width) const;
  void PrivateMmioWrite(uint64_t address, uint8_t width, uint32_t value);

  // ---- I/O ports (virtual_board_io.cpp)
  uint32_t configAddress = 0; // latched at port 0xCF8
  uint8_t resetControl = 0;
  uint32_t resets = 0;
  uint32_t IoRead(uint8_t width, uint16_t port);
  void IoWrite(uint8_t width, uint16_t port, uint32_t value);
};

} // namespace sim
