// Ready-to-boot fix-ups: USB2 port tuning, a control pad from Setup, SMBIOS corrections.
// Runs once: the notification closes its own event at the end.
#include "board_dxe.h"
#include "hw_access.h"
#include "pci_config.h"

// USB2 per-port registers in the PCH private register space, port id 0xCA: port n's register
// is at offset ((n & 0xFF) | 0x40) << 8.
static constexpr UINT32 Usb2PortRegisterBase = 0xFDCA0000;
static constexpr UINT32 Usb2TuningValue = 0xFD85AD01;

// Port 10 has no row: its register keeps what the firmware programmed.
const USB2_PORT_TUNING Usb2PortTuningTable[Usb2PortTuningRows] = {
    {1, Usb2TuningValue}, {2, Usb2TuningValue},  {3, Usb2TuningValue},  {4, Usb2TuningValue},
    {5, Usb2TuningValue}, {6, Usb2TuningValue},  {7, Usb2TuningValue},  {8, Usb2TuningValue},
    {9, Usb2TuningValue}, {11, Usb2TuningValue}, {12, Usb2TuningValue},
};

// Setup byte SetupControlPadOption: non-zero drives the control pad's output high.
static constexpr PAD_ID ControlPad = BoardReadyToBootPad;
static constexpr UINT32 PadDw0OutputState = 0x1;

// The root port in front of the onboard device, 0:28.5: its subordinate bus number, the byte
// at configuration offset 0x1A of a PCI-to-PCI bridge header.
static constexpr UINT32 RootPortSubordinateBus = 0x1A;
static constexpr UINT32 RootPortBusRegister =
    PciLegacyConfigAddress(0, 28, 5, RootPortSubordinateBus);
static constexpr UINT16 RootPortBusDataPort = PciLegacyDataPortOf(RootPortSubordinateBus);
static_assert(RootPortBusRegister == 0x8000E518 && RootPortBusDataPort == 0xCFE);

// SMBIOS structure fields.
static constexpr UINTN SmbiosLengthOffset = 1;
static constexpr UINTN SmbiosHandleOffset = 2;
static constexpr UINTN OnboardDeviceTypeOffset = 5;
static constexpr UINTN OnboardBusNumberOffset = 9;
static constexpr UINTN OnboardDeviceFunctionOffset = 10;
static constexpr UINT8 OnboardDeviceEnabled = 0x80;
// The formatted area has to reach the device/function byte for the edit to stay inside it.
static constexpr UINT8 OnboardDeviceMinLength = OnboardDeviceFunctionOffset + 1;

static constexpr UINT8 SmbiosTypePortConnector = 8;
static constexpr UINT8 SmbiosTypeMemoryDevice = 17;
static constexpr UINT8 SmbiosTypeOnboardDevice = 41;

static void TuneUsb2Ports(void) {
  for (const USB2_PORT_TUNING &Row : Usb2PortTuningTable) {
    UINTN Register = Usb2PortRegisterBase | (((Row.Port & 0xFF) | 0x40) << 8);
    MmioWrite32(Register, Row.Value);
    // Read back once so the write has reached the port before the next one.
    (void)MmioRead32(Register);
  }
}

static void DriveControlPadFromSetup(void) {
  UINT8 Setup[SetupVariableSize];
  UINTN Size = SetupVariableSize;
  EFI_STATUS Status =
      mRuntimeServices->GetVariable(gSetupVariableName, &gSetupVariableGuid, nullptr, &Size, Setup);
  // A shorter Setup does not hold the option: it counts as unreadable.
  if (EFI_ERROR(Status) || Size <= SetupControlPadOption) {
    return;
  }
  UINT32 Level = Setup[SetupControlPadOption] != 0 ? 1 : 0;
  GpioAccessPadDw0(ControlPad, PadDw0OutputState, TRUE, &Level);
}

static UINT16 SmbiosHandle(const UINT8 *Structure) {
  return (UINT16)(Structure[SmbiosHandleOffset] | Structure[SmbiosHandleOffset + 1] << 8);
}

