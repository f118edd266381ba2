// The packed pad configuration record applied to and read from a pad's registers.
//
// A record field of k bits carries a register value of k - 1 bits: field value 0 leaves the
// register field alone, otherwise the field is (value << 1) | 1. The writer applies a field
// when any of its bits is set, flag bit or not, and writes the bits above the flag.
#include "gpio_registers.h"

namespace {

// One record field and the register bits it drives. The table below is the whole mapping
// between the record and the pad's two configuration registers; the write applies it field by
// field and the read inverts it.
struct RecordField {
  UINT8 RecordBit;   // lowest record bit (the given-flag), 0..63
  UINT8 Width;       // field width in record bits, flag included
  UINT8 Register;    // 0 = DW0, 1 = DW1
  UINT8 RegisterBit; // lowest register bit driven by the field
};

// clang-format off
constexpr RecordField kRecordFields[] = {
    // bit width reg  reg bit
    { 0,   4,   0,   10},  // FunctionSelect: pad mode, DW0 10..12
    { 6,   3,   0,    8},  // BufferDisable: Tx/Rx buffer disable, DW0 8..9
    { 9,   2,   0,   23},  // InputInvert: DW0 23
    {11,   2,   0,    0},  // OutputLevel: output state, DW0 0
    {13,   5,   0,   17},  // EventRouting: NMI/SMI/SCI/IOAPIC routing, DW0 17..20
    {18,   3,   0,   25},  // TriggerMode: DW0 25..26
    {21,   3,   0,   30},  // ResetDomain: pad reset configuration, DW0 30..31
    {35,   2,   0,   28},  // RawInputOverride: DW0 28
    {25,   5,   1,   10},  // Termination: pull-up/pull-down, DW1 10..13
    {30,   2,   1,   25},  // ToleranceSelect: DW1 25
};
// clang-format on

// The field's bits within its record word, and the register bits that carry its value.
UINT32 FieldMask(const RecordField &F) {
  return ((1u << F.Width) - 1) << (F.RecordBit % 32);
}
UINT32 RegisterMask(const RecordField &F) {
  return ((1u << (F.Width - 1)) - 1) << F.RegisterBit;
}

// Host-software ownership: record bit 4 clears the pad's bit, bit 5 sets it.
constexpr UINT32 SoftwareOwnershipFlag = 1u << 4;
constexpr UINT32 SoftwareOwnershipValue = 1u << 5;
// GPE enable: the EventRouting flag (bit 13) clears it, the SCI routing bit (bit 16) sets it.
constexpr UINT32 EventRoutingFlag = 1u << 13;
constexpr UINT32 EventRoutingSci = 1u << 16;
// Second word: LockRequest flag and the two lock bits.
constexpr UINT32 LockRequestFlag = 1u << 0;
constexpr UINT32 LockConfigurationBit = 1u << 1;
constexpr UINT32 LockOutputStateBit = 1u << 2;
constexpr UINT32 SecondWordCarried = 0x1F; // bits 32..36; bits 37..63 belong to the caller

// Applies the given fields of the record that drive one register (0 = DW0, 1 = DW1) to the
// register's value.
UINT32 ApplyRecord(UINT32 Value, const PAD_CONFIG_RECORD *Record, UINT32 Register) {
  for (const RecordField &F : kRecordFields) {
    UINT32 Field = Record->Word[F.RecordBit / 32] & FieldMask(F);
    if (F.Register == Register && Field != 0) {
      UINT32 Given = Field >> (F.RecordBit % 32 + 1);
      Value = (Value & ~RegisterMask(F)) | ((Given << F.RegisterBit) & RegisterMask(F));
    }
  }
  return Value;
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
  for (UINT32 Register = 0; Register < 2; ++Register) {
    UINTN Address = GpioRegisterAddress(Group, Group->FirstPadReg + 8 * Number + 4 * Register);
    MmioWrite32(Address, ApplyRecord(MmioRead32(Address), Record, Register));
  }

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
  const UINT32 Dw[2] = {MmioRead32(GpioPadDw0Address(Group, Number)),
                        MmioRead32(GpioPadDw1Address(Group, Number))};
  UINT32 Owner = MmioRead32(GpioRegisterAddress(Group, Group->SoftwareOwnerReg));

  // Every field is reported as given, (value << 1) | 1. Bit 24 is reserved and reads 0; the
  // GPE-enable register is not read, the routing comes from DW0 alone.
  UINT32 Word[2] = {(((Owner >> (Number % 32)) & 1) << 5) | SoftwareOwnershipFlag,
                    (Record->Word[1] & ~SecondWordCarried) | LockRequestFlag};
  for (const RecordField &F : kRecordFields) {
    UINT32 Value = (Dw[F.Register] & RegisterMask(F)) >> F.RegisterBit;
    Word[F.RecordBit / 32] |= ((Value << 1) | 1) << (F.RecordBit % 32);
  }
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
