// The packed pad configuration record applied to and read from a pad's registers.
//
// A record field of k bits carries a register value of k - 1 bits: field value 0 leaves the
// register field alone, otherwise the field is (value << 1) | 1. The writer applies a field
// when any of its bits is set, flag bit or not, and writes the bits above the flag.
#include "gpio_registers.h"

namespace {

// One record field and the register bits it drives.
struct RecordField {
  UINT32 Shift;    // lowest record bit (the given-flag) within its 32-bit word
  UINT32 Width;    // field width in record bits, flag included
  UINT32 RegShift; // lowest register bit driven by the field
};

constexpr UINT32 FieldMask(const RecordField &F) {
  return ((1u << F.Width) - 1) << F.Shift;
}
constexpr UINT32 RegMask(const RecordField &F) {
  return ((1u << (F.Width - 1)) - 1) << F.RegShift;
}

// First record word, DW0 targets.
constexpr RecordField FunctionSelect = {0, 4, 10}; // pad mode, DW0 10..12
constexpr RecordField BufferDisable = {6, 3, 8};   // Tx/Rx buffer disable, DW0 8..9
constexpr RecordField InputInvert = {9, 2, 23};    // DW0 23
constexpr RecordField OutputLevel = {11, 2, 0};    // output state, DW0 0
constexpr RecordField EventRouting = {13, 5, 17};  // NMI/SMI/SCI/IOAPIC routing, DW0 17..20
constexpr RecordField TriggerMode = {18, 3, 25};   // DW0 25..26
constexpr RecordField ResetDomain = {21, 3, 30};   // pad reset configuration, DW0 30..31
// First record word, DW1 targets.
constexpr RecordField Termination = {25, 5, 10};     // pull-up/pull-down, DW1 10..13
constexpr RecordField ToleranceSelect = {30, 2, 25}; // DW1 25
// Second record word.
constexpr RecordField RawInputOverride = {3, 2, 28}; // record bits 35..36, DW0 28

constexpr RecordField Dw0Fields[] = {FunctionSelect, BufferDisable, InputInvert, OutputLevel,
                                     EventRouting,   TriggerMode,   ResetDomain};
constexpr RecordField Dw1Fields[] = {Termination, ToleranceSelect};

// Host-software ownership: record bit 4 clears the pad's bit, bit 5 sets it.
constexpr UINT32 SoftwareOwnershipFlag = 1u << 4;
constexpr UINT32 SoftwareOwnershipValue = 1u << 5;
// GPE enable: the EventRouting flag (bit 13) clears it, the SCI routing bit (bit 16) sets it.
constexpr UINT32 EventRoutingFlag = 1u << 13;
constexpr UINT32 EventRoutingSci = 1u << 16;
// Second word: LockRequest flag and the two lock bits, RawInputOverride flag.
constexpr UINT32 LockRequestFlag = 1u << 0;
constexpr UINT32 LockConfigurationBit = 1u << 1;
constexpr UINT32 LockOutputStateBit = 1u << 2;
constexpr UINT32 SecondWordCarried = 0x1F; // bits 32..36; bits 37..63 belong to the caller

// Applies the given fields of one record word to a register value.
UINT32 ApplyFields(UINT32 Reg, UINT32 Word, const RecordField *Fields, UINT32 FieldCount) {
  for (UINT32 i = 0; i < FieldCount; ++i) {
    const RecordField &F = Fields[i];
    if ((Word & FieldMask(F)) != 0) {
      UINT32 Value = (Word & FieldMask(F)) >> (F.Shift + 1);
      Reg = (Reg & ~RegMask(F)) | ((Value << F.RegShift) & RegMask(F));
    }
  }
  return Reg;
}

// Encodes register fields as given fields, (value << 1) | 1.
UINT32 EncodeFields(UINT32 Reg, const RecordField *Fields, UINT32 FieldCount) {
  UINT32 Word = 0;
  for (UINT32 i = 0; i < FieldCount; ++i) {
    const RecordField &F = Fields[i];
    UINT32 Value = (Reg & RegMask(F)) >> F.RegShift;
    Word |= ((Value << 1) | 1) << F.Shift;
  }
  return Word;
}

// The validation shared by the write and the read, in its order.
EFI_STATUS ValidatePadForConfig(PAD_ID Pad, const GPIO_GROUP_DESCRIPTOR **Group) {
  UINTN Count;
  const GPIO_GROUP_DESCRIPTOR *Table = GpioGroupTable(&Count);
  if (!GpioIsPadOfThisPch(Pad)) {
    return EFI_UNSUPPORTED;
  }
  // A failed ownership read only happens for pads that the range checks below reject.
  UINT32 Ownership = 0;
  if (!EFI_ERROR(GpioReadPadOwnership(Pad, &Ownership)) && Ownership != 0) {
    return EFI_UNSUPPORTED;
  }
  UINT32 GroupId = PadGroupId(Pad);
  if (GroupId < GpioFirstGroupId() || GroupId > GpioLastGroupId()) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Index = PadGroupIndex(Pad);
  if (Index >= Count || PadNumber(Pad) >= Table[Index].PadTotal) {
    return EFI_INVALID_PARAMETER;
  }
  *Group = &Table[Index];
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS GpioWritePadConfig(PAD_ID Pad, const PAD_CONFIG_RECORD *Record) {
  const GPIO_GROUP_DESCRIPTOR *Group = nullptr;
  EFI_STATUS Status = ValidatePadForConfig(Pad, &Group);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Number = PadNumber(Pad);
  UINT32 PadBit = 1u << (Number % 32);
  UINT32 First = Record->Word[0];
  UINT32 Second = Record->Word[1];

  // Every register is read once and written once, also when no field of it is given.
  UINTN Dw0Address = GpioPadDw0Address(Group, Number);
  UINT32 Dw0 = ApplyFields(MmioRead32(Dw0Address), First, Dw0Fields,
                           sizeof(Dw0Fields) / sizeof(Dw0Fields[0]));
  Dw0 = ApplyFields(Dw0, Second, &RawInputOverride, 1);
  MmioWrite32(Dw0Address, Dw0);

  UINTN Dw1Address = GpioPadDw1Address(Group, Number);
  MmioWrite32(Dw1Address, ApplyFields(MmioRead32(Dw1Address), First, Dw1Fields,
                                      sizeof(Dw1Fields) / sizeof(Dw1Fields[0])));

  UINTN OwnerAddress = GpioRegisterAddress(Group, Group->SoftwareOwnerReg);
  UINT32 Owner = MmioRead32(OwnerAddress);
  if ((First & SoftwareOwnershipFlag) != 0) {
    Owner &= ~PadBit;
  }
  if ((First & SoftwareOwnershipValue) != 0) {
    Owner |= PadBit;
  }
  MmioWrite32(OwnerAddress, Owner);

  UINTN GpeAddress = GpioRegisterAddress(Group, Group->GpeEnableReg);
  UINT32 Gpe = MmioRead32(GpeAddress);
  if ((First & EventRoutingFlag) != 0) {
    Gpe &= ~PadBit;
  }
  if ((First & EventRoutingSci) != 0) {
    Gpe |= PadBit;
  }
  MmioWrite32(GpeAddress, Gpe);

  // A lock is requested only when the LockRequest flag and the lock's own bit are both set.
  // Lock failures do not change the result.
  if ((Second & LockRequestFlag) != 0 && (Second & LockConfigurationBit) != 0) {
    GpioLockPad(LockConfiguration, Pad);
  }
  if ((Second & LockRequestFlag) != 0 && (Second & LockOutputStateBit) != 0) {
    GpioLockPad(LockOutputState, Pad);
  }
  return EFI_SUCCESS;
}

EFI_STATUS GpioReadPadConfig(PAD_ID Pad, PAD_CONFIG_RECORD *Record) {
  const GPIO_GROUP_DESCRIPTOR *Group = nullptr;
  EFI_STATUS Status = ValidatePadForConfig(Pad, &Group);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Number = PadNumber(Pad);
  UINT32 Dw0 = MmioRead32(GpioPadDw0Address(Group, Number));
  UINT32 Dw1 = MmioRead32(GpioPadDw1Address(Group, Number));
  UINT32 Owner = MmioRead32(GpioRegisterAddress(Group, Group->SoftwareOwnerReg));

  // Bit 24 is reserved and reads 0; the GPE-enable register is not read, the routing comes
  // from DW0 alone.
  UINT32 First = EncodeFields(Dw0, Dw0Fields, sizeof(Dw0Fields) / sizeof(Dw0Fields[0])) |
                 EncodeFields(Dw1, Dw1Fields, sizeof(Dw1Fields) / sizeof(Dw1Fields[0])) |
                 (((((Owner >> (Number % 32)) & 1) << 1) | 1) << 4);
  Record->Word[0] = First;

  UINT32 Second = (Record->Word[1] & ~SecondWordCarried) | LockRequestFlag |
                  EncodeFields(Dw0, &RawInputOverride, 1);
  UINT32 WordOffset = 4 * (Number / 32);
  UINT32 CfgLock = MmioRead32(GpioRegisterAddress(Group, Group->CfgLockReg + WordOffset));
  if (((CfgLock >> (Number % 32)) & 1) != 0) {
    Second |= LockConfigurationBit;
  }
  UINT32 TxLock = MmioRead32(GpioRegisterAddress(Group, Group->TxLockReg + WordOffset));
  if (((TxLock >> (Number % 32)) & 1) != 0) {
    Second |= LockOutputStateBit;
  }
  Record->Word[1] = Second;
  return EFI_SUCCESS;
}
