#include "guest_cpu.h"

#include <link.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <utility>
#include <vector>

#include "guest_region.h"
#include "hw_access.h"
#include "virtual_board.h"
#include "host_text.h"

namespace emu {

namespace {

using host_text::Hex;

void Check(uc_err err, const char *what) {
  if (err != UC_ERR_OK) {
    throw GuestError(std::string("emulator: ") + what + ": " + uc_strerror(err));
  }
}

constexpr uint64_t k4GiB = 0x100000000ull;
// Room left above the interrupted guest frame when a nested call starts below it.
constexpr uint64_t kNestedStackGap = 0x200;

// Registers the callee must preserve, and those it may destroy, per convention.
constexpr int kX64CalleeSaved[] = {UC_X86_REG_RBX, UC_X86_REG_RBP, UC_X86_REG_RDI, UC_X86_REG_RSI,
                                   UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
constexpr int kX64Volatile[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8,
                                UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11};
constexpr int kX64Arguments[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
constexpr int kIa32CalleeSaved[] = {UC_X86_REG_EBX, UC_X86_REG_EBP, UC_X86_REG_EDI, UC_X86_REG_ESI};
constexpr int kIa32Volatile[] = {UC_X86_REG_ECX, UC_X86_REG_EDX};

const char *RegisterName(int id) {
  switch (id) {
  case UC_X86_REG_RBX:
    return "RBX";
  case UC_X86_REG_RBP:
    return "RBP";
  case UC_X86_REG_RDI:
    return "RDI";
  case UC_X86_REG_RSI:
    return "RSI";
  case UC_X86_REG_R12:
    return "R12";
  case UC_X86_REG_R13:
    return "R13";
  case UC_X86_REG_R14:
    return "R14";
  case UC_X86_REG_R15:
    return "R15";
  case UC_X86_REG_EBX:
    return "EBX";
  case UC_X86_REG_EBP:
    return "EBP";
  case UC_X86_REG_EDI:
    return "EDI";
  case UC_X86_REG_ESI:
    return "ESI";
  default:
    return "register";
  }
}

// The executable segments of the host program (not of its shared libraries): where the EFIAPI
// host functions of the fake firmware are. A guest that jumps anywhere else is stopped.
struct HostCode {
  std::vector<std::pair<uint64_t, uint64_t>> ranges; // start, end

  HostCode() {
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
          // The program itself comes first, with an empty name.
          auto *self = static_cast<HostCode *>(data);
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr) &ph = info->dlpi_phdr[i];
            if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
              uint64_t start = info->dlpi_addr + ph.p_vaddr;
              self->ranges.emplace_back(start, start + ph.p_memsz);
            }
          }
          return 1;
        },
        this);
  }
  bool Contains(uint64_t address) const {
    for (const auto &[start, end] : ranges) {
      if (address >= start && address < end) {
        return true;
      }
    }
    return false;
  }
};

const HostCode &TheHostCode() {
  static const HostCode code;
  return code;
}

// A host function of the fake firmware, called with the firmware calling convention. The
// callee reads as many of the arguments as it declares; the rest are ignored, as the
// convention allows.
using HostEfiapiFunction = uint64_t(__attribute__((ms_abi)) *)(uint64_t, uint64_t, uint64_t,
                                                               uint64_t, uint64_t, uint64_t,
                                                               uint64_t, uint64_t, uint64_t,
                                                               uint64_t);
constexpr unsigned kHostFunctionArguments = 10;

// The call goes through a function type other than the callee's own, on purpose (see above);
// clang's function-type sanitizer would stop it.
#if defined(__clang__)
#define BOARD_ANY_FUNCTION_TYPE_CALL __attribute__((no_sanitize("function")))
#else
#define BOARD_ANY_FUNCTION_TYPE_CALL
#endif

// What an instruction does to the call stack: near calls (E8, FF /2) push a return address,
// near returns (C3, C2) pop one. Prefixes are skipped (at 64 bits the REX prefix too, which at
// 32 bits is an instruction of its own).
enum class StackEffect { kNone, kCall, kReturn };

