// The packed pad configuration record applied to and read from a pad's registers.
//
// A record field of k bits carries a register value of k - 1 bits: field value 0 leaves the
// register field alone, otherwise the field is (value << 1) | 1. The writer applies a field
// when any of its bits is set, flag bit or not, and writes the bits above the flag.
#include "gpio_registers.h"

namespace {

// One record field and the register bits it drives: the given-flag at Field.RecordBit, the
// value in the Field.ValueBits record bits above it, and the same value in the register from
// RegisterBit up. The two tables are the whole mapping between the record and the pad's two
// configuration registers; the write applies them field by field and the read inverts them.
struct RecordField {
  PAD_RECORD_FIELD Field;
  UINT8 RegisterBit; // lowest register bit of the value
};

// clang-format off
constexpr RecordField kDw0Fields[] = {
    {PadFunctionSelect,   10},  // pad mode, DW0 10..12
    {PadBufferDisable,     8},  // Tx/Rx buffer disable, DW0 8..9
    {PadInputInvert,      23},  // DW0 23
    {PadOutputLevel,       0},  // output state, DW0 0
    {PadEventRouting,     17},  // NMI/SMI/SCI/IOAPIC routing, DW0 17..20
    {PadTriggerMode,      25},  // DW0 25..26
    {PadResetDomain,      30},  // pad reset configuration, DW0 30..31
    {PadRawInputOverride, 28},  // DW0 28
};
constexpr RecordField kDw1Fields[] = {
    {PadTermination,      10},  // pull-up/pull-down, DW1 10..13
    {PadToleranceSelect,  25},  // DW1 25
};
// clang-format on
constexpr UINT32 kDw0FieldCount = sizeof(kDw0Fields) / sizeof(kDw0Fields[0]);
constexpr UINT32 kDw1FieldCount = sizeof(kDw1Fields) / sizeof(kDw1Fields[0]);

// The field moved down to bit 0 of the result: its flag, then its value.
UINT32 FieldOf(const PAD_CONFIG_RECORD *Record, const RecordField &F) {
  return (Record->Word[F.Field.RecordBit / 32] >> (F.Field.RecordBit % 32)) &
         ((2u << F.Field.ValueBits) - 1);
}
// The register bits that carry the field's value.
UINT32 RegisterMask(const RecordField &F) {
  return ((1u << F.Field.ValueBits) - 1) << F.RegisterBit;
}

// Host-software ownership: record bit 4 clears the pad's bit, bit 5 sets it.
constexpr UINT32 SoftwareOwnershipFlag = 1u << PadSoftwareOwnership.RecordBit;
constexpr UINT32 SoftwareOwnershipValue = 2u << PadSoftwareOwnership.RecordBit;
// GPE enable: the EventRouting flag (bit 13) clears it, the SCI routing bit (bit 16) sets it.
constexpr UINT32 EventRoutingFlag = 1u << PadEventRouting.RecordBit;
constexpr UINT32 EventRoutingSci = 1u << 16;
// Second word: LockRequest flag and the two lock bits.
constexpr UINT32 LockRequestFlag = 1u << 0;
constexpr UINT32 LockConfigurationBit = 1u << 1;
constexpr UINT32 LockOutputStateBit = 1u << 2;
constexpr UINT32 SecondWordCarried = 0x1F; // bits 32..36; bits 37..63 belong to the caller

// Applies the given fields of the record to the value of the register they drive.
UINT32 ApplyFields(UINT32 Value, const PAD_CONFIG_RECORD *Record, const RecordField *Fields,
                   UINT32 Count) {
  for (UINT32 Index = 0; Index < Count; ++Index) {
    const RecordField &F = Fields[Index];
    UINT32 Field = FieldOf(Record, F);
    if (Field != 0) {
      Value = (Value & ~RegisterMask(F)) | ((Field >> 1) << F.RegisterBit);
    }
  }
  return Value;
}

// Adds the fields of one register's value to the record words, each as given,
// (value << 1) | 1.
void EncodeFields(UINT32 (&Word)[2], UINT32 Value, const RecordField *Fields, UINT32 Count) {
  for (UINT32 Index = 0; Index < Count; ++Index) {
    const RecordField &F = Fields[Index];
    UINT32 Given = (Value & RegisterMask(F)) >> F.RegisterBit;
    Word[F.Field.RecordBit / 32] |= ((Given << 1) | 1) << (F.Field.RecordBit % 32);
  }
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
  *Group = GpioPadGroup(Table, Count, Pad);
  return *Group == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

} // namespace

PCHAPI EFI_STATUS GpioWritePadConfig(PAD_ID Pad, const PAD_CONFIG_RECORD *Record) {
  const GPIO_GROUP_DESCRIPTOR *Group = nullptr;
  EFI_STATUS Status = ValidatePadForConfig(Pad, &Group);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Number = PadNumber(Pad);
  UINT32 First = Record->Word[0];
  UINT32 Second = Record->Word[1];

  // Every register is read once and written once, also when no field of it is given.
  UINTN Dw0Address = GpioPadDw0Address(Group, Number);
  MmioWrite32(Dw0Address, ApplyFields(MmioRead32(Dw0Address), Record, kDw0Fields, kDw0FieldCount));
  UINTN Dw1Address = GpioPadDw1Address(Group, Number);
  MmioWrite32(Dw1Address, ApplyFields(MmioRead32(Dw1Address), Record, kDw1Fields, kDw1FieldCount));

  UINT32 PadBit = 1u << (Number % 32);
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

PCHAPI EFI_STATUS GpioReadPadConfig(PAD_ID Pad, PAD_CONFIG_RECORD *Record) {
  const GPIO_GROUP_DESCRIPTOR *Group = nullptr;
  EFI_STATUS Status = ValidatePadForConfig(Pad, &Group);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Number = PadNumber(Pad);
  UINT32 Dw0 = MmioRead32(GpioPadDw0Address(Group, Number));
  UINT32 Dw1 = MmioRead32(GpioPadDw1Address(Group, Number));
  UINT32 Owner = MmioRead32(GpioRegisterAddress(Group, Group->SoftwareOwnerReg));

  // Every field is reported as given, (value << 1) | 1. Bit 24 is reserved and reads 0; the
  // GPE-enable register is not read, the routing comes from DW0 alone.
  UINT32 Word[2] = {(((Owner >> (Number % 32)) & 1) << 5) | SoftwareOwnershipFlag,
                    (Record->Word[1] & ~SecondWordCarried) | LockRequestFlag};
  EncodeFields(Word, Dw0, kDw0Fields, kDw0FieldCount);
  EncodeFields(Word, Dw1, kDw1Fields, kDw1FieldCount);
  Record->Word[0] = Word[0];
  UINT32 Second = Word[1];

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
