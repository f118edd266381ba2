// Simple pad operations: ownership, masked DW0 access and the output state.
#include "gpio_registers.h"

PCHAPI EFI_STATUS GpioReadPadOwnership(PAD_ID Pad, UINT32 *Ownership) {
  UINTN Count;
  const GPIO_GROUP_DESCRIPTOR *Table = GpioGroupTable(&Count);
  const GPIO_GROUP_DESCRIPTOR *Group = GpioPadGroup(Table, Count, Pad);
  if (Group == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Each pad has a 4-bit slot in the ownership words, eight pads a word; the low 2 bits of
  // the slot are the owner (0 = this firmware).
  UINT32 Number = PadNumber(Pad);
  UINT32 Word = MmioRead32(GpioRegisterAddress(Group, Group->OwnershipReg + 4 * (Number / 8)));
  *Ownership = (Word >> (4 * (Number % 8))) & 3;
  return EFI_SUCCESS;
}

// The checks shared by the DW0 and output-state accesses, in their order, then one read and
// at most one store of the pad's DW0: a write replaces the masked bits, a read returns them in
// place (not shifted down).
static EFI_STATUS AccessHostOwnedPadDw0(PAD_ID Pad, UINT32 Mask, BOOLEAN Write, UINT32 *Value) {
  if (!GpioIsPadOfThisPch(Pad)) {
    return EFI_UNSUPPORTED;
  }
  UINTN Count;
  const GPIO_GROUP_DESCRIPTOR *Table = GpioGroupTable(&Count);
  const GPIO_GROUP_DESCRIPTOR *Group = GpioPadGroup(Table, Count, Pad);
  if (Group == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Ownership = 0;
  GpioReadPadOwnership(Pad, &Ownership);
  if (Ownership != 0) {
    return EFI_UNSUPPORTED;
  }
  UINTN Dw0Address = GpioPadDw0Address(Group, PadNumber(Pad));
  UINT32 Dw0 = MmioRead32(Dw0Address);
  if (Write) {
    MmioWrite32(Dw0Address, (*Value & Mask) | (Dw0 & ~Mask));
  } else {
    *Value = Dw0 & Mask;
  }
  return EFI_SUCCESS;
}

// A forwarder to the shared body rather than the body itself: were the output-state access
// written as a call of GpioAccessPadDw0, every image calling it would carry this entry too.
// As it is, each image keeps only the entry its module calls (board_dxe this one, board_pei
// GpioAccessTxState) and the body they share.
PCHAPI EFI_STATUS GpioAccessPadDw0(PAD_ID Pad, UINT32 Mask, BOOLEAN Write, UINT32 *Value) {
  return AccessHostOwnedPadDw0(Pad, Mask, Write, Value);
}

// The output state is DW0 bit 0: a write changes only that bit, a read stores 0 or 1.
PCHAPI EFI_STATUS GpioAccessTxState(PAD_ID Pad, BOOLEAN Write, UINT32 *Value) {
  return AccessHostOwnedPadDw0(Pad, GpioDw0OutputState, Write, Value);
}
