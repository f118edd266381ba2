// One emulated x86 processor running firmware code: 64-bit long mode for the DXE and SMM
// drivers, 32-bit protected mode for the PEI module, both with flat addressing.
//
// Memory the guest sees:
//   the guest region       host memory at the same address (images, stacks, firmware data)
//   0xE0000000-0xEFFFFFFF  PCI Express configuration space  } every access goes to the virtual
//   0xFD000000-0xFDFFFFFF  PCH private register space       } board with the width the
//   the LAN window         where the LAN controller's BAR0  } instruction used
//                          points (128 KiB; with BAR1 as
//                          the upper half of a 64-bit BAR0,
//                          also above 4 GiB)
//   anything else < 4 GiB  the rest of the bus, also handed to the virtual board (which reads
//                          all ones there), mapped a page at a time as the guest touches it
//   the trap window        never mapped: a call to one of its addresses is a service trap
//                          handled on the host, a return to its last address ends a call
// `in` and `out` go to the virtual board's I/O ports.
//
// Calls follow the firmware calling convention of the mode: Microsoft x64 (RCX, RDX, R8, R9,
// then the stack above the 32-byte shadow space) or IA32 cdecl (all arguments on the stack,
// removed by the caller). A 64-bit guest may also call host functions directly: the fake
// firmware's service tables hold EFIAPI (ms_abi) host functions, and a call to an address in
// the host program's code is performed on the host with the guest's arguments.
//
// On request, each hardware access is recorded with where it came from: the instruction that made
// it and the return addresses of the guest calls it is nested in (a shadow call stack kept from the
// call and return instructions the guest executes), so that a symbol file can name the
// function, the source line and the caller.
//
// Every call starts with the registers filled with distinct garbage; on return the callee-
// saved registers and the stack pointer are checked, and a service trap hands back garbage
// in the registers the convention lets it destroy. Guest faults, wrong register use and
// runaway loops end the call with a GuestError.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

struct uc_struct;
struct uc_context;

namespace sim {
class VirtualBoard;
}

namespace emu {

class GuestRegion;

enum class CpuMode { kIa32, kX64 };

// The guest did something the emulated machine cannot go on from.
class GuestError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class GuestCpu;

// The arguments of a call that reached a service trap, as the calling convention placed them.
class CallFrame {
public:
  // Argument `index`, counted from 0, at the mode's width (zero-extended at 32 bits).
  uint64_t Arg(unsigned index) const;
  uint64_t ReturnAddress() const { return return_address_; }

private:
  friend class GuestCpu;
  const GuestCpu *cpu_ = nullptr;
  uint64_t sp_ = 0; // at the trap: the return address's slot
  uint64_t registers_[4] = {};
  uint64_t return_address_ = 0;
};

// A service trap: receives the call's arguments, returns the value for RAX (EAX at 32 bits).
using TrapHandler = std::function<uint64_t(const CallFrame &)>;

class GuestCpu {
public:
  static constexpr uint64_t kTrapWindowBase = 0x5FF00000;
  static constexpr uint64_t kTrapWindowSize = 0x00100000;
  static constexpr uint64_t kTrapSpacing = 16;
  static constexpr uint64_t kReturnSentinel = kTrapWindowBase + kTrapWindowSize - kTrapSpacing;

  static constexpr uint64_t kDefaultStackSize = 0x40000;
  // A call that runs longer than this is taken for a runaway loop (a mailbox time-out runs
  // half a billion polls: scenarios use boards whose mailbox answers).
  static constexpr uint64_t kDefaultInstructionLimit = 20'000'000;

  GuestCpu(CpuMode mode, GuestRegion &region, uint64_t stackSize = kDefaultStackSize);
  ~GuestCpu();
  GuestCpu(const GuestCpu &) = delete;
  GuestCpu &operator=(const GuestCpu &) = delete;

  CpuMode Mode() const { return mode_; }
  unsigned PointerBytes() const { return mode_ == CpuMode::kX64 ? 8 : 4; }
  GuestRegion &Region() { return region_; }

  // ---- hardware ------------------------------------------------------------------------------
  // Connects the MMIO windows, the LAN window (where the board's LAN BAR0 points now, when that
  // is a sane address) and the I/O ports to the board.
  void AttachBoard(sim::VirtualBoard &board);

  // ---- where the hardware accesses came from
  struct AccessOrigin {
    std::size_t LogIndex = 0; // the access's entry in the board's log
    uint64_t Pc = 0;          // address of the guest instruction that made it
    // Return addresses of the guest calls the instruction is nested in, innermost first,
    // back to the function the firmware (a Call) started; empty inside that function itself.
    std::vector<uint64_t> ReturnAddresses;
  };
  // From now on (between calls), keep the shadow call stack and record the origin of every
  // logged access. Off by default: it costs a look at every instruction executed.
  void RecordAccessOrigins() { record_origins_ = true; }
  // The logged accesses the guest made through this CPU while recording, in order.
  const std::vector<AccessOrigin> &AccessOrigins() const { return origins_; }

