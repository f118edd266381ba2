// The virtual board: devices behind physical addresses and I/O ports, with the behaviour the
// silicon has, wired into the host backend of the hardware access while attached.
//
// Address map:
//   0xE0000000-0xEFFFFFFF  PCI Express configuration space (bus << 20 | dev << 15 | fn << 12)
//   0xFD000000-0xFDFFFFFF  PCH private register space (port << 16 | offset)
//   LAN BAR window         the integrated LAN controller's registers, where its BAR0 points
//                          (with BAR1 as the upper half of a 64-bit BAR0: also above 4 GiB)
//   I/O 0xCF8, 0xCFC-0xCFF legacy configuration mechanism onto the same configuration space
//   I/O 0xCF9              reset control (byte 0x0E requests a platform reset)
//   anything else          reads all ones, writes are dropped
//
// Every access goes into an ordered log (when enabled) and into counters. An access that no
// silicon would take as one transaction -- not aligned to its width, or running past the end
// of a function's 4 KiB of configuration space -- is rejected: reported as a test failure
// naming the access, kept in Rejected(), and not decoded (a read returns all ones).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hw_access.h"

namespace sim {

struct Access {
  HW_ACCESS_KIND Kind;
  uint8_t Width;    // 8, 16 or 32
  uint64_t Address; // physical address or I/O port
  uint32_t Value;   // value read or written
  bool operator==(const Access &) const = default;
};
// "MMIO W32 0xFDAE0708 = 0x00000100", "MMIO R16 0xE00F90D8 -> 0x1300", "IO W8 0x0CF9 = 0x0E"
std::string Describe(const Access &a);
void PrintTo(const Access &a, std::ostream *os); // readable GoogleTest failure messages

enum class Series { H = 1, LP = 2 };

// Register addresses of one pad, for the series its chipset id names.
struct PadRegisters {
  uint64_t Dw0, Dw1;
  uint64_t Ownership; // the ownership word; the pad's 2-bit value at OwnershipShift
  uint32_t OwnershipShift;
  uint64_t HostSwOwnership, GpeEnable, CfgLock, TxLock; // the pad's bit is Bit
  uint32_t Bit;
};

inline constexpr uint32_t kNever = 0xFFFFFFFFu; // a mailbox busy bit that never clears

// Vendor id of every function the board models (its own; no real vendor's).
inline constexpr uint16_t kBoardVendorId = 0xB0A4;

// PCH private register space: 64 KiB per sideband port id, at kPrivateBase | port << 16.
inline constexpr uint64_t kPrivateBase = 0xFD000000;
inline constexpr uint64_t kPrivatePortBlockSize = 0x10000;
constexpr uint64_t PrivatePortBlock(uint8_t port) {
  return kPrivateBase | uint64_t{port} << 16;
}

// USB2 per-port registers: port id 0xCA, one plain register per port n at ((n | 0x40) << 8).
inline constexpr uint8_t kUsb2PortId = 0xCA;
inline constexpr uint64_t kUsb2PortSelect = 0x40;

// Board straps, bit 0 first: three pads carry the board type, two the revision.
inline constexpr uint32_t kBoardTypeStrapPads[] = {0x0106000C, 0x0106000D, 0x0106000E};
inline constexpr uint32_t kBoardRevisionStrapPads[] = {0x0106000F, 0x01060010};

class VirtualBoard {
public:
  // A board with an H-series PCH (LPC device id 0xA145), the P2SB visible, every pad owned by
  // the host with all registers 0, no LAN controller, no root ports. Attaches itself as the
  // host hardware backend; the destructor puts back the backend that was attached before.
  VirtualBoard();
  ~VirtualBoard();
  VirtualBoard(const VirtualBoard &) = delete;
  VirtualBoard &operator=(const VirtualBoard &) = delete;

  // ---- the one entry point of the host backend
  uint32_t Access(HW_ACCESS_KIND kind, uint8_t width, uint64_t address, uint32_t value);

  // ---- access log and counters (the counters run also while the log is off). The log keeps
  // every access: switch it off before a time-out test polls half a billion times.
  void EnableLog(bool on) { logOn_ = on; }
  const std::vector<sim::Access> &Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  uint64_t Count(HW_ACCESS_KIND kind) const {
    return counts_[kind & 3] + (kind == HwMmioRead ? fastPolls_ : 0);
  }
  uint64_t TotalAccesses() const;
  // Accesses rejected as unaligned or crossing a configuration-space function boundary.
  const std::vector<sim::Access> &Rejected() const { return rejected_; }

  // ---- PCH identification: the device id also picks the GPIO community layout (H list,
  // LP list, or plain storage for an id in neither list)
  void SetLpcDeviceId(uint16_t id);
  uint16_t LpcDeviceId() const;

  // ---- P2SB: hide control and sideband mailbox
  void SetP2sbHidden(bool hidden);
  bool P2sbHidden() const;
  // Status reads that still show the busy bit before the mailbox is first free (a message
  // of someone else still in flight); kNever = busy for ever.
  void SetMailboxBusyBeforeMessage(uint32_t reads);
  // Status reads after a start that still show busy before completion (0 = the first read
  // after the start shows completion); kNever = the message never completes.
  void SetMailboxBusyAfterStart(uint32_t reads);
  void SetMailboxCompletionStatus(uint8_t status); // 0..3, bits 1..2 of the status word
  struct SidebandMessage {
    uint8_t Port;
    uint64_t Offset; // (D0 & 0xFFFF) | extended address << 16
    uint32_t Data;
    uint8_t Opcode;
    uint16_t Routing;
    uint8_t CompletionStatus; // the status it completed with (the configured one until then)
    bool Completed;
  };
  // Every started message, in order.
  const std::vector<SidebandMessage> &SidebandMessages() const;
  // Status reads the visible bridge answered (any read that covers the status word's low byte).
  uint64_t MailboxStatusReads() const;

