// Description of a board and of the firmware around the modules, from which a boot is set up
// on either backend: the PCH and its pads, the board straps, the network controllers, the
// UEFI variables, the SMBIOS table, which firmware interfaces exist, and injected faults.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board_interfaces.h"
#include "fake_call_tracker.h"
#include "uefi_base.h"
#include "virtual_board.h"

namespace boot {

// The Setup layout and the board's pads are the modules' own (board_interfaces.h).
inline constexpr UINT32 kVariableAttributes = 0x7;    // non-volatile, boot and runtime access
inline constexpr UINT32 kStdDefaultsAttributes = 0x3; // non-volatile, boot access

struct PadSetup {
  uint32_t Pad = 0;
  std::optional<uint32_t> Dw0; // written before the wiring below
  std::optional<uint32_t> Dw1;
  std::optional<bool> InputHigh; // the level the board wires to the pad's input
  uint8_t Ownership = 0;         // 0 host, 1..3 other agents
  bool CfgLocked = false;
  bool TxLocked = false;
};

struct RootPortSetup {
  uint8_t Bus = 0, Device = 0, Function = 0;
  uint8_t SecondaryBus = 0, SubordinateBus = 0;
  sim::VirtualBoard::Endpoint Endpoint;
};

struct VariableSetup {
  std::u16string Name;
  EFI_GUID Guid{};
  UINT32 Attributes = kVariableAttributes;
  std::vector<UINT8> Data;
};

struct SmbiosSetup {
  UINT8 Type = 0;
  UINT16 Handle = 0;
  std::vector<UINT8> Fields; // formatted area after the 4-byte header
  std::vector<std::string> Strings;
};

// Which fake firmware a fault goes to: the PEI core, or the DXE side (boot and runtime
// services, BOARD_INFO_PROTOCOL, SMBIOS_EDIT_PROTOCOL and the SMM services share its tracker).
enum class FaultTarget { kPei, kDxe };

struct FaultSetup {
  FaultTarget Target = FaultTarget::kDxe;
  std::string Service; // as the fakes name it: "InstallPpi", "CreateEventEx", ...
  EFI_STATUS Status = 0;
  FaultSpec When;
};

// Whose address decoding the modules' accesses meet: the virtual board's own, or that of
// QEMU's q35 machine in front of it (sim/q35_machine.h).
enum class Machine { kBoard, kQemuQ35 };

struct BoardConfig {
  Machine Hardware = Machine::kBoard;

  // ---- PCH
  uint16_t LpcDeviceId = 0xA145; // H series
  bool P2sbHidden = false;
  // Sideband mailbox: status reads that still show busy. Keep them small: every MMIO access is
  // an emulator callback, and a mailbox that never answers costs half a billion of them.
  uint32_t MailboxBusyBeforeMessage = 0;
  uint32_t MailboxBusyAfterStart = 0;
  uint8_t MailboxCompletionStatus = 0;
  std::vector<PadSetup> Pads; // applied after the straps

  // ---- board straps (sim::kBoardTypeStrapPads, sim::kBoardRevisionStrapPads)
  uint8_t BoardType = 0;
  uint8_t BoardRevision = 0;

  // ---- network controllers
  bool LanPresent = false;
  uint32_t LanBar0 = 0;
  uint32_t LanBar1 = 0; // the upper address half when LanBar0 is a 64-bit BAR (bits 2..1 = 10b)
  std::array<uint8_t, 6> LanMac{};
  uint16_t LanMacHighJunk = 0;
  std::vector<RootPortSetup> RootPorts;
  std::map<UINTN, UINTN> DeviceLocators; // BOARD_INFO_PROTOCOL answers, by device id

  // ---- firmware
  std::vector<VariableSetup> Variables;
  bool VariablePpiInstalled = true;
  bool BoardInfoInstalled = true;
  bool SmbiosEditInstalled = true;
  std::vector<SmbiosSetup> Smbios;
  unsigned SmbiosFirstInstance = 1;
  bool SmmBase2Installed = true;
  bool InSmm = true;
  bool SxDispatchPresent = true;
  bool PowerButtonDispatchPresent = true;
  std::vector<FaultSetup> Faults;

  // ---- editing helpers
  VariableSetup *FindVariable(std::u16string_view name);
  // Sets a byte of the live Setup variable (growing it if needed).
  void SetSetupByte(std::size_t offset, UINT8 value);
  void AddFault(FaultTarget target, std::string service, EFI_STATUS status, FaultSpec when = {});
};

// The board used when nothing else is asked for: an H-series PCH whose mailbox answers at
// once, a standard board (type 0) of revision 1, the integrated LAN controller and a
// controller behind root port 0:28.0 reported by BOARD_INFO_PROTOCOL, Setup, StdDefaults and
// PNP0501_1_NV variables, an SMBIOS table with BIOS and system information at handles 0 and 1
// and the structures the ready-to-boot fix-ups look for, and SMM with both dispatchers. Setup asks
// for pad 0x01010000 low, where it already is, so the early policy needs no reset.
BoardConfig DefaultBoard();
// The same board with the panel variant's straps (board type 1).
BoardConfig PanelBoard(uint8_t revision = 0);
// What the modules find on QEMU's q35 machine: no PCH (the configuration window at 0xE0000000
// and the private register space are unassigned there and read 0), the machine's own functions
// behind the legacy configuration ports, no network controller (and none placed by the
// board-information interface); the rest of the firmware side (variables, SMBIOS table, interfaces)
// as on the built-in board.
BoardConfig QemuQ35Board();

// The board descriptions by name ("built-in", "q35"), in the order --board lists them.
struct NamedBoard {
  const char *Name;
  const char *Description;
  BoardConfig (*Make)();
};
const std::vector<NamedBoard> &NamedBoards();

} // namespace boot
