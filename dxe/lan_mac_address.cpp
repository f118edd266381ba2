// MAC addresses of the two on-board network controllers, read from the hardware at the place
// the board-information provider names for each.
#include "board_dxe.h"
#include "hw_access.h"
#include "pci_config.h"

// Device identifiers of the provider for the first and the second on-board controller.
static constexpr UINTN FirstLanDevice = 1;
static constexpr UINTN SecondLanDevice = 33;

static constexpr LAN_DEVICE_LOCATOR NoLanDevice = 0;
static constexpr LAN_DEVICE_LOCATOR IntegratedLan = 0xFFFF;

// Integrated LAN controller, 0:31.6: BAR0 at configuration offset 0x10, and BAR1 at 0x14,
// the upper half of the address when BAR0 is a 64-bit memory BAR; the MAC address in the
// registers at +0x40 (bytes 0..3) and +0x44 (bytes 4..5).
static constexpr UINTN IntegratedLanBar0 = PciConfigAddress(0, 31, 6, 0x10);
static constexpr UINTN IntegratedLanBar1 = IntegratedLanBar0 + 4;
static constexpr UINT32 LanMacLowRegister = 0x40;
static constexpr UINT32 LanMacHighRegister = 0x44;
// BAR flag bits: bit 0 set is an I/O BAR; bits 1..3 of a memory BAR are its type (bits 2..1:
// 00b 32-bit, 10b 64-bit) and prefetchable bit, never part of the address.
static constexpr UINT32 BarIoSpace = 0x1;
static constexpr UINT32 BarFlagBits = 0xF;
static constexpr UINT32 BarTypeBits = 0x6;
static constexpr UINT32 BarType64 = 0x4;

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
  UINT32 Bar0 = MmioRead32(IntegratedLanBar0);
  // An I/O BAR holds no memory address; all ones (no controller answers) has bit 0 set too.
  if ((Bar0 & BarIoSpace) != 0) {
    return;
  }
  // The registers are at the address without the flag bits. A 32-bit BAR's sums stay in 32
  // bits; a 64-bit BAR takes its upper half from BAR1 and its sums in 64 bits.
  UINTN Base = Bar0 & ~BarFlagBits;
  UINTN AddressMask = 0xFFFFFFFF;
  if ((Bar0 & BarTypeBits) == BarType64) {
    Base |= (UINTN)MmioRead32(IntegratedLanBar1) << 32;
    AddressMask = ~(UINTN)0;
  }
  // No address bits: the BAR was never assigned.
  if (Base == 0) {
    return;
  }
  UINT32 Low = MmioRead32((Base + LanMacLowRegister) & AddressMask);
  UINT32 High = MmioRead32((Base + LanMacHighRegister) & AddressMask);
  // A controller that does not decode memory answers all ones: no address to report.
  if (Low == 0xFFFFFFFF && (UINT16)High == 0xFFFF) {
    return;
  }
  // Mac[0..3] = the low register's bytes 0..3, Mac[4..5] = the high register's bytes 0..1: on
  // this little-endian processor, one store of each register's bytes (the caller's memory
  // need not be aligned).
  __builtin_memcpy(Mac, &Low, 4);
  __builtin_memcpy(Mac + 4, &High, 2);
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
