/*
 * Hands out pool buffers cut from the guest arena and keeps one ledger entry for each that is
 * still outstanding. An arena block is a front guard, the caller's bytes and a rear guard; the
 * ledger stores the caller's address, and Base steps back to the arena's. Allocation appends an
 * entry, and Release removes it, compares the guards and poisons the block before the arena gets
 * it back.
 */
#include "fake_pool_ledger.h"

#include <new>

#include <algorithm>
#include <cstring>

#include "failure_sink.h"

namespace {

constexpr unsigned char kGuardFill = 0xB5;

unsigned char *Base(const PoolBlock &block) {
  return static_cast<unsigned char *>(block.address) - PoolLedger::kGuardSize;
}

std::string Describe(const PoolBlock &block) {
  return DescribePoolBlock(block);
}

} // namespace

std::string DescribePoolBlock(const PoolBlock &block) {
  return "#" + std::to_string(block.serial) + " (" + block.origin + ", " +
         std::to_string(block.size) + " bytes)";
}

// Frees what is still outstanding without checking guards or reporting leaks, so call CheckGuards
// and ExpectNothingOutstanding before destruction. The arena must outlive the ledger.
PoolLedger::~PoolLedger() {
  for (const PoolBlock &block : blocks_) {
    ReleaseBlock(block);
  }
}

void *PoolLedger::Allocate(std::size_t size, EFI_MEMORY_TYPE type, std::string origin) {
  // For a size of 100 the total is 132: the buffer starts at base + 16 and the rear guard at base
  // + 116.
  std::size_t total = kGuardSize + size + kGuardSize;
  auto *base = static_cast<unsigned char *>(arena_.Alloc(total, 16));
  std::memset(base, kGuardFill, kGuardSize);
  std::memset(base + kGuardSize, kFreshFill, size);
  std::memset(base + kGuardSize + size, kGuardFill, kGuardSize);
  blocks_.push_back({base + kGuardSize, size, type, std::move(origin), next_serial_++});
  return base + kGuardSize;
}

void *PoolLedger::TryAllocate(std::size_t size, EFI_MEMORY_TYPE type, std::string origin) {
  std::size_t outstanding = 0;
  for (const PoolBlock &b : blocks_) {
    outstanding += b.size;
  }
  // Subtracting from the budget keeps a huge size from wrapping the sum. With 8 bytes of budget
  // left, 8 passes and 9 is refused.
  if (size > kBudget - outstanding) {
    return nullptr;
  }
  try {
    return Allocate(size, type, std::move(origin));
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

bool PoolLedger::Release(void *address) {
  auto it = std::find_if(blocks_.begin(), blocks_.end(),
                         [address](const PoolBlock &b) { return b.address == address; });
  if (it == blocks_.end()) {
    return false;
  }
  // Copied because erase invalidates the iterator, while the guard check and the release still
  // need the entry.
  PoolBlock block = *it;
  blocks_.erase(it);
  if (!GuardsIntact(block)) {
    FakeFailure() << name_ << ": write outside the buffer (" << Describe(block) << ")";
  }
  ReleaseBlock(block);
  return true;
}

const PoolBlock *PoolLedger::Find(const void *address) const {
  for (const PoolBlock &b : blocks_) {
    if (b.address == address) {
      return &b;
    }
  }
  return nullptr;
}

unsigned PoolLedger::CheckGuards() const {
  unsigned damaged = 0;
  for (const PoolBlock &block : blocks_) {
    if (!GuardsIntact(block)) {
      FakeFailure() << name_ << ": write outside the buffer (" << Describe(block) << ")";
      ++damaged;
    }
  }
  return damaged;
}

void PoolLedger::ExpectNothingOutstanding() const {
  for (const PoolBlock &block : blocks_) {
    FakeFailure() << name_ << ": leaked " << Describe(block);
  }
}

bool PoolLedger::GuardsIntact(const PoolBlock &block) const {
  const unsigned char *base = Base(block);
  for (std::size_t i = 0; i < kGuardSize; ++i) {
    if (base[i] != kGuardFill || base[kGuardSize + block.size + i] != kGuardFill) {
      return false;
    }
  }
  return true;
}

void PoolLedger::ReleaseBlock(const PoolBlock &block) {
  unsigned char *base = Base(block);
  // Overwrites the guards too, so they must be checked before this point.
  std::memset(base, kFreedFill, kGuardSize + block.size + kGuardSize);
  arena_.Free(base);
}