StackEffect StackEffectOf(const uint8_t *code, uint32_t size, bool x64) {
  uint32_t i = 0;
  while (i < size) {
    switch (code[i]) {
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case 0xF0:
    case 0xF2:
    case 0xF3:
      ++i;
      continue;
    default:
      break;
    }
    break;
  }
  if (x64 && i < size && (code[i] & 0xF0) == 0x40) {
    ++i;
  }
  if (i >= size) {
    return StackEffect::kNone;
  }
  switch (code[i]) {
  case 0xE8:
    return StackEffect::kCall;
  case 0xC2:
  case 0xC3:
    return StackEffect::kReturn;
  case 0xFF:
    return i + 1 < size && ((code[i + 1] >> 3) & 7) == 2 ? StackEffect::kCall : StackEffect::kNone;
  default:
    return StackEffect::kNone;
  }
}

} // namespace

// ---- unicorn callbacks -------------------------------------------------------------------------

struct GuestCpu::Hooks {
  static uint64_t MmioRead(uc_engine *, uint64_t offset, unsigned size, void *data) {
    auto *w = static_cast<Window *>(data);
    if (size != 1 && size != 2 && size != 4) {
      w->cpu->Fail(std::to_string(size * 8) + "-bit MMIO read at " + Hex(w->base + offset) +
                   ": the hardware is reached with 8-, 16- and 32-bit accesses only");
      return 0;
    }
    return w->cpu->BoardAccess(HwMmioRead, size * 8, w->base + offset, 0);
  }
  static void MmioWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *data) {
    auto *w = static_cast<Window *>(data);
    if (size != 1 && size != 2 && size != 4) {
      w->cpu->Fail(std::to_string(size * 8) + "-bit MMIO write at " + Hex(w->base + offset) +
                   ": the hardware is reached with 8-, 16- and 32-bit accesses only");
      return;
    }
    w->cpu->BoardAccess(HwMmioWrite, size * 8, w->base + offset, static_cast<uint32_t>(value));
  }
  static uint32_t In(uc_engine *, uint32_t port, int size, void *data) {
    auto *cpu = static_cast<GuestCpu *>(data);
    return cpu->BoardAccess(HwIoRead, static_cast<unsigned>(size) * 8, port & 0xFFFF, 0);
  }
  static void Out(uc_engine *, uint32_t port, int size, uint32_t value, void *data) {
    auto *cpu = static_cast<GuestCpu *>(data);
    cpu->BoardAccess(HwIoWrite, static_cast<unsigned>(size) * 8, port & 0xFFFF, value);
  }
  static bool Unmapped(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t,
                       void *data) {
    auto *cpu = static_cast<GuestCpu *>(data);
    if (type == UC_MEM_READ_UNMAPPED || type == UC_MEM_WRITE_UNMAPPED) {
      return cpu->MapBusPageOnDemand(address, size);
    }
    cpu->fault_address_ = address;
    cpu->fault_type_ = type;
    return false;
  }
  static void FlashWrite(uc_engine *, uc_mem_type, uint64_t address, int size, int64_t value,
                         void *data) {
    auto *cpu = static_cast<GuestCpu *>(data);
    PendingRestore restore{address, static_cast<unsigned>(size), {}};
    std::memcpy(restore.bytes, reinterpret_cast<const void *>(address),
                std::min<size_t>(static_cast<size_t>(size), sizeof restore.bytes));
    cpu->pending_restores_.push_back(restore);
    cpu->dropped_.push_back({address, static_cast<unsigned>(size), static_cast<uint64_t>(value)});
  }
  static void Code(uc_engine *uc, uint64_t address, uint32_t size, void *data) {
    auto *cpu = static_cast<GuestCpu *>(data);
    ++cpu->instructions_;
    if (!cpu->pending_restores_.empty()) {
      cpu->RestoreFlash();
    }
    if (cpu->record_origins_) {
      cpu->TrackControlFlow(address, size); // reads the instruction: after flash is restored
    }
    if (cpu->instructions_ - cpu->call_start_ > cpu->limit_ && cpu->error_.empty()) {
      cpu->error_ = "more than " + std::to_string(cpu->limit_) +
                    " instructions in one call: taken for a runaway loop";
      uc_emu_stop(uc);
    }
  }
};

// ---- set-up ------------------------------------------------------------------------------------

