// How module code runs in a boot: the interface between the boot steps (boot_session.h) and
// the two ways of running the modules, the shipped images in the emulator (image_backend.h)
// and the modules' own sources compiled for the host (host_backend.h).
//
// A backend provides the memory the fake firmware builds its structures in, loads the three
// modules fresh for a world, connects the fakes' calls into module code (event and PPI
// notifications, SMI dispatch) to the modules, and runs the entry points and the installed
// interfaces' functions. Statuses are handed back as 64-bit EFI_STATUS values whatever the
// module's width, so that results of both backends compare directly; the raw register is
// there too for checks of the binary interface.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "guest_arena.h"
#include "host_result.h"
#include "image_extent.h"
#include "uefi_base.h"

namespace boot {

class World;

// The two drivers a PI core unloads when their entry fails.
enum class Driver { kDxe, kSmm };

// What a hook entry returns.
enum class ResultKind {
  kBoolean, // BOOLEAN: only the low 8 bits of the result register are defined
  kStatus,  // EFI_STATUS of the module's width
};

struct HookResult {
  bool Present = false; // the entry is not null (only then was it called)
  uint64_t Raw = 0;     // the result register as the function left it (EAX zero-extended)
  uint64_t Value = 0;   // BOOLEAN: the low 8 bits; status: EFI_STATUS at 64 bits
};

class Backend {
public:
  virtual ~Backend() = default;
  virtual std::string Name() const = 0;

  // Memory for everything the fake firmware builds for this backend's modules.
  virtual GuestArena &Arena() = 0;
  // Loads the modules with fresh module state and routes the world's calls into module code
  // to them; a module that cannot be loaded is the failure, and no step runs. Detach undoes
  // the routing before the world goes away.
  virtual host_result::Status Attach(World &world) = 0;
  virtual void Detach() = 0;

  // Width of the PEI module's pointers as it runs here (the host build runs it at 64 bits).
  virtual unsigned PeiPointerBytes() const = 0;
  // True when the PEI module runs in place from flash, where its own stores are dropped.
  virtual bool PeiRunsFromFlash() const = 0;

  // Entry points, with the arguments their dispatcher passes.
  virtual EFI_STATUS RunPeiEntry() = 0;
  virtual EFI_STATUS RunDxeEntry() = 0;
  virtual EFI_STATUS RunSmmEntry() = 0;

  // Where the driver's image lies (valid between Attach and Detach), and its release by the
  // firmware after a failed entry: the image backend fills the image with a poison pattern
  // and returns its pages to the region; the host build cannot release its own code, and the
  // fake firmware's record of the unloaded image (sim/image_unload.h) stands for it.
  virtual ImageExtent DriverImage(Driver driver) const = 0;
  virtual void ReleaseDriverImage(Driver driver) = 0;

  // Calls entry `entry` of the installed BOARD_PEI_HOOK_PPI or BOARD_HOOK_PROTOCOL, found
  // through the fake firmware's database; not present when the interface is not installed or
  // the entry is null.
  virtual HookResult CallPeiHook(unsigned entry, ResultKind kind,
                                 std::span<const uint64_t> args) = 0;
  virtual HookResult CallDxeHook(unsigned entry, ResultKind kind,
                                 std::span<const uint64_t> args) = 0;
};

} // namespace boot
