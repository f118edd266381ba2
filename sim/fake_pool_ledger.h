// Pool memory of the fake firmware with a ledger of the outstanding buffers.
//
// Buffers come from the guest arena, filled with a non-zero pattern (pool memory is not
// cleared) and fenced by guard bytes on both sides, which are checked when the buffer is
// released and on demand. Released buffers are poisoned before they go back to the arena.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "guest_arena.h"
#include "uefi_base.h"

struct PoolBlock {
  void *address = nullptr;
  std::size_t size = 0;
  EFI_MEMORY_TYPE type = EfiBootServicesData;
  std::string origin;  // who asked: "AllocatePool", "ReadStructure copy", ...
  unsigned serial = 0; // 1 for the ledger's first buffer, 2 for the next, ...
};

// "#3 (AllocatePool, 3857 bytes)": stable across runs, unlike the address.
std::string DescribePoolBlock(const PoolBlock &block);

class PoolLedger {
public:
  static constexpr unsigned char kFreshFill = 0xAF;
  static constexpr unsigned char kFreedFill = 0xDF;
  static constexpr std::size_t kGuardSize = 16;

  PoolLedger(GuestArena &arena, std::string name) : arena_(arena), name_(std::move(name)) {}
  ~PoolLedger();
  PoolLedger(const PoolLedger &) = delete;
  PoolLedger &operator=(const PoolLedger &) = delete;

  // What the pool holds outstanding at most, as a firmware's memory is finite: a request past
  // it (or one the arena cannot meet) is refused by TryAllocate.
  static constexpr std::size_t kBudget = std::size_t{8} << 20;

  void *Allocate(std::size_t size, EFI_MEMORY_TYPE type, std::string origin);
  // As Allocate, or nullptr when the buffer would take the outstanding bytes past kBudget or
  // the arena has no room: the answer of a pool service that returns EFI_OUT_OF_RESOURCES.
  void *TryAllocate(std::size_t size, EFI_MEMORY_TYPE type, std::string origin);
  // False when `address` is not the start of an outstanding buffer. Reports overwritten
  // guard bytes as a test failure.
  bool Release(void *address);
  const PoolBlock *Find(const void *address) const;
  const std::vector<PoolBlock> &Outstanding() const { return blocks_; }
  // Reports every outstanding buffer whose guard bytes were overwritten; returns how many.
  unsigned CheckGuards() const;
  // EXPECTs that nothing is outstanding, naming each buffer that is.
  void ExpectNothingOutstanding() const;

private:
  bool GuardsIntact(const PoolBlock &block) const;
  void ReleaseBlock(const PoolBlock &block);

  GuestArena &arena_;
  std::string name_;
  std::vector<PoolBlock> blocks_;
  unsigned next_serial_ = 1;
};
