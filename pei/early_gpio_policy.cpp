// Early GPIO policy: run once the trigger PPI is installed. Brings the board control pad
// 0x01010000 to the level that a setup option asks for, resetting the platform when the level
// has to change (the pad's new state only takes effect across a reset), and drives pad
// 0x01020015 from a second option.
#include "board_interfaces.h"
#include "board_pei.h"
#include "hw_access.h"
#include "pch_library.h"

namespace {

// Pads of the H-series PCH.
constexpr PAD_ID kResetControlledPad = BoardResetControlledPad;
constexpr PAD_ID kOptionDrivenPad = BoardOptionDrivenPad;

// Record rewrite that makes the reset-controlled pad an output whose reset configuration is
// cleared: BufferDisable becomes 4 (value 2, output buffer on and input buffer off, without
// its given-flag: the writer applies a field when any of its bits is set), InputInvert 0 (left
// unchanged), ResetDomain given as 0 and the reserved bit 24 0; every other field is written
// back as it was read.
constexpr UINT64 kReservedRecordBit24 = 1ull << 24;
constexpr UINT32 kOutputRecordSet =
    (UINT32)(((UINT64)PadBuffersOutputOnly << 1) << PadBufferDisable.RecordBit |
             PadGiven(PadResetDomain, 0));
// The three fields and bit 24 are cleared, except for the bits the rewrite sets anyway.
constexpr UINT32 kOutputRecordKeepMask =
    (UINT32) ~(PadFieldBits(PadBufferDisable) | PadFieldBits(PadInputInvert) |
               PadFieldBits(PadResetDomain) | kReservedRecordBit24) |
    kOutputRecordSet;
static_assert(kOutputRecordKeepMask == 0xFE3FF93F && kOutputRecordSet == 0x00200100,
              "the rewrite's mask and bits");

// Reset control register of the PCH: 0x0E requests a full platform reset.
constexpr UINT16 kResetControlPort = 0xCF9;
constexpr UINT8 kFullReset = 0x0E;

} // namespace

extern "C" {

EFI_STATUS EFIAPI BoardPeiGpioPolicyNotify(const EFI_PEI_SERVICES **PeiServices,
                                           const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                           VOID *Ppi) {
  (void)NotifyDescriptor;
  (void)Ppi;
  UINT32 CurrentLevel = 0;

  // Make the pad an output on every run, whatever configuration it had.
  PAD_CONFIG_RECORD Record = {};
  if (!EFI_ERROR(GpioReadPadConfig(kResetControlledPad, &Record))) {
    Record.Word[0] = (Record.Word[0] & kOutputRecordKeepMask) | kOutputRecordSet;
    GpioWritePadConfig(kResetControlledPad, &Record);
  }

  // Without the Setup bytes no option is known: leave both pads' levels alone.
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI *VariablePpi = nullptr;
  EFI_STATUS Status = (*PeiServices)
                          ->LocatePpi(PeiServices, &gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr,
                                      (VOID **)&VariablePpi);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 Setup[SetupVariableSize];
  UINTN SetupSize = SetupVariableSize;
  Status = VariablePpi->GetVariable(VariablePpi, gSetupVariableName, &gSetupVariableGuid, nullptr,
                                    &SetupSize, Setup);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  const BOOLEAN LevelRead =
      !EFI_ERROR(GpioAccessTxState(kResetControlledPad, FALSE, &CurrentLevel));

  // A byte beyond the stored variable counts as no request.
  if (SetupSize > SetupResetPadLevelOption) {
    const UINT8 Requested = Setup[SetupResetPadLevelOption];
    if ((Requested == 0 && CurrentLevel == 1) || (Requested == 1 && CurrentLevel == 0)) {
      UINT32 NewLevel = Requested;
      const BOOLEAN LevelWritten =
          !EFI_ERROR(GpioAccessTxState(kResetControlledPad, TRUE, &NewLevel));
      // A pad that cannot be read or driven never reaches the requested level, and neither
      // does one whose output state is locked: the hardware drops the write while the access
      // reports success. Resetting for such a pad would reset on every boot, so the reset
      // waits for a read-back that shows the requested level.
      if (LevelRead && LevelWritten) {
        UINT32 ReadBack = 0;
        if (!EFI_ERROR(GpioAccessTxState(kResetControlledPad, FALSE, &ReadBack)) &&
            ReadBack == Requested) {
          IoWrite8(kResetControlPort, kFullReset);
        }
      }
    }
  }

  // Reached when no reset was needed, or when the reset did not take effect.
  if (SetupSize > SetupControlPadOption) {
    UINT32 Level = Setup[SetupControlPadOption] == SetupOptionDrivenPadHigh ? 1 : 0;
    GpioAccessTxState(kOptionDrivenPad, TRUE, &Level);
  }
  return Status;
}

} // extern "C"
