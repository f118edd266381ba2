#include "board_config.h"

#include "board_interfaces.h"
#include "nvar_image.h"

namespace boot {

VariableSetup *BoardConfig::FindVariable(std::u16string_view name) {
  for (VariableSetup &v : Variables) {
    if (v.Name == name) {
      return &v;
    }
  }
  return nullptr;
}

void BoardConfig::SetSetupByte(std::size_t offset, UINT8 value) {
  VariableSetup *setup = FindVariable(u"Setup");
  if (setup == nullptr) {
    Variables.push_back({u"Setup", gSetupVariableGuid, kVariableAttributes,
                         std::vector<UINT8>(SetupVariableSize, 0)});
    setup = &Variables.back();
  }
  if (setup->Data.size() <= offset) {
    setup->Data.resize(offset + 1, 0);
  }
  setup->Data[offset] = value;
}

void BoardConfig::AddFault(FaultTarget target, std::string service, EFI_STATUS status,
                           FaultSpec when) {
  Faults.push_back({target, std::move(service), status, when});
}

namespace {

// Setup as the firmware's defaults have it: a recognisable pattern, with the option bytes the
// modules read set to meaningful values.
std::vector<UINT8> DefaultSetup() {
  std::vector<UINT8> setup(SetupVariableSize);
  for (std::size_t i = 0; i < setup.size(); ++i) {
    setup[i] = static_cast<UINT8>(i * 7 + 3);
  }
  setup[SetupResetPadLevelOption] = 0;
  setup[SetupControlPadOption] = 2;
  setup[SetupStandardVariantOption] = 0;
  setup[SetupPanelVariantOption] = 0;
  return setup;
}

// A formatted area of the given length after the header, bytes counting up from `first`.
std::vector<UINT8> Fields(std::size_t length, UINT8 first) {
  std::vector<UINT8> fields(length);
  for (std::size_t i = 0; i < length; ++i) {
    fields[i] = static_cast<UINT8>(first + i);
  }
  return fields;
}

} // namespace

BoardConfig DefaultBoard() {
  BoardConfig b;
  b.BoardType = 0;
  b.BoardRevision = 1;

  // Integrated LAN controller (0:31.6) and a controller behind root port 0:28.0 with a Device
  // Serial Number capability as its third extended capability.
  b.LanPresent = true;
  b.LanBar0 = 0xF7D00000;
  b.LanMac = {0x02, 0xB0, 0xA4, 0x10, 0x20, 0x30};
  b.LanMacHighJunk = 0xBEEF;
  RootPortSetup port;
  port.Bus = 0;
  port.Device = 28;
  port.Function = 0;
  port.SecondaryBus = 2;
  port.SubordinateBus = 2;
  port.Endpoint.CapabilityIds = {0x0001, 0x000B, 0x0003};
  port.Endpoint.Serial = {0x66, 0x55, 0x44, 0xFE, 0xFF, 0x33, 0x22, 0x11};
  b.RootPorts.push_back(port);
  // The root port whose subordinate bus number the ready-to-boot fix-ups read (0:28.5).
  RootPortSetup bridge;
  bridge.Bus = 0;
  bridge.Device = 28;
  bridge.Function = 5;
  bridge.SecondaryBus = 3;
  bridge.SubordinateBus = 4;
  b.RootPorts.push_back(bridge);
  b.DeviceLocators = {{1, 0xFFFF}, {33, 0x00E0}};

  std::vector<UINT8> setup = DefaultSetup();
  b.Variables.push_back({u"Setup", gSetupVariableGuid, kVariableAttributes, setup});
  b.Variables.push_back(
      {u"PNP0501_1_NV", gPnp0501VariableGuid, kVariableAttributes, {0x01, 0xF8, 0x02}});
  b.Variables.push_back(
      {u"StdDefaults", gStdDefaultsVariableGuid, kStdDefaultsAttributes,
       NvarImage({NvarRecord("Lang", {'e', 'n', 'g', 0}), NvarRecord("Setup", setup),
                  NvarRecord("PNP0501_1_NV", {0x01, 0xF8, 0x02}), NvarRecord("Timeout", {5, 0})})});

  // SMBIOS: BIOS and system information (types 0 and 1) at the first two handles, then
  // memory devices (type 17), onboard devices (type 41) and port connectors (type 8), enough
  // of each for the instances the fix-ups ask for.
  b.Smbios.push_back({0, 0x0000, Fields(0x14, 0x01), {"Board vendor", "1.0"}});
  b.Smbios.push_back({1, 0x0001, Fields(0x17, 0x01), {"Board vendor", "Board"}});
  for (UINT16 i = 0; i < 4; ++i) {
    b.Smbios.push_back(
        {17, static_cast<UINT16>(0x1100 + i), Fields(0x24, 0x40), {"DIMM " + std::to_string(i)}});
  }
  for (UINT16 i = 0; i < 3; ++i) {
    b.Smbios.push_back({41,
                        static_cast<UINT16>(0x2900 + i),
                        {1, static_cast<UINT8>(0x05 + i), 1, 0, 0, 0xFF, 0xFF},
                        {"Onboard " + std::to_string(i)}});
  }
  for (UINT16 i = 0; i < 12; ++i) {
    b.Smbios.push_back(
        {8, static_cast<UINT16>(0x0800 + i), {1, 0, 2, 0x12, 0x10}, {"J" + std::to_string(i)}});
  }
  return b;
}

BoardConfig QemuQ35Board() {
  BoardConfig b = DefaultBoard();
  b.Hardware = Machine::kQemuQ35;
  // What the modules' own identification reads at the LPC bridge's device id there.
  b.LpcDeviceId = 0x0000;
  // Hidden: the board's own sideband bridge stays out of the way of the machine's decoding.
  b.P2sbHidden = true;
  b.LanPresent = false;
  b.RootPorts.clear();
  b.BoardType = 0;
  b.BoardRevision = 0;
  // Debian's firmware has no board-information interface of its own: the one the modules meet
  // there (a test double) places no network controller.
  b.DeviceLocators = {{1, 0}, {33, 0}};
  return b;
}

const std::vector<NamedBoard> &NamedBoards() {
  static const std::vector<NamedBoard> boards = {
      {"built-in", "the board family's H-series board (the default)", DefaultBoard},
      {"q35", "QEMU's q35 machine: no PCH, the machine's legacy configuration ports", QemuQ35Board},
  };
  return boards;
}

BoardConfig PanelBoard(uint8_t revision) {
  BoardConfig b = DefaultBoard();
  b.BoardType = 1;
  b.BoardRevision = revision;
  return b;
}

} // namespace boot
