#include "host_backend.h"

#include <stdexcept>

#include "board_dxe.h"
#include "board_pei.h"
#include "board_smm.h"
#include "boot_world.h"
#include "host_module_images.h"
#include "pch_library.h"

namespace boot {

namespace {

// Any entry of an interface table, called with the firmware calling convention: the callee
// reads the arguments it declares.
using AnyEfiapiFunction = uint64_t(EFIAPI *)(uint64_t, uint64_t, uint64_t, uint64_t);

#if defined(__clang__)
__attribute__((no_sanitize("function"))) // the entry's own type is not AnyEfiapiFunction
#endif
HookResult
CallEntry(uint64_t function, ResultKind kind, std::span<const uint64_t> args) {
  uint64_t a[4] = {};
  for (std::size_t i = 0; i < args.size() && i < 4; ++i) {
    a[i] = args[i];
  }
  HookResult r;
  r.Present = true;
  r.Raw = reinterpret_cast<AnyEfiapiFunction>(function)(a[0], a[1], a[2], a[3]);
  r.Value = kind == ResultKind::kBoolean ? (r.Raw & 0xFF) : r.Raw;
  return r;
}

} // namespace

World &HostBackend::TheWorld() {
  if (world_ == nullptr) {
    throw std::logic_error("host backend used without a world attached");
  }
  return *world_;
}

host_result::Status HostBackend::Attach(World &world) {
  world_ = &world;
  BoardDxeResetState();
  BoardSmmResetState();
  PchLibraryResetState();
  return {};
}

EFI_STATUS HostBackend::RunPeiEntry() {
  World &w = TheWorld();
  // Each image links its own copy of the PCH library; this program has one, whose caches are
  // reset whenever a module starts, as a freshly loaded image holds them.
  PchLibraryResetState();
  return BoardPeiEntryPoint(nullptr, w.pei.PeiServices());
}

EFI_STATUS HostBackend::RunDxeEntry() {
  World &w = TheWorld();
  BoardDxeResetState();
  return BoardDxeEntryPoint(w.dxe.ImageHandle(), w.dxe.SystemTable());
}

EFI_STATUS HostBackend::RunSmmEntry() {
  World &w = TheWorld();
  BoardSmmResetState();
  return BoardSmmEntryPoint(w.dxe.ImageHandle(), w.dxe.SystemTable());
}

ImageExtent HostBackend::DriverImage(Driver driver) const {
  return driver == Driver::kDxe ? HostDxeImage() : HostSmmImage();
}

HookResult HostBackend::CallPeiHook(unsigned entry, ResultKind kind,
                                    std::span<const uint64_t> args) {
  World &w = TheWorld();
  for (const FakePei::InstalledPpi &p : w.pei.Ppis()) {
    if (EfiGuidEqual(p.guid, gBoardPeiHookPpiGuid)) {
      const auto *table = reinterpret_cast<const uint64_t *>(p.ppi);
      return table[entry] == 0 ? HookResult{} : CallEntry(table[entry], kind, args);
    }
  }
  return {};
}

HookResult HostBackend::CallDxeHook(unsigned entry, ResultKind kind,
                                    std::span<const uint64_t> args) {
  World &w = TheWorld();
  const auto *table = static_cast<const uint64_t *>(w.dxe.FindProtocol(gBoardHookProtocolGuid));
  if (table == nullptr || table[entry] == 0) {
    return {};
  }
  return CallEntry(table[entry], kind, args);
}

} // namespace boot
