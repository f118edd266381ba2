// Board identification from the strap pads, and the identity strings handed to the
// board-information provider.
#include "board_dxe.h"

UINT8 BoardType = 0;
UINT8 BoardRevision = 0;

// GPIO mode, host-owned, input buffer only, not inverted, no interrupt routing (GPE enable
// cleared), reset configuration 0, no termination; output level, trigger mode, tolerance and
// raw input override left as they are; no lock.
static constexpr UINT64 StrapPadConfigBits =
    PadGiven(PadFunctionSelect, 0) | PadGiven(PadSoftwareOwnership, 1) |
    PadGiven(PadBufferDisable, PadBuffersInputOnly) | PadGiven(PadInputInvert, 0) |
    PadGiven(PadEventRouting, 0) | PadGiven(PadResetDomain, 0) | PadGiven(PadTermination, 0);
static_assert(StrapPadConfigBits == 0x022022F1, "the record's bytes F1 22 20 02 00 00 00 00");
const PAD_CONFIG_RECORD StrapPadConfig = PadConfigRecord(StrapPadConfigBits);

BOARD_INFO_PROTOCOL *mBoardInfoProtocol = nullptr;

// Strap pads, least significant bit first: three for the type, two for the revision.
static constexpr PAD_ID StrapPads[5] = {BoardTypeStrapPads[0], BoardTypeStrapPads[1],
                                        BoardTypeStrapPads[2], BoardRevisionStrapPads[0],
                                        BoardRevisionStrapPads[1]};
// A strap pad's input state: bit 1 of DW0.
static constexpr UINT32 PadDw0InputState = 0x2;

// String fields of the provider.
static constexpr UINTN FieldModel = 5;
static constexpr UINTN FieldModelAgain = 7;
static constexpr UINTN FieldRevision = 10;

static constexpr CHAR16 ModelPanel[] = u"ZORVAK-LVDS";
static constexpr CHAR16 ModelStandard[] = u"ZORVAK-Q";
static constexpr CHAR16 RevisionStrings[4][5] = {u"1.00", u"1.01", u"1.02", u"1.03"};
static_assert(sizeof(ModelPanel) == 24 && sizeof(ModelStandard) == 18);
static_assert(sizeof(RevisionStrings[0]) == 10);

BOARD_INFO_PROTOCOL *GetBoardInfoProtocol(void) {
  if (mBoardInfoProtocol == nullptr) {
    // Not found leaves the pointer null, and the next use looks again.
    mBootServices->LocateProtocol(&gBoardInfoProtocolGuid, nullptr,
                                  reinterpret_cast<VOID **>(&mBoardInfoProtocol));
  }
  return mBoardInfoProtocol;
}

// The size is set afresh for every call: the provider may change it.
static void HandOverString(UINTN Field, const CHAR16 *String, UINT64 Size) {
  BOARD_INFO_PROTOCOL *Info = GetBoardInfoProtocol();
  if (Info == nullptr) {
    return;
  }
  UINT64 StringSize = Size;
  Info->SetBoardString(Field, &StringSize, String);
}

void IdentifyBoard(void) {
  for (PAD_ID Pad : StrapPads) {
    GpioWritePadConfig(Pad, &StrapPadConfig);
  }

  UINT32 Straps = 0;
  for (UINT32 Index = 0; Index < 5; ++Index) {
    // A refused read leaves the value at 0: that strap counts as low.
    UINT32 Dw0 = 0;
    GpioAccessPadDw0(StrapPads[Index], PadDw0InputState, FALSE, &Dw0);
    Straps |= ((Dw0 & PadDw0InputState) >> 1) << Index;
  }
  BoardType = (UINT8)(Straps & 0x7);
  BoardRevision = (UINT8)(Straps >> 3);

  if (BoardType == BoardTypePanel) {
    HandOverString(FieldModel, ModelPanel, sizeof(ModelPanel));
    HandOverString(FieldModelAgain, ModelPanel, sizeof(ModelPanel));
    PatchDefaultsForPanelBoard();
  } else {
    HandOverString(FieldModel, ModelStandard, sizeof(ModelStandard));
    if (BoardRevision < 2) {
      PatchDefaultsForStandardBoard();
    }
  }
  HandOverString(FieldRevision, RevisionStrings[BoardRevision], sizeof(RevisionStrings[0]));
}
