// The emulated CPU on its own, with small hand-assembled guest routines: hardware accesses
// reach the virtual board with the instruction's width, service traps see the arguments where
// each calling convention puts them, nested calls resume the interrupted guest, flash drops
// stores, and broken conventions or runaway code end the call with an error.
#include <cstring>
#include <initializer_list>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guest_cpu.h"
#include "guest_region.h"
#include "virtual_board.h"

namespace {

using emu::CpuMode;
using emu::GuestCpu;
using emu::GuestError;
using ::testing::HasSubstr;

// Routines whose bytes are the same in 32-bit and 64-bit mode.
//   mov edx, 0xFDCA4100 ; mov byte [rdx], 0x11 ; mov word [rdx+2], 0x2233
//   mov dword [rdx+4], 0x44556677 ; mov eax, [rdx] ; movzx ecx, word [rdx+4] ; add eax, ecx
//   movzx ecx, byte [rdx+7] ; add eax, ecx ; ret
const std::vector<uint8_t> kMmioWidths = {0xba, 0x00, 0x41, 0xca, 0xfd, 0xc6, 0x02, 0x11, 0x66,
                                          0xc7, 0x42, 0x02, 0x33, 0x22, 0xc7, 0x42, 0x04, 0x77,
                                          0x66, 0x55, 0x44, 0x8b, 0x02, 0x0f, 0xb7, 0x4a, 0x04,
                                          0x01, 0xc8, 0x0f, 0xb6, 0x4a, 0x07, 0x01, 0xc8, 0xc3};
//   mov dx, 0xCF8 ; mov eax, 0x8000E518 ; out dx, eax ; mov dx, 0xCFE ; in al, dx
//   movzx eax, al ; ret
const std::vector<uint8_t> kLegacyConfigRead = {0x66, 0xba, 0xf8, 0x0c, 0xb8, 0x18, 0xe5,
                                                0x00, 0x80, 0xef, 0x66, 0xba, 0xfe, 0x0c,
                                                0xec, 0x0f, 0xb6, 0xc0, 0xc3};
//   mov edx, 0x00100000 ; mov eax, [rdx] ; ret
const std::vector<uint8_t> kEmptyBusRead = {0xba, 0x00, 0x00, 0x10, 0x00, 0x8b, 0x02, 0xc3};
//   ret
const std::vector<uint8_t> kReturnAtOnce = {0xc3};
//   spin: jmp spin
const std::vector<uint8_t> kSpin = {0xeb, 0xfe};

// 64-bit: calls the function in RCX with the arguments 1..6 (RCX, RDX, R8, R9, then the stack
// above the shadow space) and returns its result + 1.
//   mov rax, rcx ; mov ecx, 1 ; mov edx, 2 ; mov r8d, 3 ; mov r9d, 4 ; sub rsp, 0x38
//   mov qword [rsp+0x20], 5 ; mov qword [rsp+0x28], 6 ; call rax ; add rsp, 0x38
//   add rax, 1 ; ret
const std::vector<uint8_t> kCallWithSixArguments64 = {
    0x48, 0x89, 0xc8, 0xb9, 0x01, 0x00, 0x00, 0x00, 0xba, 0x02, 0x00, 0x00, 0x00, 0x41, 0xb8,
    0x03, 0x00, 0x00, 0x00, 0x41, 0xb9, 0x04, 0x00, 0x00, 0x00, 0x48, 0x83, 0xec, 0x38, 0x48,
    0xc7, 0x44, 0x24, 0x20, 0x05, 0x00, 0x00, 0x00, 0x48, 0xc7, 0x44, 0x24, 0x28, 0x06, 0x00,
    0x00, 0x00, 0xff, 0xd0, 0x48, 0x83, 0xc4, 0x38, 0x48, 0x83, 0xc0, 0x01, 0xc3};
// 32-bit: calls the function given as first argument with the arguments 1, 2, 3 (cdecl: pushed
// right to left, removed by the caller) and returns its result + 1.
//   mov eax, [esp+4] ; push 3 ; push 2 ; push 1 ; call eax ; add esp, 12 ; add eax, 1 ; ret
const std::vector<uint8_t> kCallWithThreeArguments32 = {0x8b, 0x44, 0x24, 0x04, 0x6a, 0x03, 0x6a,
                                                        0x02, 0x6a, 0x01, 0xff, 0xd0, 0x83, 0xc4,
                                                        0x0c, 0x83, 0xc0, 0x01, 0xc3};
//   lea rax, [rcx+rcx] ; ret
const std::vector<uint8_t> kDouble64 = {0x48, 0x8d, 0x04, 0x09, 0xc3};
//   mov eax, [esp+4] ; add eax, eax ; ret
const std::vector<uint8_t> kDouble32 = {0x8b, 0x44, 0x24, 0x04, 0x01, 0xc0, 0xc3};
//   mov dword [rcx], 0x12345678 ; mov eax, [rcx] ; ret
const std::vector<uint8_t> kStoreThenLoad64 = {0xc7, 0x01, 0x78, 0x56, 0x34,
                                               0x12, 0x8b, 0x01, 0xc3};
//   mov ecx, [esp+4] ; mov dword [ecx], 0x12345678 ; mov eax, [ecx] ; ret
const std::vector<uint8_t> kStoreThenLoad32 = {0x8b, 0x4c, 0x24, 0x04, 0xc7, 0x01, 0x78,
                                               0x56, 0x34, 0x12, 0x8b, 0x01, 0xc3};
//   xor ebx, ebx ; ret            (RBX is callee-saved in the Microsoft x64 convention)
const std::vector<uint8_t> kClobberRbx = {0x31, 0xdb, 0xc3};
//   xor esi, esi ; ret            (ESI is callee-saved in IA32 cdecl)
const std::vector<uint8_t> kClobberEsi = {0x31, 0xf6, 0xc3};
//   ret 4                         (removes an argument: the caller's job in cdecl)
const std::vector<uint8_t> kCalleeCleansStack = {0xc2, 0x04, 0x00};
//   sub rsp, 0x28 ; call rcx ; add rsp, 0x28 ; mov edx, 0xFDCA4100 ; mov eax, [rdx] ; ret
const std::vector<uint8_t> kCallThenRead64 = {0x48, 0x83, 0xec, 0x28, 0xff, 0xd1, 0x48, 0x83, 0xc4,
                                              0x28, 0xba, 0x00, 0x41, 0xca, 0xfd, 0x8b, 0x02, 0xc3};
//   mov eax, 0x12345678 ; jmp rax
const std::vector<uint8_t> kWildJump = {0xb8, 0x78, 0x56, 0x34, 0x12, 0xff, 0xe0};

class CpuFixture {
protected:
  explicit CpuFixture(CpuMode mode) : cpu(mode, region) { cpu.AttachBoard(board); }
  uint64_t Place(const std::vector<uint8_t> &code) {
    uint64_t address = region.AllocatePages(code.size());
    std::memcpy(region.At(address), code.data(), code.size());
    return address;
  }
  std::vector<std::string> Log() const {
    std::vector<std::string> lines;
    for (const sim::Access &a : board.Log()) {
      lines.push_back(sim::Describe(a));
    }
    return lines;
  }

