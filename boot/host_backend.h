// The host build as a boot backend: the modules' own sources compiled for the host, called
// directly, on the same virtual board and fake firmware as the images.
#pragma once

#include "boot_backend.h"
#include "guest_arena.h"

namespace boot {

class HostBackend : public Backend {
public:
  std::string Name() const override { return "host build"; }
  GuestArena &Arena() override { return arena_; }
  host_result::Status Attach(World &world) override;
  void Detach() override { world_ = nullptr; }
  unsigned PeiPointerBytes() const override { return sizeof(void *); }
  bool PeiRunsFromFlash() const override { return false; }

  EFI_STATUS RunPeiEntry() override;
  EFI_STATUS RunDxeEntry() override;
  EFI_STATUS RunSmmEntry() override;
  ImageExtent DriverImage(Driver driver) const override;
  void ReleaseDriverImage(Driver) override {}
  HookResult CallPeiHook(unsigned entry, ResultKind kind, std::span<const uint64_t> args) override;
  HookResult CallDxeHook(unsigned entry, ResultKind kind, std::span<const uint64_t> args) override;

private:
  World &TheWorld();
  HeapGuestArena arena_;
  World *world_ = nullptr;
};

} // namespace boot
