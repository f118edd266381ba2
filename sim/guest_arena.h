// Memory for everything the fake firmware hands to module code.
//
// System and service tables, protocol interfaces, pool buffers, SMBIOS copies, PPI
// descriptors, handles and events all come from one GuestArena. The host tests use the
// default heap arena. The emulator installs an arena over a host region that it maps into the
// guest at the same address, so every structure the fakes build is valid on both sides.
#pragma once

#include <cstddef>
#include <new>

class GuestArena {
public:
  virtual ~GuestArena() = default;
  // Memory of at least `size` bytes aligned to `alignment` (a power of two); never null.
  virtual void *Alloc(std::size_t size, std::size_t alignment) = 0;
  virtual void Free(void *block) = 0;

  // A zero-initialised object of a trivial firmware structure type.
  template <class T> T *Create() {
    void *block = Alloc(sizeof(T), alignof(T) < 16 ? 16 : alignof(T));
    return new (block) T{};
  }
  template <class T> void Destroy(T *object) {
    if (object != nullptr) {
      object->~T();
      Free(object);
    }
  }
};

// Aligned blocks from the C++ heap.
class HeapGuestArena : public GuestArena {
public:
  void *Alloc(std::size_t size, std::size_t alignment) override;
  void Free(void *block) override;
};

// The arena that fakes use when none is passed to their constructor. Set it before building
// the fakes and keep it alive as long as they live.
GuestArena &CurrentGuestArena();
// nullptr restores the heap arena.
void SetCurrentGuestArena(GuestArena *arena);
