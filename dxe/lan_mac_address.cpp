// MAC addresses of the two on-board network controllers, read from the hardware at the place
// the board-information provider names for each.
#include "board_dxe.h"
#include "hw_access.h"

// Device identifiers of the provider for the first and the second on-board controller.
static constexpr UINTN FirstLanDevice = 1;
static constexpr UINTN SecondLanDevice = 33;

static constexpr LAN_DEVICE_LOCATOR NoLanDevice = 0;
static constexpr LAN_DEVICE_LOCATOR IntegratedLan = 0xFFFF;

// Memory-mapped PCI configuration space: bus << 20 | device << 15 | function << 12.
static constexpr UINTN PciExpressBase = 0xE0000000;
static constexpr UINTN PciConfigAddress(UINTN Bus, UINTN Device, UINTN Function) {
  return PciExpressBase + (Bus << 20) + (Device << 15) + (Function << 12);
}

// Integrated LAN controller, 0:31.6: BAR0 at configuration offset 0x10; the MAC address in
// the registers at +0x40 (bytes 0..3) and +0x44 (bytes 4..5).
static constexpr UINTN IntegratedLanBar0 = PciConfigAddress(0, 31, 6) + 0x10;
static constexpr UINT32 LanMacLowRegister = 0x40;
static constexpr UINT32 LanMacHighRegister = 0x44;
// BAR flag bits: bit 0 set is an I/O BAR; bits 1..3 of a memory BAR are its type and
// prefetchable bit, never part of the address.
static constexpr UINT32 BarIoSpace = 0x1;
static constexpr UINT32 BarFlagBits = 0xF;

// Root port: secondary bus number at configuration offset 0x19.
static constexpr UINTN BridgeSecondaryBusOffset = 0x19;
// PCI Express extended capabilities: the list starts at 0x100 and stays inside the function's
// 4 KiB; a header holds the id in bits 0..15 and the next offset in bits 20..31, whose two low
// bits are reserved.
static constexpr UINT32 ExtendedCapabilityStart = 0x100;
static constexpr UINT32 ConfigSpaceSize = 0x1000;
static constexpr UINT32 NextOffsetReservedBits = 0x3;
static constexpr UINT32 DeviceSerialNumberCapability = 3;
static constexpr UINT32 MaxCapabilityHeaders = 10;
// The serial number follows the header; the MAC is serial bytes 7, 6, 5, 2, 1, 0 (bytes 3 and
// 4 are the filler an EUI-48 gets in an EUI-64).
static constexpr UINT32 SerialNumberOffset = 4;
static constexpr UINT32 SerialNumberCapabilitySize = 12;

static void ReadIntegratedLanMac(UINT8 *Mac) {
  UINT32 Base = MmioRead32(IntegratedLanBar0);
  // An I/O BAR holds no memory address; all ones (no controller answers) has bit 0 set too.
  // No address bits: the BAR was never assigned.
  if ((Base & BarIoSpace) != 0 || (Base & ~BarFlagBits) == 0) {
    return;
  }
  // The registers are at the address without the flag bits; sums stay in 32 bits.
  Base &= ~BarFlagBits;
  UINT32 Low = MmioRead32((UINT32)(Base + LanMacLowRegister));
  UINT32 High = MmioRead32((UINT32)(Base + LanMacHighRegister));
  Mac[0] = (UINT8)Low;
  Mac[1] = (UINT8)(Low >> 8);
  Mac[2] = (UINT8)(Low >> 16);
  Mac[3] = (UINT8)(Low >> 24);
  Mac[4] = (UINT8)High;
  Mac[5] = (UINT8)(High >> 8);
}

static void ReadSerialNumberMac(LAN_DEVICE_LOCATOR RootPort, UINT8 *Mac) {
  UINTN Port = PciConfigAddress(RootPort >> 8, (RootPort >> 3) & 0x1F, RootPort & 0x7);
  UINT8 SecondaryBus = MmioRead8(Port + BridgeSecondaryBusOffset);
  UINTN Endpoint = PciConfigAddress(SecondaryBus, 0, 0);

  UINT32 Offset = ExtendedCapabilityStart;
  for (UINT32 Header = 0; Header < MaxCapabilityHeaders; ++Header) {
    UINT32 Capability = MmioRead32(Endpoint + Offset);
    // All ones: nothing answers. Zero: an empty list.
    if (Capability == 0xFFFFFFFF || Capability == 0) {
      return;
    }
    if ((Capability & 0xFFFF) == DeviceSerialNumberCapability) {
      // The header and the serial number must lie inside the function's configuration space.
      if (Offset + SerialNumberCapabilitySize > ConfigSpaceSize) {
        return;
      }
      UINTN Serial = Endpoint + Offset + SerialNumberOffset;
      Mac[5] = MmioRead8(Serial + 0);
      Mac[4] = MmioRead8(Serial + 1);
      Mac[3] = MmioRead8(Serial + 2);
      Mac[2] = MmioRead8(Serial + 5);
      Mac[1] = MmioRead8(Serial + 6);
      Mac[0] = MmioRead8(Serial + 7);
      return;
    }
    // Offset 0 ends the list; anything else below 0x100 is not an extended capability.
    Offset = (Capability >> 20) & ~NextOffsetReservedBits;
    if (Offset < ExtendedCapabilityStart) {
      return;
    }
  }
}

VOID ReadLanMacAddress(LAN_DEVICE_LOCATOR Locator, UINT8 *Mac) {
  if (Locator == NoLanDevice) {
    return;
  }
  if (Locator == IntegratedLan) {
    ReadIntegratedLanMac(Mac);
  } else {
    ReadSerialNumberMac(Locator, Mac);
  }
}

// Without the board-information provider neither controller can be placed: both MAC lookups
// are skipped, and only the second buffer's first byte is set.
EFI_STATUS EFIAPI GetOnboardLanMacAddresses(UINT8 *FirstBuffer, UINT8 *SecondBuffer) {
  BOARD_INFO_PROTOCOL *Info = GetBoardInfoProtocol();
  if (Info != nullptr) {
    ReadLanMacAddress((LAN_DEVICE_LOCATOR)Info->GetDeviceLocator(FirstLanDevice), FirstBuffer + 4);
  }
  SecondBuffer[0] = 1;
  Info = GetBoardInfoProtocol();
  if (Info != nullptr) {
    ReadLanMacAddress((LAN_DEVICE_LOCATOR)Info->GetDeviceLocator(SecondLanDevice),
                      SecondBuffer + 1);
  }
  return EFI_SUCCESS;
}
