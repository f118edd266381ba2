#include "host_backend.h"

#include <stdexcept>

#include "board_dxe.h"
#include "board_pei.h"
#include "board_smm.h"
#include "boot_world.h"
#include "host_module_images.h"
#include "pch_library.h"

// The SMM driver's copy of its boot-services pointer, renamed in this program (see
// CMakeLists.txt).
extern "C" EFI_BOOT_SERVICES *mSmmBootServices;

namespace scenarios {

namespace {

// Module-wide values as a freshly loaded image has them. Each image links its own copy of the
// PCH library; the host program has one, so its caches are reset whenever a module starts.
void ResetPchLibrary() {
  mPchSeriesCache = PchSeriesUnknown;
  mPchKnownCache = PchNotKnown;
}
void ResetDxeModule() {
  mBootServices = nullptr;
  mRuntimeServices = nullptr;
  mBoardInfoProtocol = nullptr;
  BoardType = 0;
  BoardRevision = 0;
  ResetPchLibrary();
}
void ResetSmmModule() {
  mSmmBootServices = nullptr;
  mSmmBase2 = nullptr;
  mSmst = nullptr;
}

// Any entry of an interface table, called with the firmware calling convention: the callee
// reads the arguments it declares.
using AnyEfiapiFunction = uint64_t(EFIAPI *)(uint64_t, uint64_t, uint64_t, uint64_t);

#if defined(__clang__)
__attribute__((no_sanitize("function"))) // the entry's own type is not AnyEfiapiFunction
#endif
boot::HookResult
CallEntry(uint64_t function, boot::ResultKind kind, std::span<const uint64_t> args) {
  uint64_t a[4] = {};
  for (std::size_t i = 0; i < args.size() && i < 4; ++i) {
    a[i] = args[i];
  }
  boot::HookResult r;
  r.Present = true;
  r.Raw = reinterpret_cast<AnyEfiapiFunction>(function)(a[0], a[1], a[2], a[3]);
  r.Value = kind == boot::ResultKind::kBoolean ? (r.Raw & 0xFF) : r.Raw;
  return r;
}

} // namespace

boot::World &HostBackend::TheWorld() {
  if (world_ == nullptr) {
    throw std::logic_error("host backend used without a world attached");
  }
  return *world_;
}

void HostBackend::Attach(boot::World &world) {
  world_ = &world;
  ResetDxeModule();
  ResetSmmModule();
  ResetPchLibrary();
}

EFI_STATUS HostBackend::RunPeiEntry() {
  boot::World &w = TheWorld();
  ResetPchLibrary();
  return BoardPeiEntryPoint(nullptr, w.pei.PeiServices());
}

EFI_STATUS HostBackend::RunDxeEntry() {
  boot::World &w = TheWorld();
  ResetDxeModule();
  return BoardDxeEntryPoint(w.dxe.ImageHandle(), w.dxe.SystemTable());
}

EFI_STATUS HostBackend::RunSmmEntry() {
  boot::World &w = TheWorld();
  ResetSmmModule();
  return BoardSmmEntryPoint(w.dxe.ImageHandle(), w.dxe.SystemTable());
}

ImageExtent HostBackend::DriverImage(boot::Driver driver) const {
  return driver == boot::Driver::kDxe ? boot::HostDxeImage() : boot::HostSmmImage();
}

boot::HookResult HostBackend::CallPeiHook(unsigned entry, boot::ResultKind kind,
                                          std::span<const uint64_t> args) {
  boot::World &w = TheWorld();
  for (const FakePei::InstalledPpi &p : w.pei.Ppis()) {
    if (EfiGuidEqual(p.guid, gBoardPeiHookPpiGuid)) {
      const auto *table = reinterpret_cast<const uint64_t *>(p.ppi);
      return table[entry] == 0 ? boot::HookResult{} : CallEntry(table[entry], kind, args);
    }
  }
  return {};
}

boot::HookResult HostBackend::CallDxeHook(unsigned entry, boot::ResultKind kind,
                                          std::span<const uint64_t> args) {
  boot::World &w = TheWorld();
  const auto *table = static_cast<const uint64_t *>(w.dxe.FindProtocol(gBoardHookProtocolGuid));
  if (table == nullptr || table[entry] == 0) {
    return {};
  }
  return CallEntry(table[entry], kind, args);
}

} // namespace scenarios