  // ---- PCH private register space (no log, no read-only rules: for test set-up and checks).
  // Peek32 shows what a read would; Poke32 stores the whole word (a DW0 input bit included).
  uint32_t Peek32(uint64_t address) const;
  void Poke32(uint64_t address, uint32_t value);
  // A register by sideband port and offset, also one above 0xFFFF that only the sideband
  // mailbox reaches.
  uint32_t PeekPrivate(uint8_t port, uint64_t offset) const;

  // ---- GPIO pads of the series named by the pad's chipset id (1 = H, 2 = LP)
  // The pad's registers; nullopt for a pad outside that series' table (the question a parser
  // of pad ids asks).
  static std::optional<PadRegisters> FindPadRegs(uint32_t pad);
  // The same for test set-up and checks, which name pads that exist: a pad outside the table
  // is the test's own mistake and throws std::out_of_range, as do the accessors below.
  static PadRegisters PadRegs(uint32_t pad);
  void SetPadInput(uint32_t pad, bool high);         // the wiring: DW0 bit 1 reads this
  void SetPadOwnership(uint32_t pad, uint8_t owner); // 0 host, 1..3 other agents
  uint8_t PadOwnership(uint32_t pad) const;
  uint32_t PadDw0(uint32_t pad) const; // includes the wired input bit
  uint32_t PadDw1(uint32_t pad) const;
  void SetPadDw0(uint32_t pad, uint32_t v); // bit 1 stays the wiring; locks are not looked at
  void SetPadDw1(uint32_t pad, uint32_t v);
  bool PadCfgLocked(uint32_t pad) const;
  bool PadTxLocked(uint32_t pad) const;
  void SetPadCfgLocked(uint32_t pad, bool locked);
  void SetPadTxLocked(uint32_t pad, bool locked);
  bool PadHostSwOwned(uint32_t pad) const;
  bool PadGpeEnabled(uint32_t pad) const;

  // ---- board straps (kBoardTypeStrapPads, kBoardRevisionStrapPads)
  void SetStraps(uint8_t boardType, uint8_t boardRevision);

  // ---- the address map: the memory windows the board decodes as it stands (PCI Express
  // configuration space, the PCH private register space, and the LAN controller's registers
  // where its BAR points while the controller is present and the BAR assigned). A CPU model
  // routes accesses there to Access(); I/O ports are not part of it.
  struct Window {
    uint64_t Base = 0;
    uint64_t Size = 0;
  };
  std::vector<Window> MemoryWindows() const;

  // ---- integrated LAN controller at 0:31.6
  void SetLanPresent(bool present); // absent: its configuration space reads all ones
  // BAR0 at configuration offset 0x10 and BAR1 at 0x14. The register window, 128 KiB, is at
  // BAR0 & ~0xF; when BAR0's bits 2..1 are 10b (a 64-bit BAR) BAR1 is its upper half, so the
  // window may lie above 4 GiB. Of a 32-bit BAR0, BAR1 is just a register that decodes nothing.
  void SetLanBar0(uint32_t bar);
  void SetLanBar1(uint32_t bar);
  void SetLanMac(const std::array<uint8_t, 6> &mac, uint16_t highJunk = 0); // +0x40, +0x44

  // ---- PCI Express root ports and their endpoints
  struct Endpoint {
    // Extended capabilities in list order, the first at 0x100, each 0x40 after the previous;
    // the last header's next offset is 0.
    std::vector<uint16_t> CapabilityIds;
    std::array<uint8_t, 8> Serial{}; // serial bytes 0..7 of a capability with id 3
  };
  // Root port at bus/dev/fn with secondary and subordinate bus numbers; the endpoint sits at
  // device 0 function 0 of the secondary bus.
  void AddRootPort(uint8_t bus, uint8_t dev, uint8_t fn, uint8_t secondary, uint8_t subordinate,
                   const Endpoint &endpoint);
  // A configuration byte as a read would see it, without log or side effects.
  uint8_t ConfigPeek8(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t offset) const;

  // ---- reset control
  uint32_t ResetCount() const;      // bytes 0x0E written to port 0xCF9
  uint8_t LastResetControl() const; // the last byte written to port 0xCF9 (0 if none)

  struct Impl;

  // ---- another machine's address decoding in front of the board's own: asked first for every
  // sound access, it answers it (the value of a read; ignored for a write) or leaves it to the
  // board (nullopt). Logged and counted like the board's own accesses.
  using MachineDecoder =
      std::function<std::optional<uint32_t>(HW_ACCESS_KIND, uint8_t, uint64_t, uint32_t)>;
  void SetMachineDecoder(MachineDecoder decoder) { machine_ = std::move(decoder); }

private:
  [[gnu::noinline]] uint32_t DecodeAndLog(HW_ACCESS_KIND kind, uint8_t width, uint64_t address,
                                          uint32_t value);
  uint32_t Dispatch(HW_ACCESS_KIND kind, uint8_t width, uint64_t address, uint32_t value);
  [[gnu::noinline]] uint32_t Reject(HW_ACCESS_KIND kind, uint8_t width, uint64_t address,
                                    uint32_t value, const char *why);

  std::unique_ptr<Impl> impl_;
  std::vector<sim::Access> log_;
  std::vector<sim::Access> rejected_;
  bool logOn_ = true;
  uint64_t counts_[4] = {}; // by kind, except the status polls of the fast path
  uint64_t fastPolls_ = 0;  // mailbox status polls answered by Access() itself
  HW_HOST_BACKEND previous_;
  MachineDecoder machine_;
};

} // namespace sim
