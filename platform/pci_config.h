// Addresses of PCI configuration registers, in the two ways the modules reach them.
//
// Memory-mapped (PCI Express) configuration space: the firmware maps every function's 4 KiB at
// 0xE0000000 + bus << 20 | device << 15 | function << 12, and a register is read with an MMIO
// access of its width at that address plus its offset.
//
// Legacy configuration mechanism: the 32-bit value written to port 0xCF8 selects a dword
// (enable bit 31, bus 16..23, device 11..15, function 8..10, dword offset 2..7); the data port
// 0xCFC + (offset & 3) then carries the register's bytes.
#pragma once

#include "uefi_base.h"

inline constexpr UINTN PciExpressBase = 0xE0000000;

constexpr UINTN PciConfigAddress(UINTN Bus, UINTN Device, UINTN Function, UINTN Offset = 0) {
  return PciExpressBase + (Bus << 20) + (Device << 15) + (Function << 12) + Offset;
}

inline constexpr UINT16 PciLegacyAddressPort = 0xCF8;
inline constexpr UINT16 PciLegacyDataPort = 0xCFC;

constexpr UINT32 PciLegacyConfigAddress(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset) {
  return 0x80000000u | Bus << 16 | Device << 11 | Function << 8 | (Offset & 0xFC);
}
// The data port through which the register's first byte travels.
constexpr UINT16 PciLegacyDataPortOf(UINT32 Offset) {
  return (UINT16)(PciLegacyDataPort + (Offset & 3));
}