  // ---- execution in place from flash ---------------------------------------------------------
  // The range behaves as flash: the guest reads and executes it, and its stores are dropped
  // (recorded here), so a later read sees the original bytes.
  void MarkFlash(uint64_t address, uint64_t size);
  struct DroppedWrite {
    uint64_t address;
    unsigned size;
    uint64_t value;
  };
  const std::vector<DroppedWrite> &DroppedWrites() const { return dropped_; }

  // ---- service traps and calls ---------------------------------------------------------------
  // A new address in the trap window whose calls run `handler`; `name` appears in errors.
  uint64_t AddTrap(TrapHandler handler, std::string name);
  // Runs the guest function at `function` with the arguments and returns RAX (64-bit guest)
  // or EAX zero-extended (32-bit guest). May be called from inside a trap handler or a host
  // service: the nested call runs on the guest stack below the interrupted one and the
  // interrupted guest state is restored afterwards.
  uint64_t Call(uint64_t function, std::span<const uint64_t> args);
  uint64_t Call(uint64_t function, std::initializer_list<uint64_t> args) {
    return Call(function, std::span<const uint64_t>(args.begin(), args.size()));
  }
  // Value every register holds at the start of a call (the low bits name the register), so
  // that a result read from more of RAX than the callee set shows garbage.
  static constexpr uint64_t kRegisterFill = 0xA5A5A5A5A5A5A500ull;
  static constexpr uint32_t kRegisterFill32 = 0xA5A5A500u;

  // ---- instruction count -----------------------------------------------------------------------
  uint64_t Instructions() const { return instructions_; }
  void SetInstructionLimit(uint64_t perCall) { limit_ = perCall; }

  // ---- guest memory (the region, or whatever else is mapped) --------------------------------
  uint64_t ReadPointer(uint64_t address) const; // 4 or 8 bytes by mode
  uint32_t Read32(uint64_t address) const;
  uint64_t Read64(uint64_t address) const;
  void Write32(uint64_t address, uint32_t value);
  void WritePointer(uint64_t address, uint64_t value);

  struct Hooks; // unicorn callbacks (guest_cpu.cpp)

private:
  struct Window {
    GuestCpu *cpu;
    uint64_t base;
  };
  struct Trap {
    TrapHandler handler;
    std::string name;
  };
  struct PendingRestore {
    uint64_t address;
    unsigned size;
    uint8_t bytes[8];
  };

  struct ShadowFrame {
    uint64_t ReturnAddress;
    uint64_t Slot; // stack address the call instruction stored the return address at
  };

  // The access on the board (kind: HW_ACCESS_KIND), with its origin recorded when it is logged.
  uint32_t BoardAccess(uint8_t kind, unsigned bits, uint64_t address, uint32_t value);
  void TrackControlFlow(uint64_t address, uint32_t size);
  void LeaveFramesAt(uint64_t sp);
  void MapBusWindow(uint64_t base, uint64_t size);
  bool MapBusPageOnDemand(uint64_t address, int size);
  void RunUntilReturn(uint64_t pc);
  uint64_t PerformCall(uint64_t target);
  uint64_t CallHostFunction(uint64_t target, const CallFrame &frame);
  bool IsHostCode(uint64_t address) const;
  void RestoreFlash();
  void Fail(std::string message); // from inside a callback: stop and report after the run
  uint64_t Reg(int id) const;
  void SetReg(int id, uint64_t value);
  uint64_t StackPointer() const;
  std::string Where() const;

  CpuMode mode_;
  GuestRegion &region_;
  uc_struct *uc_ = nullptr;
  uint64_t stack_base_ = 0;
  uint64_t stack_top_ = 0;
  sim::VirtualBoard *board_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  std::map<uint64_t, Trap> traps_;
  uint64_t next_trap_ = kTrapWindowBase;
  std::vector<std::pair<uint64_t, uint64_t>> flash_; // address, size
  std::vector<PendingRestore> pending_restores_;
  std::vector<DroppedWrite> dropped_;
  std::vector<ShadowFrame> shadow_;
  std::size_t shadow_base_ = 0; // first frame of the current (possibly nested) Call
  uint64_t pc_ = 0;             // the instruction being executed
  std::vector<AccessOrigin> origins_;
  bool record_origins_ = false;
  uint64_t instructions_ = 0;
  uint64_t call_start_ = 0;
  uint64_t limit_ = kDefaultInstructionLimit;
  unsigned depth_ = 0;
  uint64_t fault_address_ = 0;
  int fault_type_ = 0;
  std::string error_;
};

} // namespace emu
