// Simple pad operations: ownership, masked DW0 access and the output state.
#include "gpio_registers.h"

EFI_STATUS GpioReadPadOwnership(PAD_ID Pad, UINT32 *Ownership) {
  UINTN Count;
  const GPIO_GROUP_DESCRIPTOR *Table = GpioGroupTable(&Count);
  UINT32 Index = PadGroupIndex(Pad);
  UINT32 Number = PadNumber(Pad);
  if (Index >= Count || Number >= Table[Index].PadTotal) {
    return EFI_INVALID_PARAMETER;
  }
  // Each pad has a 4-bit slot in the ownership words, eight pads a word; the low 2 bits of
  // the slot are the owner (0 = this firmware).
  const GPIO_GROUP_DESCRIPTOR *Group = &Table[Index];
  UINT32 Word = MmioRead32(GpioRegisterAddress(Group, Group->OwnershipReg + 4 * (Number / 8)));
  *Ownership = (Word >> (4 * (Number % 8))) & 3;
  return EFI_SUCCESS;
}

// The checks shared by the DW0 and output-state accesses, in their order. On success the
// pad's DW0 address is returned.
static EFI_STATUS ValidateHostOwnedPad(PAD_ID Pad, UINTN *Dw0Address) {
  if (!GpioIsPadOfThisPch(Pad)) {
    return EFI_UNSUPPORTED;
  }
  UINTN Count;
  const GPIO_GROUP_DESCRIPTOR *Table = GpioGroupTable(&Count);
  UINT32 Index = PadGroupIndex(Pad);
  if (Index >= Count) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Number = PadNumber(Pad);
  if (Number >= Table[Index].PadTotal) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Ownership = 0;
  GpioReadPadOwnership(Pad, &Ownership);
  if (Ownership != 0) {
    return EFI_UNSUPPORTED;
  }
  *Dw0Address = GpioPadDw0Address(&Table[Index], Number);
  return EFI_SUCCESS;
}

EFI_STATUS GpioAccessPadDw0(PAD_ID Pad, UINT32 Mask, BOOLEAN Write, UINT32 *Value) {
  UINTN Dw0Address;
  EFI_STATUS Status = ValidateHostOwnedPad(Pad, &Dw0Address);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Dw0 = MmioRead32(Dw0Address);
  if (Write) {
    MmioWrite32(Dw0Address, (*Value & Mask) | (Dw0 & ~Mask));
  } else {
    *Value = Dw0 & Mask;  // the masked bits stay in place
  }
  return EFI_SUCCESS;
}

EFI_STATUS GpioAccessTxState(PAD_ID Pad, BOOLEAN Write, UINT32 *Value) {
  UINTN Dw0Address;
  EFI_STATUS Status = ValidateHostOwnedPad(Pad, &Dw0Address);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Dw0 = MmioRead32(Dw0Address);
  if (Write) {
    MmioWrite32(Dw0Address, (Dw0 & ~GpioDw0OutputState) | (*Value & GpioDw0OutputState));
  } else {
    *Value = Dw0 & GpioDw0OutputState;
  }
  return EFI_SUCCESS;
}
