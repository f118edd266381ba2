// Host memory that a guest sees at the same addresses.
//
// The region is mapped into this process at a fixed address below 4 GiB, so that a 32-bit
// guest can address it too, and each emulated CPU maps the same bytes at the same guest
// address. Whatever the fake firmware builds there (service tables, pool buffers, events,
// PPI descriptors) is valid on both sides without translation; the images and the guest
// stacks live there as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "guest_arena.h"

namespace emu {

class GuestRegion {
public:
  static constexpr uint64_t kDefaultBase = 0x60000000;
  static constexpr uint64_t kDefaultSize = 0x04000000; // 64 MiB
  static constexpr uint64_t kPageSize = 0x1000;

  // Throws std::runtime_error when the address range cannot be mapped (for example because
  // another region is alive in this process).
  explicit GuestRegion(uint64_t base = kDefaultBase, uint64_t size = kDefaultSize);
  ~GuestRegion();
  GuestRegion(const GuestRegion &) = delete;
  GuestRegion &operator=(const GuestRegion &) = delete;

  uint64_t Base() const { return base_; }
  uint64_t Size() const { return size_; }
  bool Contains(uint64_t address, uint64_t size = 1) const {
    return address >= base_ && size <= size_ && address - base_ <= size_ - size;
  }
  // The host pointer of a guest address inside the region (the same value).
  void *At(uint64_t address) const { return reinterpret_cast<void *>(address); }

  // The allocator over the region: hand it to the fakes so that everything they build is
  // reachable by the guest.
  GuestArena &Arena() { return arena_; }
  // Zeroed, page-aligned memory for images and stacks; returns the guest address.
  uint64_t AllocatePages(uint64_t size);

private:
  // First-fit allocation with coalescing of freed neighbours.
  class Allocator : public GuestArena {
  public:
    Allocator(uint64_t base, uint64_t size);
    void *Alloc(std::size_t size, std::size_t alignment) override;
    void Free(void *block) override;

  private:
    std::map<uint64_t, uint64_t> free_; // address -> size
    std::map<uint64_t, uint64_t> used_; // address -> size
  };

  uint64_t base_;
  uint64_t size_;
  Allocator arena_;
};

} // namespace emu
