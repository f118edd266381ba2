/*
 * Turns a BoardConfig into a virtual board and a fake firmware that module code can be started on.
 * Setup runs in a fixed order: the board's state, a cleared access log, the variables and
 * services, and last the injected faults. The PEI and DXE fakes share one variable store, and the
 * board information, SMBIOS and SMM fakes build on the DXE fake. Buffers handed out later stay
 * owned by the world and go back to the arena with it.
 */
#include "boot_world.h"

#include <cstring>

namespace boot {

// Members are built in the order the class declares them, not the order written here: the variable
// store comes before the two fakes that take it, and dxe before the three that take dxe.
World::World(const BoardConfig &config, GuestArena &arena)
    : config_(config), arena_(arena), pei(variables, arena), dxe(variables, arena), board_info(dxe),
      smbios(dxe), smm(dxe) {
  // ---- board
  board.SetLpcDeviceId(config.LpcDeviceId);
  board.SetP2sbHidden(config.P2sbHidden);
  board.SetMailboxBusyBeforeMessage(config.MailboxBusyBeforeMessage);
  board.SetMailboxBusyAfterStart(config.MailboxBusyAfterStart);
  board.SetMailboxCompletionStatus(config.MailboxCompletionStatus);
  board.SetStraps(config.BoardType, config.BoardRevision);
  for (const PadSetup &p : config.Pads) {
    // An empty optional leaves the pad as the board made it, while a present value of 0 is still
    // written.
    if (p.Dw0) {
      board.SetPadDw0(p.Pad, *p.Dw0);
    }
    if (p.Dw1) {
      board.SetPadDw1(p.Pad, *p.Dw1);
    }
    if (p.InputHigh) {
      board.SetPadInput(p.Pad, *p.InputHigh);
    }
    board.SetPadOwnership(p.Pad, p.Ownership);
    board.SetPadCfgLocked(p.Pad, p.CfgLocked);
    board.SetPadTxLocked(p.Pad, p.TxLocked);
  }
  board.SetLanPresent(config.LanPresent);
  if (config.LanPresent) {
    board.SetLanBar0(config.LanBar0);
    board.SetLanBar1(config.LanBar1);
    board.SetLanMac(config.LanMac, config.LanMacHighJunk);
  }
  for (const RootPortSetup &r : config.RootPorts) {
    board.AddRootPort(r.Bus, r.Device, r.Function, r.SecondaryBus, r.SubordinateBus, r.Endpoint);
  }
  if (config.Hardware == Machine::kQemuQ35) {
    // The lambda holds its own shared_ptr copy, so the machine lives as long as the decoder that
    // calls it.
    board.SetMachineDecoder(
        [machine = q35](HW_ACCESS_KIND kind, uint8_t width, uint64_t address, uint32_t value) {
          return machine->Access(kind, width, address, value);
        });
  }
  // Drops whatever setup logged, so the first step's log starts empty.
  board.ClearLog();

  // ---- firmware
  for (const VariableSetup &v : config.Variables) {
    variables.Put(v.Name, v.Guid, v.Attributes, v.Data);
  }
  if (!config.VariablePpiInstalled) {
    pei.RemoveVariablePpi();
  }
  for (const auto &[id, locator] : config.DeviceLocators) {
    board_info.SetDeviceLocator(id, locator);
  }
  if (config.BoardInfoInstalled) {
    board_info.Install();
  }
  for (const SmbiosSetup &s : config.Smbios) {
    smbios.AddStructure(s.Type, s.Handle, s.Fields, s.Strings);
  }
  smbios.set_first_instance(config.SmbiosFirstInstance);
  if (config.SmbiosEditInstalled) {
    smbios.Install();
  }
  if (config.SmmBase2Installed) {
    smm.InstallBase2();
  }
  smm.set_in_smm(config.InSmm);
  smm.set_sx_dispatch_present(config.SxDispatchPresent);
  smm.set_power_button_dispatch_present(config.PowerButtonDispatchPresent);
  // Armed after the installs above, so that setup itself cannot run into a fault meant for module
  // code.
  for (const FaultSetup &f : config.Faults) {
    if (f.Target == FaultTarget::kPei) {
      pei.InjectFault(f.Service, f.Status, f.When);
    } else {
      dxe.InjectFault(f.Service, f.Status, f.When);
    }
  }
}

World::~World() {
  for (void *b : buffers_) {
    arena_.Free(b);
  }
}

UINT8 *World::Buffer(std::size_t size, UINT8 fill) {
  // The block is remembered for the destructor, so callers must not free it.
  void *block = arena_.Alloc(size, 16);
  std::memset(block, fill, size);
  buffers_.push_back(block);
  return static_cast<UINT8 *>(block);
}

} // namespace boot
