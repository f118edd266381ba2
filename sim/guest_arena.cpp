/*
 * Provides the default heap arena and the process-wide pointer that selects which arena is
 * current.
 */
#include "guest_arena.h"

#include <cstdlib>

namespace {

HeapGuestArena heap_arena;
GuestArena *current_arena = &heap_arena;

} // namespace

void *HeapGuestArena::Alloc(std::size_t size, std::size_t alignment) {
  if (alignment < alignof(std::max_align_t)) {
    alignment = alignof(std::max_align_t);
  }
  // aligned_alloc expects a multiple of the alignment: 20 bytes at 16 become 32. A zero size takes
  // one alignment unit.
  std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  void *block = std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}

void HeapGuestArena::Free(void *block) {
  std::free(block);
}

GuestArena &CurrentGuestArena() {
  return *current_arena;
}

void SetCurrentGuestArena(GuestArena *arena) {
  current_arena = arena != nullptr ? arena : &heap_arena;
}