  emu::GuestRegion region;
  sim::VirtualBoard board;
  GuestCpu cpu;
};

// ---- both modes -----------------------------------------------------------------------------

class GuestCpuModeTest : public CpuFixture, public ::testing::TestWithParam<CpuMode> {
protected:
  GuestCpuModeTest() : CpuFixture(GetParam()) {}
};

TEST_P(GuestCpuModeTest, MmioReachesTheBoardWithTheInstructionsWidth) {
  uint64_t result = cpu.Call(Place(kMmioWidths), {});
  const auto &log = board.Log();
  ASSERT_EQ(log.size(), 6u) << ::testing::PrintToString(Log());
  const struct {
    HW_ACCESS_KIND kind;
    uint8_t width;
    uint64_t address;
  } expected[] = {{HwMmioWrite, 8, 0xFDCA4100},  {HwMmioWrite, 16, 0xFDCA4102},
                  {HwMmioWrite, 32, 0xFDCA4104}, {HwMmioRead, 32, 0xFDCA4100},
                  {HwMmioRead, 16, 0xFDCA4104},  {HwMmioRead, 8, 0xFDCA4107}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(log[i].Kind, expected[i].kind) << i;
    EXPECT_EQ(log[i].Width, expected[i].width) << i;
    EXPECT_EQ(log[i].Address, expected[i].address) << i;
  }
  EXPECT_EQ(log[2].Value, 0x44556677u);
  // The guest computed with what the board answered.
  EXPECT_EQ(result, uint64_t{log[3].Value} + log[4].Value + log[5].Value);
  EXPECT_EQ(log[4].Value, 0x6677u);
  EXPECT_EQ(log[5].Value, 0x44u);
}

TEST_P(GuestCpuModeTest, InAndOutReachTheBoardsPorts) {
  board.AddRootPort(0, 28, 5, 3, 7, {});
  uint64_t result = cpu.Call(Place(kLegacyConfigRead), {});
  EXPECT_THAT(Log(), ::testing::ElementsAre("IO W32 0x0CF8 = 0x8000E518", "IO R8 0x0CFE -> 0x07"));
  EXPECT_EQ(result, 7u);
}

TEST_P(GuestCpuModeTest, AddressesOutsideMemoryAndWindowsAreTheEmptyBus) {
  uint64_t result = cpu.Call(Place(kEmptyBusRead), {});
  EXPECT_THAT(Log(), ::testing::ElementsAre("MMIO R32 0x00100000 -> 0xFFFFFFFF"));
  EXPECT_EQ(result, 0xFFFFFFFFu);
}

TEST_P(GuestCpuModeTest, RegistersHoldGarbageAtTheStartOfACall) {
  uint64_t result = cpu.Call(Place(kReturnAtOnce), {});
  EXPECT_EQ(result, GetParam() == CpuMode::kX64 ? (GuestCpu::kRegisterFill | 1)
                                                : (GuestCpu::kRegisterFill32 | 1));
}

TEST_P(GuestCpuModeTest, FlashDropsStoresAndKeepsItsBytes) {
  uint64_t flash = region.AllocatePages(0x1000);
  uint32_t original = 0xCAFEBABE;
  std::memcpy(region.At(flash + 0x40), &original, 4);
  cpu.MarkFlash(flash, 0x1000);
  const auto &code = GetParam() == CpuMode::kX64 ? kStoreThenLoad64 : kStoreThenLoad32;
  EXPECT_EQ(cpu.Call(Place(code), {flash + 0x40}), original);
  ASSERT_EQ(cpu.DroppedWrites().size(), 1u);
  EXPECT_EQ(cpu.DroppedWrites()[0].address, flash + 0x40);
  EXPECT_EQ(cpu.DroppedWrites()[0].size, 4u);
  EXPECT_EQ(cpu.DroppedWrites()[0].value, 0x12345678u);
  EXPECT_EQ(cpu.Read32(flash + 0x40), original);
}

TEST_P(GuestCpuModeTest, OrdinaryMemoryKeepsStores) {
  uint64_t ram = region.AllocatePages(0x1000);
  const auto &code = GetParam() == CpuMode::kX64 ? kStoreThenLoad64 : kStoreThenLoad32;
  EXPECT_EQ(cpu.Call(Place(code), {ram}), 0x12345678u);
  EXPECT_TRUE(cpu.DroppedWrites().empty());
}

TEST_P(GuestCpuModeTest, RunawayCodeEndsTheCall) {
  cpu.SetInstructionLimit(10'000);
  EXPECT_THAT([&] { cpu.Call(Place(kSpin), {}); },
              ::testing::ThrowsMessage<GuestError>(HasSubstr("runaway")));
}

TEST_P(GuestCpuModeTest, CountsInstructions) {
  uint64_t before = cpu.Instructions();
  cpu.Call(Place(kEmptyBusRead), {});
  EXPECT_EQ(cpu.Instructions() - before, 3u);
}

INSTANTIATE_TEST_SUITE_P(Modes, GuestCpuModeTest, ::testing::Values(CpuMode::kX64, CpuMode::kIa32),
                         [](const ::testing::TestParamInfo<CpuMode> &info) {
                           return info.param == CpuMode::kX64 ? "X64" : "Ia32";
                         });

// ---- 64-bit: Microsoft x64 convention ---------------------------------------------------------

class GuestCpuX64Test : public CpuFixture, public ::testing::Test {
protected:
  GuestCpuX64Test() : CpuFixture(CpuMode::kX64) {}
};

TEST_F(GuestCpuX64Test, TrapSeesRegisterAndStackArguments) {
  std::vector<uint64_t> seen;
  uint64_t trap = cpu.AddTrap(
      [&](const emu::CallFrame &f) -> uint64_t {
        for (unsigned i = 0; i < 6; ++i) {
          seen.push_back(f.Arg(i));
        }
        return 100;
      },
      "test service");
  EXPECT_EQ(cpu.Call(Place(kCallWithSixArguments64), {trap}), 101u);
  EXPECT_THAT(seen, ::testing::ElementsAre(1, 2, 3, 4, 5, 6));
}

uint64_t __attribute__((ms_abi))
HostSumOfSix(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f) {
  return a + 10 * b + 100 * c + 1000 * d + 10000 * e + 100000 * f;
}

TEST_F(GuestCpuX64Test, GuestCallsAHostEfiapiFunctionDirectly) {
  uint64_t host = reinterpret_cast<uint64_t>(&HostSumOfSix);
  EXPECT_EQ(cpu.Call(Place(kCallWithSixArguments64), {host}), 654321u + 1);
}

TEST_F(GuestCpuX64Test, TrapHandlerCallsBackIntoTheGuest) {
  uint64_t doubler = Place(kDouble64);
  uint64_t trap =
      cpu.AddTrap([&](const emu::CallFrame &f) { return cpu.Call(doubler, {f.Arg(5)}); }, "nest");
  // The outer routine resumes after the nested call with its own stack and registers.
  EXPECT_EQ(cpu.Call(Place(kCallWithSixArguments64), {trap}), 13u);
}

// Each access is recorded with the instruction that made it and the return address of the
// guest call it is in.
TEST_F(GuestCpuX64Test, AccessesRecordTheirInstructionAndCaller) {
  const uint64_t mmio = Place(kMmioWidths);
  const uint64_t caller = Place(kCallWithSixArguments64);
  cpu.RecordAccessOrigins();
  cpu.Call(caller, {mmio});
  const auto &origins = cpu.AccessOrigins();
  ASSERT_EQ(origins.size(), 6u);
  const uint64_t offsets[] = {5, 8, 14, 21, 23, 29}; // the six memory instructions
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(origins[i].LogIndex, i);
    EXPECT_EQ(origins[i].Pc, mmio + offsets[i]) << i;
    // just behind `call rax`
    EXPECT_THAT(origins[i].ReturnAddresses, ::testing::ElementsAre(caller + 49)) << i;
  }
}

// A function the firmware calls (here from inside a service the guest called) has no guest
// caller, and once the service returns, the guest's call to it is over too.
TEST_F(GuestCpuX64Test, FunctionsTheFirmwareCallsHaveNoGuestCaller) {
  const uint64_t mmio = Place(kMmioWidths);
  const uint64_t trap =
      cpu.AddTrap([&](const emu::CallFrame &) { return cpu.Call(mmio, {}); }, "nest");
  const uint64_t outer = Place(kCallThenRead64);
  cpu.RecordAccessOrigins();
  cpu.Call(outer, {trap});
  const auto &origins = cpu.AccessOrigins();
  ASSERT_EQ(origins.size(), 7u);
  for (const auto &o : origins) {
    EXPECT_THAT(o.ReturnAddresses, ::testing::IsEmpty()) << std::hex << o.Pc;
  }
  EXPECT_EQ(origins[0].Pc, mmio + 5);
  EXPECT_EQ(origins[6].Pc, outer + 15);
}

TEST_F(GuestCpuX64Test, CalleeThatDestroysRbxIsReported) {
  EXPECT_THAT([&] { cpu.Call(Place(kClobberRbx), {}); },
              ::testing::ThrowsMessage<GuestError>(HasSubstr("did not preserve RBX")));
}

TEST_F(GuestCpuX64Test, JumpToNowhereIsReported) {
  EXPECT_THAT([&] { cpu.Call(Place(kWildJump), {}); },
              ::testing::ThrowsMessage<GuestError>(HasSubstr("0x12345678")));
}

// ---- 32-bit: IA32 cdecl ---------------------------------------------------------------------

class GuestCpuIa32Test : public CpuFixture, public ::testing::Test {
protected:
  GuestCpuIa32Test() : CpuFixture(CpuMode::kIa32) {}
};

TEST_F(GuestCpuIa32Test, TrapSeesStackArguments) {
  std::vector<uint64_t> seen;
  uint64_t trap = cpu.AddTrap(
      [&](const emu::CallFrame &f) -> uint64_t {
        seen = {f.Arg(0), f.Arg(1), f.Arg(2)};
        return 0x80000002u;
      },
      "test service");
  EXPECT_EQ(cpu.Call(Place(kCallWithThreeArguments32), {trap}), 0x80000003u);
  EXPECT_THAT(seen, ::testing::ElementsAre(1, 2, 3));
}

TEST_F(GuestCpuIa32Test, TrapHandlerCallsBackIntoTheGuest) {
  uint64_t doubler = Place(kDouble32);
  uint64_t trap =
      cpu.AddTrap([&](const emu::CallFrame &f) { return cpu.Call(doubler, {f.Arg(2)}); }, "nest");
  EXPECT_EQ(cpu.Call(Place(kCallWithThreeArguments32), {trap}), 7u);
}

TEST_F(GuestCpuIa32Test, AccessesRecordTheirInstructionAndCaller) {
  const uint64_t mmio = Place(kMmioWidths);
  const uint64_t caller = Place(kCallWithThreeArguments32);
  cpu.RecordAccessOrigins();
  cpu.Call(caller, {mmio});
  const auto &origins = cpu.AccessOrigins();
  ASSERT_EQ(origins.size(), 6u);
  for (const auto &o : origins) {
    EXPECT_GE(o.Pc, mmio);
    EXPECT_LT(o.Pc, mmio + kMmioWidths.size());
    EXPECT_THAT(o.ReturnAddresses, ::testing::ElementsAre(caller + 12)); // behind `call eax`
  }
  EXPECT_EQ(origins[3].Pc, mmio + 21); // mov eax, [edx]
}

TEST_F(GuestCpuIa32Test, CalleeThatDestroysEsiIsReported) {
  EXPECT_THAT([&] { cpu.Call(Place(kClobberEsi), {}); },
              ::testing::ThrowsMessage<GuestError>(HasSubstr("did not preserve ESI")));
}

TEST_F(GuestCpuIa32Test, CalleeThatRemovesItsArgumentsIsReported) {
  EXPECT_THAT([&] { cpu.Call(Place(kCalleeCleansStack), {1}); },
              ::testing::ThrowsMessage<GuestError>(HasSubstr("stack pointer")));
}

} // namespace
