/*
 * Runs the module images on two emulated CPUs, a 32-bit one for PEI and a 64-bit one for DXE and
 * SMM, against the world's fake firmware. Attach creates the CPUs, loads the images into the
 * shared region and redirects the firmware's callbacks into the 64-bit CPU; the entry and hook
 * calls work only after that. Detach undoes all of it, so the backend can then take another world.
 * Statuses from 32-bit code are widened, so callers see one format.
 */
#include "image_backend.h"

#include <cstring>
#include <stdexcept>
#include <tuple>

#include "board_interfaces.h"
#include "boot_world.h"
#include "status_width.h"

namespace boot {

namespace {

// Guest code is given host pointers unchanged as addresses, so both sides use the same structures
// without translation.
template <class T> uint64_t Address(const T *pointer) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

constexpr unsigned kHookEntries = 10;

// A BOOLEAN return defines only the low byte of the register, so the rest is masked off: raw
// 0xABCDEF01 gives Value 1. This is tested first, so a 32-bit BOOLEAN is not widened as if it were
// a status. Raw keeps the full register.
HookResult Result(uint64_t raw, ResultKind kind, bool ia32) {
  HookResult r;
  r.Present = true;
  r.Raw = raw;
  if (kind == ResultKind::kBoolean) {
    r.Value = raw & 0xFF;
  } else {
    r.Value = ia32 ? emu::WidenStatus(static_cast<uint32_t>(raw)) : raw;
  }
  return r;
}

} // namespace

ImageBackend::ImageBackend(Options options) : options_(std::move(options)) {}

// Detach writes to an attached world, so that world must still exist here; after an earlier Detach
// this does nothing.
ImageBackend::~ImageBackend() {
  Detach();
}

std::string ImageBackend::Name() const {
  return options_.PeiFromFlash ? "images" : "images (PEI in RAM)";
}

World &ImageBackend::TheWorld() {
  if (world_ == nullptr) {
    throw std::logic_error("image backend used without a world attached");
  }
  return *world_;
}

// A failed load is returned with the world still attached and the CPUs created, so Detach is
// needed before another Attach. A second Attach without it throws.
host_result::Status ImageBackend::Attach(World &world) {
  if (world_ != nullptr) {
    throw std::logic_error("image backend: a world is already attached");
  }
  world_ = &world;
  // What Detach restores, also after a load that failed.
  previous_notify_invoker_ = world.dxe.notify_invoker;
  previous_dispatch_invoker_ = world.smm.dispatch_invoker;
  cpu32_ = std::make_unique<emu::GuestCpu>(emu::CpuMode::kIa32, region_);
  cpu64_ = std::make_unique<emu::GuestCpu>(emu::CpuMode::kX64, region_);
  for (emu::GuestCpu *cpu : {cpu32_.get(), cpu64_.get()}) {
    cpu->AttachBoard(world.board);
    cpu->SetInstructionLimit(options_.InstructionLimit);
  }

  const std::string dir = options_.ImageDir + "/";
  // Each image is stored as soon as it loads, so if a later one fails, Detach still finds and
  // frees the earlier ones.
  for (auto [image, load, name] : {std::tuple{&pei_, &emu::LoadTeImageFile, kPeiImage},
                                   std::tuple{&dxe_, &emu::LoadPeImageFile, kDxeImage},
                                   std::tuple{&smm_, &emu::LoadPeImageFile, kSmmImage}}) {
    host_result::Result<emu::LoadedImage> loaded = load(dir + name, region_);
    if (!loaded) {
      return loaded.TakeFailure();
    }
    *image = std::move(*loaded);
  }
  // Marked only once the loader has put the image in place.
  if (options_.PeiFromFlash) {
    cpu32_->MarkFlash(pei_.Base, pei_.Size);
  }

  pei_services_ = std::make_unique<emu::PeiServices32>(world.pei, *cpu32_);
  // The two invokers below capture this plain pointer, which does not keep the CPU alive; Detach
  // must replace them before it destroys the CPU.
  emu::GuestCpu *cpu64 = cpu64_.get();
  world.dxe.notify_invoker = [cpu64](EFI_EVENT_NOTIFY notify, EFI_EVENT event, VOID *context) {
    cpu64->Call(reinterpret_cast<uint64_t>(notify), {Address(event), Address(context)});
  };
  world.smm.dispatch_invoker = [cpu64](EFI_SMM_HANDLER_ENTRY_POINT2 callback, EFI_HANDLE handle,
                                       const VOID *context, VOID *comm_buffer,
                                       UINTN *comm_buffer_size) -> EFI_STATUS {
    return cpu64->Call(
        reinterpret_cast<uint64_t>(callback),
        {Address(handle), Address(context), Address(comm_buffer), Address(comm_buffer_size)});
  };
  return {};
}

void ImageBackend::Detach() {
  if (world_ == nullptr) {
    return;
  }
  // The order matters: the PEI services refer to the 32-bit CPU and the invokers to the 64-bit
  // one, so both go before the CPUs.
  pei_services_.reset();
  world_->dxe.notify_invoker = previous_notify_invoker_;
  world_->smm.dispatch_invoker = previous_dispatch_invoker_;
  cpu32_.reset();
  cpu64_.reset();
  for (const emu::LoadedImage *image : {&pei_, &dxe_, &smm_}) {
    // A released image keeps its Base, so the flag is what prevents a second free. A Base of 0
    // means the image was never loaded.
    const bool released = (image == &dxe_ && dxe_released_) || (image == &smm_ && smm_released_);
    if (image->Base != 0 && !released) {
      region_.Arena().Free(reinterpret_cast<void *>(image->Base));
    }
  }
  pei_ = dxe_ = smm_ = emu::LoadedImage{};
  dxe_released_ = smm_released_ = false;
  world_ = nullptr;
}

// Gives 0 without CPUs, so the count has to be read before Detach.
uint64_t ImageBackend::Instructions() const {
  return (cpu32_ ? cpu32_->Instructions() : 0) + (cpu64_ ? cpu64_->Instructions() : 0);
}

EFI_STATUS ImageBackend::RunPeiEntry() {
  // Called for its check alone: it throws before the null CPU pointer would be used.
  TheWorld();
  // FileHandle is not used by the module; the PEI core passes its own.
  uint64_t eax = cpu32_->Call(pei_.Entry, {0, pei_services_->PeiServicesPointer()});
  // Only the low 32 bits hold the status of 32-bit code.
  return emu::WidenStatus(static_cast<uint32_t>(eax));
}

EFI_STATUS ImageBackend::RunDxeEntry() {
  World &w = TheWorld();
  // The 64-bit return value is already a full-width EFI_STATUS and needs no widening.
  return cpu64_->Call(dxe_.Entry, {Address(w.dxe.ImageHandle()), Address(w.dxe.SystemTable())});
}

EFI_STATUS ImageBackend::RunSmmEntry() {
  World &w = TheWorld();
  return cpu64_->Call(smm_.Entry, {Address(w.dxe.ImageHandle()), Address(w.dxe.SystemTable())});
}

// Still answers after a release, since name, base and size are kept until Detach.
ImageExtent ImageBackend::DriverImage(Driver driver) const {
  const emu::LoadedImage &image = driver == Driver::kDxe ? dxe_ : smm_;
  return {image.Name, {{image.Base, image.Size, "image"}}};
}

void ImageBackend::ReleaseDriverImage(Driver driver) {
  emu::LoadedImage &image = driver == Driver::kDxe ? dxe_ : smm_;
  bool &released = driver == Driver::kDxe ? dxe_released_ : smm_released_;
  if (image.Base == 0 || released) {
    return;
  }
  // The fill must come before the free, because afterwards the arena may hand the block to someone
  // else.
  std::memset(reinterpret_cast<void *>(image.Base), kPoison, image.Size);
  region_.Arena().Free(reinterpret_cast<void *>(image.Base));
  released = true;
}

HookResult ImageBackend::CallPeiHook(unsigned entry, ResultKind kind,
                                     std::span<const uint64_t> args) {
  World &w = TheWorld();
  // Checked before the lookup, so a bad index throws even when the PPI is not installed.
  if (entry >= kHookEntries) {
    throw std::out_of_range("BOARD_PEI_HOOK_PPI has ten entries");
  }
  UINT64 ppi = 0;
  // The first PPI with this GUID wins if several are installed.
  for (const FakePei::InstalledPpi &p : w.pei.Ppis()) {
    if (EfiGuidEqual(p.guid, gBoardPeiHookPpiGuid)) {
      ppi = p.ppi;
      break;
    }
  }
  if (ppi == 0) {
    return {};
  }
  // Pointers in the 32-bit table take 4 bytes, so entry 3 is read at ppi + 12. A null entry
  // returns a default HookResult, as a missing PPI does, and no guest code runs.
  uint64_t function = cpu32_->Read32(ppi + 4 * entry);
  if (function == 0) {
    return {};
  }
  return Result(cpu32_->Call(function, args), kind, true);
}

HookResult ImageBackend::CallDxeHook(unsigned entry, ResultKind kind,
                                     std::span<const uint64_t> args) {
  World &w = TheWorld();
  if (entry >= kHookEntries) {
    throw std::out_of_range("BOARD_HOOK_PROTOCOL has ten entries");
  }
  uint64_t table = Address(w.dxe.FindProtocol(gBoardHookProtocolGuid));
  if (table == 0) {
    return {};
  }
  // Entries are 8 bytes wide here, so entry 4 is read at table + 32.
  uint64_t function = cpu64_->Read64(table + 8 * entry);
  if (function == 0) {
    return {};
  }
  return Result(cpu64_->Call(function, args), kind, false);
}

} // namespace boot
