// One boot of the three modules on a described board, on one backend, step by step, with a
// record of everything that can be compared across backends.
//
//   boot::ImageBackend images({.ImageDir = dir});
//   boot::BootSession boot(images, boot::DefaultBoard());
//   boot.FullBoot();
//   std::cout << boot.Finish().Text();
//
// Each step adds three sections to the record: "<step>: hardware" (the virtual board's access
// log during the step), "<step>: firmware calls" (the fake firmware's call logs, calls into
// module code marked "->") and "<step>: results" (statuses, hook answers, buffers). Finish()
// adds the end state under "end: ...".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "board_config.h"
#include "boot_backend.h"
#include "boot_record.h"
#include "boot_world.h"
#include "image_unload.h"

namespace boot {

class BootSession {
public:
  // Builds the world from `config` in the backend's memory and attaches the backend; the
  // backend must outlive the session.
  BootSession(Backend &backend, const BoardConfig &config);
  ~BootSession();
  BootSession(const BootSession &) = delete;
  BootSession &operator=(const BootSession &) = delete;

  World &world() { return *world_; }
  Backend &backend() { return backend_; }
  const BootRecord &record() const { return record_; }

  // Called with the step's name before (true) and after (false) each step, e.g. to count
  // instructions per phase.
  using StepObserver = std::function<void(const std::string &step, bool begins)>;
  void SetStepObserver(StepObserver observer) { observer_ = std::move(observer); }

  // ---- boot steps (a repeated step gets " #2", " #3" ... in its name)
  // The PEI core dispatches board_pei.
  EFI_STATUS PeiEntry();
  // Another module installs BOARD_PEI_TRIGGER_PPI: the PEI core runs the notifications
  // registered for it (the early GPIO policy).
  void PeiTrigger();
  // Another PEI module calls the entries of BOARD_PEI_HOOK_PPI that have a function.
  void PeiHookPpi();
  // The DXE dispatcher starts board_dxe.
  EFI_STATUS DxeEntry();
  // Another module calls the entries of BOARD_HOOK_PROTOCOL that have a function (the MAC
  // entry with two buffers).
  void DxeHookProtocol();
  // The boot manager signals the ready-to-boot event group; returns the notifications run.
  unsigned ReadyToBoot();
  // The firmware dispatches board_smm into SMRAM.
  EFI_STATUS SmmEntry();
  // The dispatchers raise S3, S4 and S5 entry and the power button.
  void SmmEvents();

  // A complete boot: PEI entry, trigger PPI, hook PPI, DXE entry, hook protocol, ready to
  // boot, SMM entry, SMM events.
  void FullBoot();

  // A step that cannot go on (a guest fault, a call the emulator refuses) is recorded as
  // "stopped: <why>" in its results; every later step is recorded as not run and returns
  // kStepNotRun. Empty while nothing stopped.
  const std::string &StopReason() const { return stop_reason_; }
  static constexpr EFI_STATUS kStepNotRun = EFIERR(21); // EFI_ABORTED

  // The MAC entry (4) of BOARD_HOOK_PROTOCOL as the first hook-protocol step found it: null,
  // or called with two buffers filled with kBufferFill, shown here as they were after the call
  // (12 and 9 bytes: two more than the entry may write).
  struct MacHookCall {
    bool null_entry = false;
    EFI_STATUS status = 0;
    std::vector<UINT8> first, second;
  };
  const std::optional<MacHookCall> &MacHook() const { return mac_hook_; }
  static constexpr UINT8 kBufferFill = 0xEE;

  // A driver whose entry returned an error, unloaded by the firmware as a PI core does: the
  // fake firmware is searched for pointers into the image (each also reported as a failure,
  // sim/image_unload.h), then the backend releases the image. The step's results say so, with
  // each leftover by name (without its offset, which differs between backends). A PEIM whose
  // entry fails is not unloaded: the PEI core keeps it where it runs.
  struct Unload {
    std::string step;
    ImageExtent image;
    EFI_STATUS status = 0;
    std::vector<sim::Leftover> leftovers;
  };
  const std::vector<Unload> &Unloads() const { return unloads_; }

  // Adds the end state to the record (once) and returns the record.
  const BootRecord &Finish();

  // The step names FullBoot uses.
  static constexpr const char *kPeiEntry = "PEI entry";
  static constexpr const char *kPeiPolicy = "PEI policy";
  static constexpr const char *kPeiHookPpi = "PEI hook PPI";
  static constexpr const char *kDxeEntry = "DXE entry";
  static constexpr const char *kHookProtocol = "hook protocol";
  static constexpr const char *kReadyToBoot = "ready to boot";
  static constexpr const char *kSmmEntry = "SMM entry";
  static constexpr const char *kSmmEvents = "SMM events";

private:
  class Step;
  // Runs a step's body unless an earlier step stopped; records why it stops.
  template <class Body> void Guard(Step &step, Body &&body);
  std::string CallLine(const FakeCall &call, bool pei) const;
  std::string PeiSizeText(uint64_t size) const;
  uint64_t HookTableEntry(uint64_t table, unsigned entry, unsigned width) const;
  void UnloadIfFailed(Step &step, Driver driver, EFI_STATUS status);

  Backend &backend_;
  std::unique_ptr<World> world_;
  BootRecord record_;
  StepObserver observer_;
  std::map<std::string, unsigned> step_counts_;
  bool finished_ = false;
  std::string stop_reason_;
  std::optional<MacHookCall> mac_hook_;
  std::vector<Unload> unloads_;
};

} // namespace boot
