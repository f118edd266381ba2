/*
 * Maps one block of anonymous memory at a fixed address and hands out pieces of it. The allocator
 * works on addresses alone and keeps its free and used tables outside the region, so it never
 * touches the blocks themselves. AllocatePages and users of Arena() draw from the same tables, and
 * the destructor unmaps the whole range at once.
 */
#include "guest_region.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>

#include "host_text.h"

namespace emu {

namespace {

void *MapFixed(uint64_t base, uint64_t size) {
  void *want = reinterpret_cast<void *>(base);
  void *got = mmap(want, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED) {
    throw std::runtime_error("guest region: cannot map " + host_text::Hex(size) + " bytes at " +
                             host_text::Hex(base) + ": " + std::strerror(errno));
  }
  if (got != want) { // kernels without MAP_FIXED_NOREPLACE treat it as a hint
    munmap(got, size);
    throw std::runtime_error("guest region: the address range is in use");
  }
  return got;
}

} // namespace

// The comma expression maps the range before base_ is set, so a failed mapping throws before there
// is anything to undo.
GuestRegion::GuestRegion(uint64_t base, uint64_t size)
    : base_((MapFixed(base, size), base)), size_(size), arena_(base, size) {}

GuestRegion::~GuestRegion() {
  munmap(reinterpret_cast<void *>(base_), size_);
}

uint64_t GuestRegion::AllocatePages(uint64_t size) {
  uint64_t rounded = (size + kPageSize - 1) & ~(kPageSize - 1);
  void *block = arena_.Alloc(rounded == 0 ? kPageSize : rounded, kPageSize);
  // The block may have been used and freed before, so it has to be cleared here.
  std::memset(block, 0, rounded);
  return reinterpret_cast<uint64_t>(block);
}

GuestRegion::Allocator::Allocator(uint64_t base, uint64_t size) {
  free_[base] = size;
}

void *GuestRegion::Allocator::Alloc(std::size_t size, std::size_t alignment) {
  if (alignment < 16) {
    alignment = 16;
  }
  uint64_t want = (size + 15) & ~uint64_t{15};
  if (want == 0) {
    want = 16;
  }
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    uint64_t start = it->first;
    uint64_t end = start + it->second;
    // The alignment must be a power of two. With start 0x60000010 and alignment 0x1000, aligned is
    // 0x60001000 and the 0xFF0 bytes in front stay free.
    uint64_t aligned = (start + alignment - 1) & ~uint64_t(alignment - 1);
    if (aligned >= end || end - aligned < want) {
      continue;
    }
    // Erase before inserting: the piece in front reuses the key start and would otherwise be lost.
    free_.erase(it);
    if (aligned > start) {
      free_[start] = aligned - start;
    }
    if (aligned + want < end) {
      free_[aligned + want] = end - (aligned + want);
    }
    used_[aligned] = want;
    return reinterpret_cast<void *>(aligned);
  }
  throw std::bad_alloc();
}

void GuestRegion::Allocator::Free(void *block) {
  if (block == nullptr) {
    return;
  }
  auto used = used_.find(reinterpret_cast<uint64_t>(block));
  if (used == used_.end()) {
    throw std::logic_error("guest region: free of a block it did not allocate");
  }
  uint64_t start = used->first;
  uint64_t size = used->second;
  used_.erase(used);
  // Merging with the block behind comes first, so that the block in front then takes in the
  // combined size.
  auto next = free_.lower_bound(start);
  if (next != free_.end() && next->first == start + size) {
    size += next->second;
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    auto previous = std::prev(next);
    if (previous->first + previous->second == start) {
      previous->second += size;
      return;
    }
  }
  free_[start] = size;
}

} // namespace emu