// Deletes the Instance-th structure of Type and the neighbours above its handle that
// Neighbours names (bit k: the handle k above; bit 0, the structure itself, is always set); a
// missing structure deletes nothing. A neighbour beyond handle 0xFFFF does not exist: the
// handle does not wrap round to the first structures of the table.
static void DeleteStructures(const SMBIOS_EDIT_PROTOCOL *Smbios, UINT8 Type, UINT8 Instance,
                             UINT32 Neighbours) {
  UINT8 *Copy = nullptr;
  UINT16 Token = 0;
  if (EFI_ERROR(Smbios->ReadStructure(Type, Instance, reinterpret_cast<VOID **>(&Copy), &Token))) {
    return;
  }
  for (UINT32 Handle = SmbiosHandle(Copy); Neighbours != 0 && Handle <= 0xFFFF;
       ++Handle, Neighbours >>= 1) {
    if ((Neighbours & 1) != 0) {
      Smbios->DeleteStructure((UINT16)Handle);
    }
  }
  mBootServices->FreePool(Copy);
}

// The onboard device sits behind PCH root port 0:28.5: record the bus the port leads to, as
// the bridge reports it (0xFF included), device 0 function 0, and mark the device enabled. A
// copy whose formatted length stops short of those fields is released unedited.
static void FixOnboardDevice(const SMBIOS_EDIT_PROTOCOL *Smbios) {
  UINT8 *Copy = nullptr;
  UINT16 Token = 0;
  if (EFI_ERROR(Smbios->ReadStructure(SmbiosTypeOnboardDevice, 3, reinterpret_cast<VOID **>(&Copy),
                                      &Token))) {
    return;
  }
  if (Copy[SmbiosLengthOffset] < OnboardDeviceMinLength) {
    mBootServices->FreePool(Copy);
    return;
  }
  UINT16 Handle = SmbiosHandle(Copy);
  // Read through the legacy ports, not the memory-mapped space the rest of the module uses:
  // this is the access the board's firmware has always made here, one 32-bit write to 0xCF8
  // and one byte read from 0xCFE, and integrators compare the board's access sequence against
  // it. At ready to boot both mechanisms reach the same register. Port 0xCF8 is not saved or
  // restored: this notification runs alone at TPL_CALLBACK, and nothing of this module uses the
  // port after it.
  IoWrite32(PciLegacyAddressPort, RootPortBusRegister);
  Copy[OnboardBusNumberOffset] = IoRead8(RootPortBusDataPort);
  Copy[OnboardDeviceFunctionOffset] = 0;
  Copy[OnboardDeviceTypeOffset] |= OnboardDeviceEnabled;
  Smbios->WriteStructure(Handle, Copy, Token);
  mBootServices->FreePool(Copy);
}

static void FixSmbiosTables(void) {
  SMBIOS_EDIT_PROTOCOL *Smbios = nullptr;
  EFI_STATUS Status = mBootServices->LocateProtocol(&gSmbiosEditProtocolGuid, nullptr,
                                                    reinterpret_cast<VOID **>(&Smbios));
  if (EFI_ERROR(Status) || Smbios == nullptr) {
    return;
  }
  // Memory device: the structure and the one two handles above it go (not the one between).
  DeleteStructures(Smbios, SmbiosTypeMemoryDevice, 2, 0x5);

  FixOnboardDevice(Smbios);

  // Port connectors the panel variant does not have.
  if (BoardType == BoardTypePanel) {
    DeleteStructures(Smbios, SmbiosTypePortConnector, 11, 0x1);
    DeleteStructures(Smbios, SmbiosTypePortConnector, 10, 0x1);
    DeleteStructures(Smbios, SmbiosTypePortConnector, 9, 0x7);
  }
}

VOID EFIAPI BoardReadyToBoot(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  TuneUsb2Ports();
  DriveControlPadFromSetup();
  FixSmbiosTables();
  mBootServices->CloseEvent(Event);
}
