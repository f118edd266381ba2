// PCH access library: PCH identification, GPIO group tables, pad access, the packed pad
// configuration record, sideband messages and pad locks. Compiled into board_dxe (64-bit) and
// board_pei (32-bit); every status is an EFI_STATUS of the module's native width.
#pragma once

#include "uefi_base.h"

// Calling convention of the library's functions. Only code of the same image calls them, so
// they need not follow the firmware's convention (EFIAPI, for routines reached through
// interfaces): at 32 bits the first three arguments travel in registers instead of on the
// stack, which makes every call and every function entry shorter. At 64 bits the firmware
// convention already passes arguments in registers.
#if defined(__i386__)
#define PCHAPI __attribute__((regparm(3)))
#else
#define PCHAPI
#endif

extern "C" {

// ---- identification ----------------------------------------------------------------------

typedef UINT32 PCH_SERIES;
inline constexpr PCH_SERIES PchSeriesH = 1;
inline constexpr PCH_SERIES PchSeriesLp = 2;
inline constexpr PCH_SERIES PchSeriesUnknown = 3;

inline constexpr UINT32 PchKnown = 1;
inline constexpr UINT32 PchNotKnown = 2;

// The two identification caches. A definite answer is kept; an undetermined one is looked up
// again at the next call. Every result is the same when a store to them is lost, as it is when
// the PEI module executes in place from flash.
extern UINT32 mPchSeriesCache; // initial PchSeriesUnknown
extern UINT32 mPchKnownCache;  // initial PchNotKnown

#if !defined(BOARD_FIRMWARE)
// Host builds, where one program starts the library many times: the caches as a freshly loaded
// image holds them.
inline void PchLibraryResetState(void) {
  mPchSeriesCache = PchSeriesUnknown;
  mPchKnownCache = PchNotKnown;
}
#endif

PCHAPI PCH_SERIES PchDetectSeries(void);
PCHAPI UINT32 PchIsKnown(void);

// ---- pads and groups ---------------------------------------------------------------------

// Bits 24..31 chipset id (1 = H series, 2 = LP series), 16..23 group index, 0..15 pad number.
typedef UINT32 PAD_ID;

struct GPIO_GROUP_DESCRIPTOR {
  UINT32 SidebandPort;
  UINT32 OwnershipReg;
  UINT32 SoftwareOwnerReg;
  UINT32 IrqStatusReg;
  UINT32 IrqEnableReg;
  UINT32 GpeStatusReg;
  UINT32 GpeEnableReg;
  UINT32 SmiStatusReg;
  UINT32 SmiEnableReg;
  UINT32 NmiStatusReg;
  UINT32 NmiEnableReg;
  UINT32 CfgLockReg;
  UINT32 TxLockReg;
  UINT32 FirstPadReg;
  UINT32 PadTotal;
};
static_assert(sizeof(GPIO_GROUP_DESCRIPTOR) == 60, "15 packed 32-bit fields");

inline constexpr UINT32 GpioNoRegister = 0xFFFFFFFF;

extern const GPIO_GROUP_DESCRIPTOR mGpioGroupTableLp[8];
extern const GPIO_GROUP_DESCRIPTOR mGpioGroupTableH[10];

PCHAPI const GPIO_GROUP_DESCRIPTOR *GpioGroupTable(UINTN *Count);
PCHAPI BOOLEAN GpioIsPadOfThisPch(PAD_ID Pad);
PCHAPI UINT32 GpioFirstGroupId(void);
PCHAPI UINT32 GpioLastGroupId(void);

PCHAPI EFI_STATUS GpioReadPadOwnership(PAD_ID Pad, UINT32 *Ownership);
PCHAPI EFI_STATUS GpioAccessPadDw0(PAD_ID Pad, UINT32 Mask, BOOLEAN Write, UINT32 *Value);
PCHAPI EFI_STATUS GpioAccessTxState(PAD_ID Pad, BOOLEAN Write, UINT32 *Value);

// ---- pad configuration record ------------------------------------------------------------

// 64-bit packed pad configuration; every field can ask for its register field to be left
// unchanged (field value 0), otherwise it holds (value << 1) | 1.
// Word[0] holds bits 0..31, Word[1] bits 32..63 (the little-endian 64-bit value).
struct PAD_CONFIG_RECORD {
  UINT32 Word[2];
};
static_assert(sizeof(PAD_CONFIG_RECORD) == 8, "8-byte record");

// The record's fields by name, for records built at compile time: the given-flag's bit in the
// 64-bit record and the width of the value above it. gpio_pad_config.cpp maps each field to
// its register bits.
struct PAD_RECORD_FIELD {
  UINT8 RecordBit; // the given-flag, 0..63
  UINT8 ValueBits; // width of the value
};
// clang-format off
inline constexpr PAD_RECORD_FIELD PadFunctionSelect    = {0, 3};  // pad mode, 0 = GPIO
inline constexpr PAD_RECORD_FIELD PadSoftwareOwnership = {4, 1};  // 1 = host software owns it
inline constexpr PAD_RECORD_FIELD PadBufferDisable     = {6, 2};  // see PadBuffers* below
inline constexpr PAD_RECORD_FIELD PadInputInvert       = {9, 1};
inline constexpr PAD_RECORD_FIELD PadOutputLevel       = {11, 1};
inline constexpr PAD_RECORD_FIELD PadEventRouting      = {13, 4}; // 0 = no NMI/SMI/SCI/IOAPIC route
inline constexpr PAD_RECORD_FIELD PadTriggerMode       = {18, 2};
inline constexpr PAD_RECORD_FIELD PadResetDomain       = {21, 2}; // pad reset configuration
inline constexpr PAD_RECORD_FIELD PadTermination       = {25, 4}; // 0 = no pull-up or pull-down
inline constexpr PAD_RECORD_FIELD PadToleranceSelect   = {30, 1};
inline constexpr PAD_RECORD_FIELD PadRawInputOverride  = {35, 1};

inline constexpr UINT32 PadBuffersInputOnly  = 1; // PadBufferDisable: output buffer off
inline constexpr UINT32 PadBuffersOutputOnly = 2; // PadBufferDisable: input buffer off
// clang-format on

// The record bits of a field given with Value: (Value << 1) | 1 at the field's place.
constexpr UINT64 PadGiven(PAD_RECORD_FIELD Field, UINT32 Value) {
  return ((UINT64)Value << 1 | 1) << Field.RecordBit;
}
// Every record bit of a field, flag and value.
constexpr UINT64 PadFieldBits(PAD_RECORD_FIELD Field) {
  return ((2ull << Field.ValueBits) - 1) << Field.RecordBit;
}
constexpr PAD_CONFIG_RECORD PadConfigRecord(UINT64 Bits) {
  return {{(UINT32)Bits, (UINT32)(Bits >> 32)}};
}

PCHAPI EFI_STATUS GpioWritePadConfig(PAD_ID Pad, const PAD_CONFIG_RECORD *Record);
PCHAPI EFI_STATUS GpioReadPadConfig(PAD_ID Pad, PAD_CONFIG_RECORD *Record);

// ---- sideband messages and locks ---------------------------------------------------------

typedef UINT32 PAD_LOCK_KIND;
inline constexpr PAD_LOCK_KIND LockConfiguration = 4;
inline constexpr PAD_LOCK_KIND LockOutputState = 5;

PCHAPI EFI_STATUS PchSidebandWrite(UINT32 Port, UINT64 Offset, const UINT32 *Data, UINT8 *Response);
PCHAPI EFI_STATUS GpioReadPadCfgLockRegister(UINT8 GroupIndex, UINT32 WordIndex, UINT32 *Value);
PCHAPI EFI_STATUS GpioLockPad(PAD_LOCK_KIND Kind, PAD_ID Pad);

} // extern "C"