GuestCpu::GuestCpu(CpuMode mode, GuestRegion &region, uint64_t stackSize)
    : mode_(mode), region_(region) {
  uc_engine *uc = nullptr;
  Check(uc_open(UC_ARCH_X86, mode == CpuMode::kX64 ? UC_MODE_64 : UC_MODE_32, &uc), "open");
  uc_ = uc;
  Check(uc_mem_map_ptr(uc_, region.Base(), region.Size(), UC_PROT_ALL, region.At(region.Base())),
        "map the guest region");
  stack_base_ = region.AllocatePages(stackSize);
  stack_top_ = stack_base_ + stackSize;

  uc_hook hook;
  Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void *>(Hooks::Unmapped),
                    this, 1, 0),
        "unmapped-memory hook");
  Check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(Hooks::Code), this, 1, 0),
        "instruction hook");
}

GuestCpu::~GuestCpu() {
  if (uc_ != nullptr) {
    uc_close(uc_);
  }
  region_.Arena().Free(reinterpret_cast<void *>(stack_base_));
}

void GuestCpu::MapBusWindow(uint64_t base, uint64_t size) {
  windows_.push_back(std::make_unique<Window>(Window{this, base}));
  Check(uc_mmio_map(uc_, base, size, Hooks::MmioRead, windows_.back().get(), Hooks::MmioWrite,
                    windows_.back().get()),
        "map an MMIO window");
}

void GuestCpu::AttachBoard(sim::VirtualBoard &board) {
  if (board_ != nullptr) {
    throw GuestError("emulator: a board is already attached");
  }
  board_ = &board;
  // The windows the board reports, each mapped whole (in pages) where the guest can reach it:
  // not over the guest's memory, the trap window or a window mapped before, and below the end
  // of the canonical lower half (a 64-bit BAR may place the LAN registers above 4 GiB). Other
  // addresses below 4 GiB are mapped a page at a time when first touched.
  constexpr uint64_t kCanonicalLimit = uint64_t{1} << 47;
  constexpr uint64_t kPage = GuestRegion::kPageSize;
  std::vector<std::pair<uint64_t, uint64_t>> taken = {{region_.Base(), region_.Size()},
                                                      {kTrapWindowBase, kTrapWindowSize}};
  for (const sim::VirtualBoard::Window &w : board.MemoryWindows()) {
    const uint64_t first = w.Base & ~(kPage - 1);
    const uint64_t end = (w.Base + w.Size + kPage - 1) & ~(kPage - 1);
    bool free = end <= kCanonicalLimit && first < end;
    for (const auto &[base, size] : taken) {
      free = free && (end <= base || base + size <= first);
    }
    if (free) {
      MapBusWindow(first, end - first);
      taken.emplace_back(first, end - first);
    }
  }

  uc_hook hook;
  Check(uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void *>(Hooks::In), this, 1, 0,
                    UC_X86_INS_IN),
        "in hook");
  Check(uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void *>(Hooks::Out), this, 1, 0,
                    UC_X86_INS_OUT),
        "out hook");
}

bool GuestCpu::MapBusPageOnDemand(uint64_t address, int size) {
  uint64_t first = address & ~(GuestRegion::kPageSize - 1);
  uint64_t last = (address + static_cast<uint64_t>(size) - 1) & ~(GuestRegion::kPageSize - 1);
  if (board_ == nullptr || last >= k4GiB ||
      (last >= kTrapWindowBase && first < kTrapWindowBase + kTrapWindowSize)) {
    fault_address_ = address;
    Fail("data access at " + Hex(address) + ", which is neither memory nor hardware");
    return false;
  }
  for (uint64_t page = first; page <= last; page += GuestRegion::kPageSize) {
    windows_.push_back(std::make_unique<Window>(Window{this, page}));
    if (uc_mmio_map(uc_, page, GuestRegion::kPageSize, Hooks::MmioRead, windows_.back().get(),
                    Hooks::MmioWrite, windows_.back().get()) != UC_ERR_OK) {
      windows_.pop_back(); // already mapped by the first half of a straddling access
    }
  }
  return true;
}

// ---- where accesses come from -----------------------------------------------------------------

uint32_t GuestCpu::BoardAccess(uint8_t kind, unsigned bits, uint64_t address, uint32_t value) {
  const std::size_t logged = board_->Log().size();
  const uint32_t result =
      board_->Access(static_cast<HW_ACCESS_KIND>(kind), static_cast<uint8_t>(bits), address, value);
  if (record_origins_ && board_->Log().size() > logged) {
    AccessOrigin origin{logged, pc_, {}};
    for (std::size_t i = shadow_.size(); i > shadow_base_; --i) {
      origin.ReturnAddresses.push_back(shadow_[i - 1].ReturnAddress);
    }
    origins_.push_back(std::move(origin));
  }
  return result;
}

