// What one simulated boot of the shipped images did, in the terms a firmware engineer asks
// about: which PCH and board variant were seen, which pads, variables, USB2 registers and
// SMBIOS structures changed, what the hook protocol reported, which resets and SMI
// registrations were asked for, and what every step returned. Filled by boot_run.cpp, printed
// by report_text.cpp and report_json.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace board_sim {

struct PchReport {
  uint16_t DeviceId = 0;
  std::string Series; // "H", "LP" or "unknown", as the PCH access library identifies it
};

struct HandedString {
  uint64_t Field = 0;
  uint64_t Size = 0; // as passed
  std::string Text;
  std::string Status;
};

struct IdentityReport {
  unsigned StrapType = 0; // as the board wires the strap pads
  unsigned StrapRevision = 0;
  std::vector<HandedString> Strings; // SetBoardString calls, in order
};

// One pad's registers and the group-wide bits that belong to it.
struct PadState {
  uint32_t Dw0 = 0;
  uint32_t Dw1 = 0;
  uint8_t Ownership = 0; // 0 host, 1..3 other agents
  bool HostSoftwareOwned = false;
  bool GpeEnabled = false;
  bool CfgLocked = false;
  bool TxLocked = false;
  bool operator==(const PadState &) const = default;
};

struct PadReport {
  uint32_t Pad = 0;
  std::string Role; // what the board uses the pad for, empty when it is not one of the board's
  unsigned Reads = 0;
  unsigned Writes = 0; // accesses to DW0 and DW1
  PadState Before;
  PadState After;
};

struct ByteChange {
  uint64_t Offset = 0;
  uint8_t Old = 0;
  uint8_t New = 0;
  std::string Where; // StdDefaults: "Setup record, data byte 3574"
};

struct VariableWrite {
  std::string Name;
  uint32_t Attributes = 0;
  uint64_t Size = 0;
  std::optional<uint64_t> OldSize; // none: the variable did not exist
  std::string Status;
  bool Injected = false;           // the status came from a fault made on the command line
  std::vector<ByteChange> Changes; // over the bytes both versions have
};

struct RegisterWrite {
  uint64_t Address = 0;
  unsigned Port = 0; // USB2 port the register belongs to
  uint32_t Old = 0;
  uint32_t New = 0;
  std::optional<uint32_t> ReadBack; // the read of the same register that followed
};

struct FieldChange {
  unsigned Offset = 0;
  std::string Name;
  uint8_t Old = 0;
  uint8_t New = 0;
};

struct SmbiosOperation {
  enum Kind { kRead, kDelete, kWrite } Op = kRead;
  unsigned Type = 0;     // read: type asked for; delete, write: type of the structure
  unsigned Instance = 0; // read
  uint16_t Handle = 0;   // read: handle found
  bool Known = false;    // the handle was in the table before the boot
  std::string Label;     // first string of the structure, when it has one
  std::string Status;
  std::vector<FieldChange> Changes; // write
};

struct MacReport {
  uint64_t DeviceId = 0;
  uint16_t Locator = 0;                      // what BOARD_INFO_PROTOCOL answered
  std::string Where;                         // the place the locator names
  std::optional<std::array<uint8_t, 6>> Mac; // none: the caller's bytes stayed untouched
};

struct HookReport {
  bool Called = false; // position 4 of BOARD_HOOK_PROTOCOL was there and was called
  std::string Status;
  std::optional<uint8_t> SecondBufferFlag; // byte 0 of the second buffer
  std::vector<MacReport> Controllers;
};

struct PolicyRun {
  std::string Step;
  std::vector<std::string> Notifications; // statuses the notification(s) returned
  unsigned ResetsRequested = 0;
};

struct ResetReport {
  std::vector<PolicyRun> Runs;
  uint8_t LastResetControl = 0; // last byte written to the reset control port
  bool StillResetting = false;  // the last allowed run asked for a reset again
};

struct SmiRegistration {
  std::string Event;    // "S3 entry", ..., "power button"
  std::string Callback; // "#1": callbacks numbered by first appearance
  bool Active = true;
  std::vector<std::string> Results; // what the callback returned when the event was raised
  // Where the callback lies: "image+0x106C of board_smm.efi (resident)", "... (unloaded)", or
  // "outside the images".
  std::string Where;
};

// Each image after its entry: a DXE or SMM driver whose entry fails is unloaded by the
// firmware (its memory filled with a poison pattern and released) and nothing may point into
// it afterwards; a PEIM stays where it runs whatever its entry returns.
struct ImageReport {
  std::string Image;       // "board_smm.efi"
  std::string EntryStatus; // empty: the entry did not run
  std::string State;       // "resident", "runs in place from flash", "unloaded by the firmware"
  bool Unloaded = false;
  std::vector<std::string> Leftovers; // what still points into the unloaded image, by name
};

struct StepLines {
  std::string Step;
  std::vector<std::string> Lines;
};

// A function and the source line in it (the file relative to the repository root).
struct SourcePlace {
  std::string Function;
  std::string File;
  unsigned Line = 0;
};

struct TraceAccess {
  std::string Kind; // "MMIO R", "MMIO W", "IO R", "IO W"
  unsigned Width = 0;
  uint64_t Address = 0;
  uint32_t Value = 0;
  std::string Text;         // the access log's own line
  std::size_t LogIndex = 0; // the access's entry in the board's log
  // Where the shipped image made it (from its symbol file): the function and line, and the
  // caller with the line of the call. No caller when the function was called by the firmware.
  std::optional<SourcePlace> Source;
  std::optional<SourcePlace> Caller;
};

struct StepTrace {
  std::string Step;
  std::vector<TraceAccess> Accesses;
};

struct VariableReadReport {
  std::string Name;
  uint64_t SizeAsked = 0;    // the buffer size passed
  uint64_t SizeReturned = 0; // the size the call left in *DataSize
  std::string Status;
};

struct BootReport {
  std::string ImageDir;
  std::vector<std::string> Inputs;        // which inputs were used, one line each
  std::vector<std::string> InputWarnings; // what did not parse, naming the input and the place
  std::vector<VariableReadReport> VariablesRead; // GetVariable calls of both phases, in order
  PchReport Pch;
  IdentityReport Identity;
  std::vector<PadReport> Pads;
  std::vector<VariableWrite> Variables;
  std::vector<RegisterWrite> Usb2;
  std::vector<SmbiosOperation> Smbios;
  HookReport Hook;
  ResetReport Resets;
  std::vector<SmiRegistration> Smi;
  std::vector<std::string> SmiNotRegistered; // of S3, S4, S5 entry and the power button
  std::vector<ImageReport> Images;
  std::vector<StepLines> Statuses; // each step's results, as the boot record has them
  std::vector<StepTrace> Trace;    // every hardware access, by step
  // Why some or all of the trace's accesses have no source place (no symbol file, one of
  // another build, no symbolizer); empty when every image has its symbol file.
  std::string TraceSourcesMissing;
  std::string StopReason; // empty when every step ran
};

} // namespace board_sim
