// Pad lock registers: read plainly, set only through sideband messages.
#include "gpio_registers.h"

// Turns a group index or a pad id into a lock register, in which one 32-bit word covers 32 pads.
// GpioLockPad fetches the current word, through GpioReadPadCfgLockRegister for configuration
// locks, adds the pad's bit and sends the result.
PCHAPI EFI_STATUS GpioReadPadCfgLockRegister(UINT8 GroupIndex, UINT32 WordIndex, UINT32 *Value) {
  UINTN Count;
  const GPIO_GROUP_DESCRIPTOR *Table = GpioGroupTable(&Count);
  if (GroupIndex >= Count) {
    return EFI_INVALID_PARAMETER;
  }
  const GPIO_GROUP_DESCRIPTOR *Group = &Table[GroupIndex];
  if (Group->CfgLockReg == GpioNoRegister) {
    return EFI_INVALID_PARAMETER;
  }
  // Word k holds the bits of pads 32k..32k+31.
  if (WordIndex > (Group->PadTotal - 1) / 32) {
    return EFI_INVALID_PARAMETER;
  }
  *Value = MmioRead32(GpioRegisterAddress(Group, Group->CfgLockReg + 4 * WordIndex));
  return EFI_SUCCESS;
}

PCHAPI EFI_STATUS GpioLockPad(PAD_LOCK_KIND Kind, PAD_ID Pad) {
  UINTN Count;
  const GPIO_GROUP_DESCRIPTOR *Table = GpioGroupTable(&Count);
  if (!GpioIsPadOfThisPch(Pad)) {
    return EFI_UNSUPPORTED;
  }
  const GPIO_GROUP_DESCRIPTOR *Group = GpioPadGroup(Table, Count, Pad);
  if (Group == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Register;
  if (Kind == LockConfiguration) {
    Register = Group->CfgLockReg;
  } else if (Kind == LockOutputState) {
    Register = Group->TxLockReg;
  } else {
    return EFI_INVALID_PARAMETER; // no such lock: no message
  }
  if (Register == GpioNoRegister) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Number = PadNumber(Pad);
  // Pad 35, for example, uses the word at Register + 4 and bit 3 within it.
  UINT32 Target = Register + 4 * (Number / 32);

  UINT32 Current = 0;
  if (Kind == LockConfiguration) {
    GpioReadPadCfgLockRegister((UINT8)PadGroupIndex(Pad), Number / 32, &Current);
  } else {
    Current = MmioRead32(GpioRegisterAddress(Group, Target));
  }
  // The message carries a full word, so the bits already set for neighbouring pads are included
  // with the new one.
  UINT32 NewWord = Current | (1u << (Number % 32));
  UINT8 Response;
  // The caller gets the status of the call; Response is not passed on.
  return PchSidebandWrite(Group->SidebandPort, Target, &NewWord, &Response);
}
