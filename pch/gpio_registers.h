// Addressing of GPIO registers in the PCH private register space, shared by the library's
// pad operations.
#pragma once

#include "hw_access.h"
#include "pch_library.h"

// A register of a group's community: 0xFD000000 | port << 16 | offset, where port is the low
// byte of the group's sideband port and the offset is cut to 16 bits. One function rather
// than an inline one: every register access of the library goes through it.
inline constexpr UINT32 PchPrivateRegisterBase = 0xFD000000;

PCHAPI UINTN GpioRegisterAddress(const GPIO_GROUP_DESCRIPTOR *Group, UINT32 Offset);

inline UINT32 PadGroupIndex(PAD_ID Pad) {
  return (Pad >> 16) & 0xFF;
}
inline UINT32 PadGroupId(PAD_ID Pad) {
  return (Pad >> 16) & 0xFFFF;
}
inline UINT32 PadNumber(PAD_ID Pad) {
  return Pad & 0xFFFF;
}

// The pad's row of a group table of Count rows, or null when the group index or the pad
// number is out of range. Reads only the table, no hardware.
PCHAPI const GPIO_GROUP_DESCRIPTOR *GpioPadGroup(const GPIO_GROUP_DESCRIPTOR *Table, UINTN Count,
                                                 PAD_ID Pad);

// DW0 of pad n sits at FirstPadReg + 8 * n, DW1 four bytes above it.
PCHAPI inline UINTN GpioPadDw0Address(const GPIO_GROUP_DESCRIPTOR *Group, UINT32 PadNumber) {
  return GpioRegisterAddress(Group, Group->FirstPadReg + 8 * PadNumber);
}
PCHAPI inline UINTN GpioPadDw1Address(const GPIO_GROUP_DESCRIPTOR *Group, UINT32 PadNumber) {
  return GpioRegisterAddress(Group, Group->FirstPadReg + 8 * PadNumber + 4);
}

inline constexpr UINT32 GpioDw0OutputState = 1u << 0;
