// The shipped images in the emulator: board_pei.te on a 32-bit CPU, executed in place from
// flash (or, on request, from RAM); board_dxe.efi and board_smm.efi on a 64-bit CPU. All three
// are loaded into one guest region that the fake firmware's structures share.
#pragma once

#include <memory>
#include <string>

#include "boot_backend.h"
#include "fake_dxe.h"
#include "fake_smm.h"
#include "guest_cpu.h"
#include "guest_region.h"
#include "image_loader.h"
#include "pei_services32.h"

namespace boot {

class ImageBackend : public Backend {
public:
  struct Options {
    std::string ImageDir; // holds board_pei.te, board_dxe.efi, board_smm.efi
    bool PeiFromFlash = true;
    uint64_t InstructionLimit = emu::GuestCpu::kDefaultInstructionLimit;
  };
  static constexpr const char *kPeiImage = "board_pei.te";
  static constexpr const char *kDxeImage = "board_dxe.efi";
  static constexpr const char *kSmmImage = "board_smm.efi";

  explicit ImageBackend(Options options);
  ~ImageBackend() override;

  std::string Name() const override;
  GuestArena &Arena() override { return region_.Arena(); }
  host_result::Status Attach(World &world) override;
  void Detach() override;
  unsigned PeiPointerBytes() const override { return 4; }
  bool PeiRunsFromFlash() const override { return options_.PeiFromFlash; }

  EFI_STATUS RunPeiEntry() override;
  EFI_STATUS RunDxeEntry() override;
  EFI_STATUS RunSmmEntry() override;
  ImageExtent DriverImage(Driver driver) const override;
  void ReleaseDriverImage(Driver driver) override;
  // Fills an unloaded image: as code it traps at once (int3), as data it is no usable pointer.
  static constexpr uint8_t kPoison = 0xCC;
  HookResult CallPeiHook(unsigned entry, ResultKind kind, std::span<const uint64_t> args) override;
  HookResult CallDxeHook(unsigned entry, ResultKind kind, std::span<const uint64_t> args) override;

  // ---- the machine, for checks of the binary interface and for instruction counts (valid
  // between Attach and Detach)
  emu::GuestRegion &Region() { return region_; }
  emu::GuestCpu &Cpu32() { return *cpu32_; }
  emu::GuestCpu &Cpu64() { return *cpu64_; }
  emu::PeiServices32 &PeiServices() { return *pei_services_; }
  const emu::LoadedImage &PeiImage() const { return pei_; }
  const emu::LoadedImage &DxeImage() const { return dxe_; }
  const emu::LoadedImage &SmmImage() const { return smm_; }
  // Instructions executed by both CPUs since Attach.
  uint64_t Instructions() const;

private:
  World &TheWorld();

  Options options_;
  emu::GuestRegion region_;
  World *world_ = nullptr;
  std::unique_ptr<emu::GuestCpu> cpu32_;
  std::unique_ptr<emu::GuestCpu> cpu64_;
  std::unique_ptr<emu::PeiServices32> pei_services_;
  emu::LoadedImage pei_, dxe_, smm_;
  // Images released after a failed entry: still named in reports, no longer in the region.
  bool dxe_released_ = false, smm_released_ = false;
  FakeDxe::NotifyInvoker previous_notify_invoker_;
  FakeSmm::DispatchInvoker previous_dispatch_invoker_;
};

} // namespace boot