void GuestCpu::TrackControlFlow(uint64_t address, uint32_t size) {
  pc_ = address;
  if (!region_.Contains(address, size)) {
    return;
  }
  switch (StackEffectOf(static_cast<const uint8_t *>(region_.At(address)), size,
                        mode_ == CpuMode::kX64)) {
  case StackEffect::kCall:
    shadow_.push_back({address + size, StackPointer() - PointerBytes()});
    break;
  case StackEffect::kReturn:
    LeaveFramesAt(StackPointer());
    break;
  case StackEffect::kNone:
    break;
  }
}

// The frames whose return address slot is at or below `sp` are left: the one returned from, and
// any that a service trap or a jump out of them left behind.
void GuestCpu::LeaveFramesAt(uint64_t sp) {
  while (shadow_.size() > shadow_base_ && shadow_.back().Slot <= sp) {
    shadow_.pop_back();
  }
}

void GuestCpu::MarkFlash(uint64_t address, uint64_t size) {
  flash_.emplace_back(address, size);
  uc_hook hook;
  Check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(Hooks::FlashWrite),
                    this, address, address + size - 1),
        "flash write hook");
}

void GuestCpu::RestoreFlash() {
  // Newest first, so that a location written twice gets its original bytes back.
  for (auto it = pending_restores_.rbegin(); it != pending_restores_.rend(); ++it) {
    std::memcpy(reinterpret_cast<void *>(it->address), it->bytes,
                std::min<size_t>(it->size, sizeof it->bytes));
  }
  pending_restores_.clear();
}

void GuestCpu::Fail(std::string message) {
  if (error_.empty()) {
    error_ = std::move(message);
  }
  uc_emu_stop(uc_);
}

// ---- registers and memory ----------------------------------------------------------------------

uint64_t GuestCpu::Reg(int id) const {
  uint64_t value = 0;
  uc_reg_read(uc_, id, &value);
  return mode_ == CpuMode::kX64 ? value : (value & 0xFFFFFFFFu);
}

void GuestCpu::SetReg(int id, uint64_t value) {
  if (mode_ == CpuMode::kIa32) {
    uint32_t v32 = static_cast<uint32_t>(value);
    Check(uc_reg_write(uc_, id, &v32), "write a register");
  } else {
    Check(uc_reg_write(uc_, id, &value), "write a register");
  }
}

uint64_t GuestCpu::StackPointer() const {
  return Reg(mode_ == CpuMode::kX64 ? UC_X86_REG_RSP : UC_X86_REG_ESP);
}

std::string GuestCpu::Where() const {
  uint64_t pc = Reg(mode_ == CpuMode::kX64 ? UC_X86_REG_RIP : UC_X86_REG_EIP);
  return " (pc " + Hex(pc) + ", sp " + Hex(StackPointer()) + ")";
}

uint32_t GuestCpu::Read32(uint64_t address) const {
  uint32_t value = 0;
  if (region_.Contains(address, 4)) {
    std::memcpy(&value, region_.At(address), 4);
  } else if (uc_mem_read(uc_, address, &value, 4) != UC_ERR_OK) {
    throw GuestError("emulator: cannot read guest memory at " + Hex(address));
  }
  return value;
}

uint64_t GuestCpu::Read64(uint64_t address) const {
  return Read32(address) | uint64_t{Read32(address + 4)} << 32;
}

uint64_t GuestCpu::ReadPointer(uint64_t address) const {
  return mode_ == CpuMode::kX64 ? Read64(address) : Read32(address);
}

void GuestCpu::Write32(uint64_t address, uint32_t value) {
  if (region_.Contains(address, 4)) {
    std::memcpy(region_.At(address), &value, 4);
  } else if (uc_mem_write(uc_, address, &value, 4) != UC_ERR_OK) {
    throw GuestError("emulator: cannot write guest memory at " + Hex(address));
  }
}

void GuestCpu::WritePointer(uint64_t address, uint64_t value) {
  Write32(address, static_cast<uint32_t>(value));
  if (mode_ == CpuMode::kX64) {
    Write32(address + 4, static_cast<uint32_t>(value >> 32));
  }
}

