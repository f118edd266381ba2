// Turns what a boot left behind (the world's logs and end state, the boot record, and a
// snapshot of the board taken before the first step) into a BootReport.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "boot_report.h"
#include "boot_session.h"
#include "fake_smbios_edit.h"
#include "variable_store.h"

namespace board_sim {

// What the board and the firmware held before the boot, for the "before" of every change.
struct BoardSnapshot {
  uint8_t Chipset = 1;               // chipset id of the pads of the detected series
  std::map<uint32_t, PadState> Pads; // every pad of that series
  std::map<uint64_t, uint32_t> Usb2; // the USB2 port registers' block
  std::vector<StoredVariable> Variables;
  std::vector<SmbiosStructure> Smbios;
};

// Takes the snapshot; call it after the session is set up and before its first step.
BoardSnapshot TakeSnapshot(boot::World &world, const PchReport &pch);

// A step's span of the board's access log: [Begin, End).
struct StepSpan {
  std::string Step;
  std::size_t Begin = 0;
  std::size_t End = 0;
};

// Everything but the PCH, the policy runs and the stop reason, which the driver knows.
void CollectReport(boot::BootSession &session, const BoardSnapshot &before,
                   const std::vector<StepSpan> &steps, BootReport &report);

// The entries' statuses as the boot returned them (kStepNotRun when a step did not run).
struct EntryStatuses {
  EFI_STATUS Pei = 0, Dxe = 0, Smm = 0;
};
// What became of each image after its entry (report.Images), and where each SMI callback lies
// (report.Smi[].Where, report.SmiNotRegistered); after CollectReport.
void CollectImages(boot::BootSession &session, const EntryStatuses &entries, BootReport &report);

} // namespace board_sim
