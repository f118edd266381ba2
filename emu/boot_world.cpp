/*
 * Builds a simulated board and its firmware services from one BoardSpec. The constructor sets
 * hardware state first, then variables, protocols and SMBIOS structures, and arms faults last. The
 * PEI and DXE sides are built over the same variables and arena.
 */
#include "boot_world.h"

#include <cstring>

namespace boot {

World::World(const BoardSpec &spec, GuestArena &arena)
    : spec_(spec), arena_(arena), pei(variables, arena), dxe(variables, arena), board_info(dxe),
      smbios(dxe), smm(dxe) {
  // ---- board
  board.SetLpcDeviceId(spec.LpcDeviceId);
  board.SetP2sbHidden(spec.P2sbHidden);
  board.SetMailboxBusyBeforeMessage(spec.MailboxBusyBeforeMessage);
  board.SetMailboxBusyAfterStart(spec.MailboxBusyAfterStart);
  board.SetMailboxCompletionStatus(spec.MailboxCompletionStatus);
  board.SetStraps(spec.BoardType, spec.BoardRevision);
  for (const PadSetup &p : spec.Pads) {
    // Tests for presence, not value: a given Dw0 of 0 is still written, an absent one leaves the
    // pad alone.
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
  board.SetLanPresent(spec.LanPresent);
  if (spec.LanPresent) {
    board.SetLanBar0(spec.LanBar0);
    board.SetLanMac(spec.LanMac, spec.LanMacHighJunk);
  }
  for (const RootPortSetup &r : spec.RootPorts) {
    board.AddRootPort(r.Bus, r.Device, r.Function, r.SecondaryBus, r.SubordinateBus, r.Endpoint);
  }
  // Drops whatever the board setup above logged, so new board setup belongs before this line.
  board.ClearLog();

  // ---- firmware
  for (const VariableSetup &v : spec.Variables) {
    variables.Put(v.Name, v.Guid, v.Attributes, v.Data);
  }
  // The PPI is there by default and taken away on request, unlike the protocols below.
  if (!spec.VariablePpiInstalled) {
    pei.RemoveVariablePpi();
  }
  for (const auto &[id, locator] : spec.DeviceLocators) {
    board_info.SetDeviceLocator(id, locator);
  }
  if (spec.BoardInfoInstalled) {
    board_info.Install();
  }
  for (const SmbiosSetup &s : spec.Smbios) {
    smbios.AddStructure(s.Type, s.Handle, s.Fields, s.Strings);
  }
  smbios.set_first_instance(spec.SmbiosFirstInstance);
  if (spec.SmbiosEditInstalled) {
    smbios.Install();
  }
  if (spec.SmmBase2Installed) {
    smm.InstallBase2();
  }
  smm.set_in_smm(spec.InSmm);
  smm.set_sx_dispatch_present(spec.SxDispatchPresent);
  smm.set_power_button_dispatch_present(spec.PowerButtonDispatchPresent);
  // Armed after every install above, so that setup itself cannot run into an injected fault.
  for (const FaultSetup &f : spec.Faults) {
    if (f.Target == FaultTarget::kPei) {
      pei.InjectFault(f.Service, f.Status, f.Spec);
    } else {
      dxe.InjectFault(f.Service, f.Status, f.Spec);
    }
  }
}

World::~World() {
  for (void *b : buffers_) {
    arena_.Free(b);
  }
}

// The block stays owned by this World: the destructor frees it, so callers must neither free it
// nor use it afterwards.
UINT8 *World::Buffer(std::size_t size, UINT8 fill) {
  void *block = arena_.Alloc(size, 16);
  std::memset(block, fill, size);
  buffers_.push_back(block);
  return static_cast<UINT8 *>(block);
}

} // namespace boot