uint64_t CallFrame::Arg(unsigned index) const {
  if (cpu_->Mode() == CpuMode::kX64) {
    return index < 4 ? registers_[index] : cpu_->Read64(sp_ + 0x28 + 8 * (index - 4));
  }
  return cpu_->Read32(sp_ + 4 + 4 * index);
}

// ---- traps and calls
// -----------------------------------------------------------------------------

uint64_t GuestCpu::AddTrap(TrapHandler handler, std::string name) {
  if (next_trap_ >= kReturnSentinel) {
    throw GuestError("emulator: the trap window is full");
  }
  uint64_t address = next_trap_;
  next_trap_ += kTrapSpacing;
  traps_[address] = Trap{std::move(handler), std::move(name)};
  return address;
}

bool GuestCpu::IsHostCode(uint64_t address) const {
  return TheHostCode().Contains(address);
}

BOARD_ANY_FUNCTION_TYPE_CALL uint64_t GuestCpu::CallHostFunction(uint64_t target,
                                                                 const CallFrame &frame) {
  uint64_t a[kHostFunctionArguments];
  for (unsigned i = 0; i < kHostFunctionArguments; ++i) {
    a[i] = frame.Arg(i);
  }
  auto function = reinterpret_cast<HostEfiapiFunction>(target);
  return function(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
}

uint64_t GuestCpu::PerformCall(uint64_t target) {
  bool x64 = mode_ == CpuMode::kX64;
  CallFrame frame;
  frame.cpu_ = this;
  frame.sp_ = StackPointer();
  frame.return_address_ = ReadPointer(frame.sp_);
  if (x64) {
    for (unsigned i = 0; i < 4; ++i) {
      frame.registers_[i] = Reg(kX64Arguments[i]);
    }
  }
  uint64_t result;
  auto trap = traps_.find(target);
  if (trap != traps_.end()) {
    result = trap->second.handler(frame);
  } else if (x64 && IsHostCode(target)) {
    result = CallHostFunction(target, frame);
  } else {
    throw GuestError("guest jumped to " + Hex(target) +
                     ", which is neither code nor a firmware service (called from " +
                     Hex(frame.return_address_) + ")");
  }
  // The call instruction's frame ends here (no guest return instruction runs for it).
  LeaveFramesAt(frame.sp_);
  // Return as the service would: result in RAX/EAX, return address popped (the caller removes
  // the arguments), the registers the convention lets a callee destroy destroyed.
  SetReg(x64 ? UC_X86_REG_RSP : UC_X86_REG_ESP, frame.sp_ + PointerBytes());
  SetReg(x64 ? UC_X86_REG_RAX : UC_X86_REG_EAX, x64 ? result : (result & 0xFFFFFFFFu));
  uint64_t fill = x64 ? kRegisterFill : kRegisterFill32;
  if (x64) {
    for (int id : kX64Volatile) {
      SetReg(id, fill | 0x80 | static_cast<uint64_t>(id & 0x3F));
    }
  } else {
    for (int id : kIa32Volatile) {
      SetReg(id, fill | 0x80 | static_cast<uint64_t>(id & 0x3F));
    }
  }
  return frame.return_address_;
}

void GuestCpu::RunUntilReturn(uint64_t pc) {
  for (;;) {
    fault_address_ = 0;
    fault_type_ = 0;
    uc_err err = uc_emu_start(uc_, pc, 0, 0, 0);
    RestoreFlash();
    if (!error_.empty()) {
      std::string message = std::move(error_);
      error_.clear();
      throw GuestError(message + Where());
    }
    if (err == UC_ERR_FETCH_UNMAPPED) {
      if (fault_address_ == kReturnSentinel) {
        return;
      }
      pc = PerformCall(fault_address_);
      continue;
    }
    if (err == UC_ERR_OK) {
      throw GuestError("guest stopped before returning" + Where());
    }
    std::string what = uc_strerror(err);
    if (fault_type_ != 0) {
      what += " at " + Hex(fault_address_);
    }
    throw GuestError("guest fault: " + what + Where());
  }
}

uint64_t GuestCpu::Call(uint64_t function, std::span<const uint64_t> args) {
  bool x64 = mode_ == CpuMode::kX64;
  unsigned pointer = PointerBytes();

  // A nested call keeps the interrupted guest state and continues below its stack.
  uc_context *saved = nullptr;
  uint64_t top = stack_top_;
  if (depth_ > 0) {
    Check(uc_context_alloc(uc_, &saved), "allocate a context");
    Check(uc_context_save(uc_, saved), "save the context");
    top = (StackPointer() - kNestedStackGap) & ~uint64_t{15};
  }
  uint64_t saved_start = call_start_;
  // The function called here is the firmware's call: its callers are not those of the guest
  // code that was interrupted.
  const std::size_t saved_shadow_base = shadow_base_;
  shadow_base_ = shadow_.size();
  struct Restore {
    GuestCpu *cpu;
    uc_context *saved;
    uint64_t start;
    std::size_t shadow_base;
    ~Restore() {
      --cpu->depth_;
      cpu->shadow_.resize(cpu->shadow_base_);
      cpu->shadow_base_ = shadow_base;
      if (saved != nullptr) {
        uc_context_restore(cpu->uc_, saved);
        uc_context_free(saved);
      } else {
        cpu->call_start_ = start;
      }
    }
  } restore{this, saved, saved_start, saved_shadow_base};
  ++depth_;
  if (depth_ == 1) {
    call_start_ = instructions_;
  }

  // Frame: the return sentinel at the entry stack pointer, then the stack arguments (x64:
  // above the 32-byte shadow space). At the entry of a 64-bit function RSP + 8 is 16-byte
  // aligned; the 32-bit frame keeps the same alignment for its arguments.
  std::size_t stack_args = x64 ? (args.size() > 4 ? args.size() - 4 : 0) : args.size();
  uint64_t frame_bytes = (x64 ? 0x20 : 0) + stack_args * pointer;
  uint64_t entry_sp = ((top - frame_bytes - 0x40) & ~uint64_t{15}) - pointer;
  if (entry_sp < stack_base_ + 0x1000) {
    throw GuestError("emulator: guest stack exhausted");
  }
  WritePointer(entry_sp, kReturnSentinel);
  if (x64) {
    for (unsigned i = 0; i < 4; ++i) {
      WritePointer(entry_sp + 8 + 8 * i, kRegisterFill | 0x70 | i); // shadow space
    }
    for (std::size_t i = 4; i < args.size(); ++i) {
      WritePointer(entry_sp + 0x28 + 8 * (i - 4), args[i]);
    }
  } else {
    for (std::size_t i = 0; i < args.size(); ++i) {
      WritePointer(entry_sp + 4 + 4 * i, args[i]);
    }
  }

  // Registers: distinct garbage everywhere, the arguments in their registers.
  uint64_t fill = x64 ? kRegisterFill : kRegisterFill32;
  std::vector<std::pair<int, uint64_t>> preserved;
  if (x64) {
    SetReg(UC_X86_REG_RAX, fill | 0x01);
    for (int id : kX64Volatile) {
      SetReg(id, fill | static_cast<uint64_t>(id & 0x3F));
    }
    for (unsigned i = 0; i < 4 && i < args.size(); ++i) {
      SetReg(kX64Arguments[i], args[i]);
    }
    for (int id : kX64CalleeSaved) {
      preserved.emplace_back(id, fill | 0x40 | static_cast<uint64_t>(id & 0x3F));
    }
    SetReg(UC_X86_REG_RSP, entry_sp);
  } else {
    SetReg(UC_X86_REG_EAX, fill | 0x01);
    for (int id : kIa32Volatile) {
      SetReg(id, fill | static_cast<uint64_t>(id & 0x3F));
    }
    for (int id : kIa32CalleeSaved) {
      preserved.emplace_back(id, fill | 0x40 | static_cast<uint64_t>(id & 0x3F));
    }
    SetReg(UC_X86_REG_ESP, entry_sp);
  }
  for (const auto &[id, value] : preserved) {
    SetReg(id, value);
  }

  RunUntilReturn(function);

  uint64_t result = Reg(x64 ? UC_X86_REG_RAX : UC_X86_REG_EAX);
  if (StackPointer() != entry_sp + pointer) {
    throw GuestError("guest function " + Hex(function) + " returned with the stack pointer at " +
                     Hex(StackPointer()) + " instead of " + Hex(entry_sp + pointer));
  }
  for (const auto &[id, value] : preserved) {
    if (Reg(id) != value) {
      throw GuestError("guest function " + Hex(function) + " did not preserve " + RegisterName(id) +
                       " (" + Hex(value) + " became " + Hex(Reg(id)) + ")");
    }
  }
  return result;
}

} // namespace emu
