#include "boot_scenarios.h"

#include <ostream>

#include "board_interfaces.h"

namespace scenarios {

namespace {

using boot::BoardConfig;
using boot::BootSession;
using boot::FaultTarget;

constexpr uint32_t kPolicyPad = 0x01010000; // driven from Setup byte 978, with a reset

// DW0 bit 0 is a pad's output state.
BoardConfig WithPolicyPad(BoardConfig b, bool high, uint8_t request, uint8_t option) {
  boot::PadSetup pad;
  pad.Pad = kPolicyPad;
  pad.Dw0 = high ? 1u : 0u;
  b.Pads.push_back(pad);
  b.SetSetupByte(SetupResetPadLevelOption, request);
  b.SetSetupByte(SetupControlPadOption, option);
  return b;
}

BoardConfig Edit(BoardConfig b, const std::function<void(BoardConfig &)> &edit) {
  edit(b);
  return b;
}

void PeiBoot(BootSession &s) {
  s.PeiEntry();
  s.PeiTrigger();
}

void DxeBoot(BootSession &s) {
  s.DxeEntry();
}

void DxeEntryAndHook(BootSession &s) {
  s.DxeEntry();
  s.DxeHookProtocol();
}

// The structure of `type` that ReadStructure finds as `instance` (numbered from 1) gets
// `handle`.
BoardConfig WithSmbiosHandle(BoardConfig b, UINT8 type, unsigned instance, UINT16 handle) {
  unsigned seen = 0;
  for (boot::SmbiosSetup &s : b.Smbios) {
    if (s.Type == type && ++seen == instance) {
      s.Handle = handle;
    }
  }
  return b;
}

void ReadyToBootTwice(BootSession &s) {
  s.DxeEntry();
  s.ReadyToBoot();
  s.ReadyToBoot();
}

void SmmBoot(BootSession &s) {
  s.SmmEntry();
  s.SmmEvents();
}

std::vector<Scenario> Build() {
  std::vector<Scenario> all;
  auto add = [&all](std::string name, BoardConfig board, std::function<void(BootSession &)> steps,
                    std::vector<std::string> mustShow, bool runsPei = false,
                    std::vector<std::string> mustNotShow = {}) {
    all.push_back({std::move(name), std::move(board), std::move(steps), std::move(mustShow),
                   runsPei, std::move(mustNotShow)});
  };
  const BoardConfig standard = boot::DefaultBoard();

  // ---- PEI: entry, then the trigger PPI runs the early GPIO policy
  add("PeiPadAtRequestedLevel", WithPolicyPad(standard, false, 0, 2), PeiBoot,
      {"platform resets requested: 0", "PEI GetVariable(Setup"}, true);
  add("PeiPadLowRequestHigh", WithPolicyPad(standard, false, 1, 2), PeiBoot,
      {"platform resets requested: 1", "IO W8 0x0CF9 = 0x0E"}, true);
  add("PeiPadHighRequestLow", WithPolicyPad(standard, true, 0, 0), PeiBoot,
      {"platform resets requested: 1", "IO W8 0x0CF9 = 0x0E"}, true);
  add("PeiNoRequest", WithPolicyPad(standard, true, 7, 1), PeiBoot,
      {"platform resets requested: 0"}, true);
  // A configuration-locked pad: the rewrite of its record asks for the lock again, through
  // a sideband message, with a mailbox that is busy for a few polls and a hidden bridge.
  add("PeiLockedPadThroughHiddenBridge",
      Edit(WithPolicyPad(standard, false, 0, 2),
           [](BoardConfig &b) {
             b.Pads.back().CfgLocked = true;
             b.P2sbHidden = true;
             b.MailboxBusyBeforeMessage = 3;
             b.MailboxBusyAfterStart = 2;
           }),
      PeiBoot, {"sideband message to port 0xAF offset 0x0098", "MMIO W8 0xE00F90E1 = 0x00"}, true);
  // An output-locked pad drops the level write while the access succeeds: the read-back shows
  // the old level, so no reset (the next boot would find the same level and reset again).
  add("PeiOutputLockedPadNoReset",
      Edit(WithPolicyPad(standard, false, 1, 2),
           [](BoardConfig &b) { b.Pads.back().TxLocked = true; }),
      PeiBoot, {"platform resets requested: 0", "MMIO W32 0xFDAF04C0 = 0x00000201"}, true);
  add("PeiSetupMissing",
      Edit(standard,
           [](BoardConfig &b) {
             std::erase_if(b.Variables, [](auto &v) { return v.Name == u"Setup"; });
           }),
      PeiBoot, {"GetVariable(Setup"}, true);
  add("PeiWithoutVariablePpi",
      Edit(standard, [](BoardConfig &b) { b.VariablePpiInstalled = false; }), PeiBoot,
      {"LocatePpi("}, true);
  add("PeiLpSeriesPch", Edit(standard, [](BoardConfig &b) { b.LpcDeviceId = 0x9D48; }), PeiBoot,
      {"MMIO R16 0xE00F8002 -> 0x9D48"}, true);
  // The trigger PPI is already there when the module registers for it: the PEI core runs the
  // policy from inside NotifyPpi, a call into the module while the module's own call waits.
  add(
      "PeiTriggerInstalledBeforeEntry", standard,
      [](BootSession &s) {
        s.PeiTrigger();
        s.PeiEntry();
      },
      {"no notification ran", "PEI -> PpiNotify(9CA93627", "PEI GetVariable(Setup"}, true);
  add(
      "PeiHookPpi", standard,
      [](BootSession &s) {
        s.PeiEntry();
        s.PeiHookPpi();
      },
      {"entry 0: FALSE", "entry 3: EFI_SUCCESS, bytes 94 08 01 01 ee ee ee ee, flag 01 ee",
       "entry 4: FALSE", "entry 9: null"},
      true);
  add("PeiInstallPpiFails",
      Edit(standard,
           [](BoardConfig &b) {
             b.AddFault(FaultTarget::kPei, "InstallPpi", EFI_INVALID_PARAMETER);
           }),
      // A PEIM whose entry fails is kept: its notification still runs on the trigger.
      PeiBoot,
      {"status EFI_INVALID_PARAMETER",
       "entry failed: the PEI core keeps the PEIM where it runs, nothing unloaded",
       "notification for 9CA93627-B65B-4324-A202-C0B461764543 returned EFI_SUCCESS"},
      true);
  add("PeiInstallPpiWarns",
      Edit(standard,
           [](BoardConfig &b) {
             b.AddFault(FaultTarget::kPei, "InstallPpi", EFI_WARN_BUFFER_TOO_SMALL,
                        {1, false, true});
           }),
      PeiBoot, {"status EFI_SUCCESS"}, true);
  add("PeiNotifyPpiFails",
      Edit(
          standard,
          [](BoardConfig &b) { b.AddFault(FaultTarget::kPei, "NotifyPpi", EFI_OUT_OF_RESOURCES); }),
      PeiBoot, {"no notification ran"}, true);
  add("PeiAllocatePoolFails",
      Edit(standard,
           [](BoardConfig &b) {
             b.AddFault(FaultTarget::kPei, "AllocatePool", EFI_OUT_OF_RESOURCES);
           }),
      PeiBoot, {"status EFI_OUT_OF_RESOURCES"}, true);

  // ---- DXE entry: identification, strings, stored-defaults patching
  add("DxeStandardBoard", standard, DxeBoot,
      {"\"ZORVAK-Q\"", "\"1.01\"", "SetVariable(StdDefaults"});
  add("DxeStandardRevision2", Edit(standard, [](BoardConfig &b) { b.BoardRevision = 2; }), DxeBoot,
      {"\"1.02\""});
  add("DxePanelBoard", boot::PanelBoard(3), DxeBoot,
      {"field 7, size 24, \"ZORVAK-LVDS\"", "\"1.03\"", "SetVariable(PNP0501_1_NV"});
  add("DxeWithoutStdDefaults",
      Edit(boot::PanelBoard(),
           [](BoardConfig &b) {
             std::erase_if(b.Variables, [](auto &v) { return v.Name == u"StdDefaults"; });
           }),
      DxeBoot, {"GetVariable(StdDefaults"});
  add("DxeCreateEventFails",
      Edit(standard,
           [](BoardConfig &b) {
             b.AddFault(FaultTarget::kDxe, "CreateEventEx", EFI_OUT_OF_RESOURCES);
           }),
      DxeBoot, {"status EFI_OUT_OF_RESOURCES", "\"ZORVAK-Q\""});
  add("DxeInstallProtocolFails",
      Edit(standard,
           [](BoardConfig &b) {
             b.AddFault(FaultTarget::kDxe, "InstallProtocolInterface", EFI_OUT_OF_RESOURCES);
           }),
      [](BootSession &s) {
        s.DxeEntry();
        s.DxeHookProtocol();
      },
      {"status EFI_SUCCESS", "BOARD_HOOK_PROTOCOL not installed"});
  // The hook protocol is withdrawn before an entry that fails returns; when the withdrawal is
  // refused (a consumer holds the interface open) the entry succeeds, so that the image and the
  // table it installed stay, and the hook still answers.
  add("DxeCreateEventFailsHookWithdrawn",
      Edit(standard,
           [](BoardConfig &b) {
             b.AddFault(FaultTarget::kDxe, "CreateEventEx", EFI_OUT_OF_RESOURCES);
           }),
      DxeEntryAndHook,
      {"status EFI_OUT_OF_RESOURCES", "BOARD_HOOK_PROTOCOL not installed",
       "UninstallProtocolInterface(", "entry failed: the firmware unloads the image",
       "  nothing points into the unloaded image"});
  add("DxeCreateEventFailsWithdrawalRefused",
      Edit(standard,
           [](BoardConfig &b) {
             b.AddFault(FaultTarget::kDxe, "CreateEventEx", EFI_OUT_OF_RESOURCES);
             b.AddFault(FaultTarget::kDxe, "UninstallProtocolInterface", EFI_ACCESS_DENIED);
           }),
      DxeEntryAndHook,
      {"status EFI_SUCCESS", "UninstallProtocolInterface(",
       "first buffer  ee ee ee ee 02 b0 a4 10 20 30 ee ee"},
      false, {"BOARD_HOOK_PROTOCOL not installed"});
  add("DxeLpSeriesPch", Edit(standard, [](BoardConfig &b) { b.LpcDeviceId = 0x9D48; }), DxeBoot,
      {"\"1.00\""});

  // ---- ready to boot, signalled twice: runs once
  add("ReadyToBootStandardTwice", standard, ReadyToBootTwice,
      {"notifications run: 1", "notifications run: 0", "MMIO W32 0xFDCA4C00 = 0xFD85AD01",
       "IO W32 0x0CF8 = 0x8000E518"});
  add("ReadyToBootPanelTwice", boot::PanelBoard(), ReadyToBootTwice,
      {"read type 8 instance 9", "notifications run: 0"});
  add("ReadyToBootControlPadLow",
      Edit(standard, [](BoardConfig &b) { b.SetSetupByte(SetupControlPadOption, 0); }),
      ReadyToBootTwice, {"notifications run: 1"});
  add("ReadyToBootWithoutSmbiosEdit",
      Edit(standard, [](BoardConfig &b) { b.SmbiosEditInstalled = false; }), ReadyToBootTwice,
      {"CloseEvent("});
  // Type 41 copies whose formatted area ends before the bus number: released unedited, no
  // bus number read.
  add("ReadyToBootShortOnboardDevice",
      Edit(standard,
           [](BoardConfig &b) {
             for (boot::SmbiosSetup &s : b.Smbios) {
               if (s.Type == 41) {
                 s.Fields.resize(5);
               }
             }
           }),
      ReadyToBootTwice, {"notifications run: 1", "FreePool("});

  // ---- hook protocol: fixed answers and the two MAC addresses
  add("HookProtocol", standard,
      [](BootSession &s) {
        s.DxeEntry();
        s.DxeHookProtocol();
      },
      {"entry 0: FALSE", "entry 1: EFI_SUCCESS", "entry 3: null",
       "first buffer  ee ee ee ee 02 b0 a4 10 20 30 ee ee",
       "second buffer 01 11 22 33 44 55 66 ee ee"});
  add("HookProtocolControllersAbsent",
      Edit(standard,
           [](BoardConfig &b) {
             b.DeviceLocators = {{1, 0}, {33, 0}};
           }),
      [](BootSession &s) {
        s.DxeEntry();
        s.DxeHookProtocol();
      },
      {"second buffer 01 ee ee ee ee ee ee ee ee"});
  // The registers sit at the BAR without its flag bits; an I/O BAR gives no address; the
  // capability walk behind a root port with nothing behind it ends at the all-ones header.
  add("HookProtocolPrefetchable64BitBar",
      Edit(standard, [](BoardConfig &b) { b.LanBar0 = 0xF7D0000C; }),
      [](BootSession &s) {
        s.DxeEntry();
        s.DxeHookProtocol();
      },
      {"first buffer  ee ee ee ee 02 b0 a4 10 20 30 ee ee", "MMIO R32 0xF7D00040"});
  add("HookProtocolIoBarAndEmptyRootPort",
      Edit(standard,
           [](BoardConfig &b) {
             b.LanBar0 = 0x0000E001;
             b.DeviceLocators[33] = 0x00E4; // 0:28.4: no root port there
           }),
      [](BootSession &s) {
        s.DxeEntry();
        s.DxeHookProtocol();
      },
      {"first buffer  ee ee ee ee ee ee ee ee ee ee ee ee",
       "second buffer 01 ee ee ee ee ee ee ee ee", "MMIO R32 0xEFF00100 -> 0xFFFFFFFF"});

  // A 64-bit BAR (bits 2..1 = 10b) has its upper half in BAR1, read right after BAR0; the
  // registers of a controller above 4 GiB are read there. Of a 32-bit BAR, BAR1 is not read.
  add("HookProtocol64BitBarBar1Zero",
      Edit(standard, [](BoardConfig &b) { b.LanBar0 = 0xF7D00004; }), DxeEntryAndHook,
      {"MMIO R32 0xE00FE010 -> 0xF7D00004\n  MMIO R32 0xE00FE014 -> 0x00000000\n"
       "  MMIO R32 0xF7D00040",
       "first buffer  ee ee ee ee 02 b0 a4 10 20 30 ee ee"});
  add("HookProtocol64BitBarAbove4GiB",
      Edit(standard,
           [](BoardConfig &b) {
             b.LanBar0 = 0xF7D0000C;
             b.LanBar1 = 1;
           }),
      DxeEntryAndHook,
      {"MMIO R32 0xE00FE014 -> 0x00000001\n  MMIO R32 0x1F7D00040 -> 0x10A4B002\n"
       "  MMIO R32 0x1F7D00044",
       "first buffer  ee ee ee ee 02 b0 a4 10 20 30 ee ee"},
      false, {"MMIO R32 0xF7D00040"});
  add("HookProtocol32BitBarBesideBar1", Edit(standard, [](BoardConfig &b) { b.LanBar1 = 1; }),
      DxeEntryAndHook,
      {"MMIO R32 0xE00FE010 -> 0xF7D00000\n  MMIO R32 0xF7D00040",
       "first buffer  ee ee ee ee 02 b0 a4 10 20 30 ee ee"},
      false, {"0xE00FE014"});
  // A controller that does not decode memory answers all ones: nothing is reported. Only
  // the upper half all ones is still an address.
  add("HookProtocolMacAllOnes",
      Edit(standard,
           [](BoardConfig &b) {
             b.LanMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
             b.LanMacHighJunk = 0xFFFF;
           }),
      DxeEntryAndHook,
      {"MMIO R32 0xF7D00044 -> 0xFFFFFFFF", "first buffer  ee ee ee ee ee ee ee ee ee ee ee ee"});
  add("HookProtocolMacHighHalfAllOnes",
      Edit(standard,
           [](BoardConfig &b) {
             b.LanMac = {0x02, 0xB0, 0xA4, 0x10, 0xFF, 0xFF};
             b.LanMacHighJunk = 0xFFFF;
           }),
      DxeEntryAndHook, {"first buffer  ee ee ee ee 02 b0 a4 10 ff ff ee ee"});

  // ---- SMBIOS neighbour handles beyond 0xFFFF do not exist: nothing wraps round to the BIOS
  // information (handle 0) or the system information (handle 1)
  add("ReadyToBootMemoryDeviceAt0xFFFE", WithSmbiosHandle(standard, 17, 2, 0xFFFE),
      ReadyToBootTwice, {"delete 0xFFFE, EFI_SUCCESS"}, false, {"delete 0x0000", "delete 0x0001"});
  add("ReadyToBootMemoryDeviceAt0xFFFF", WithSmbiosHandle(standard, 17, 2, 0xFFFF),
      ReadyToBootTwice, {"delete 0xFFFF, EFI_SUCCESS"}, false, {"delete 0x0000", "delete 0x0001"});
  add("ReadyToBootPortConnectorAt0xFFFE", WithSmbiosHandle(boot::PanelBoard(), 8, 9, 0xFFFE),
      ReadyToBootTwice, {"delete 0xFFFE, EFI_SUCCESS", "delete 0xFFFF, EFI_NOT_FOUND"}, false,
      {"delete 0x0000"});

  // ---- SMM entry and the four events
  add("SmmBoot", standard, SmmBoot,
      {"S3 entry: [EFI_SUCCESS]", "S5 entry: [EFI_SUCCESS]", "power button: [EFI_SUCCESS]"});
  add("SmmS5RegistrationFails",
      Edit(standard,
           [](BoardConfig &b) {
             b.AddFault(FaultTarget::kDxe, "SxDispatch2.Register", EFI_OUT_OF_RESOURCES, {3});
           }),
      SmmBoot, {"status EFI_SUCCESS", "S3 entry: [EFI_SUCCESS]", "power button: []"}, false,
      {"entry failed"});
  add("SmmOutsideSmram", Edit(standard, [](BoardConfig &b) { b.InSmm = false; }), SmmBoot,
      {"S3 entry: []"});
  add("SmmWithoutBase2", Edit(standard, [](BoardConfig &b) { b.SmmBase2Installed = false; }),
      SmmBoot,
      {"status EFI_NOT_FOUND", "entry failed: the firmware unloads the image",
       "  nothing points into the unloaded image", "S3 entry: []"});

  // ---- whole boots
  add(
      "FullBootStandard", standard, [](BootSession &s) { s.FullBoot(); },
      {"\"ZORVAK-Q\"", "notifications run: 1", "power button: [EFI_SUCCESS]"}, true);
  add(
      "FullBootPanel", boot::PanelBoard(2), [](BootSession &s) { s.FullBoot(); },
      {"\"ZORVAK-LVDS\"", "delete 0x080A"}, true);
  return all;
}

} // namespace

const std::vector<Scenario> &AllScenarios() {
  static const std::vector<Scenario> all = Build();
  return all;
}

boot::BootRecord RunScenario(const Scenario &scenario, boot::Backend &backend) {
  BootSession session(backend, scenario.Board);
  scenario.Steps(session);
  return session.Finish();
}

void PrintTo(const Scenario &scenario, std::ostream *os) {
  *os << scenario.Name;
}

} // namespace scenarios
