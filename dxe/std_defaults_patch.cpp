// Stored-defaults patching: adapts the defaults image kept in StdDefaults, and then the live
// variables, to the detected board variant.
//
// StdDefaults holds NVAR records back to back:
//   +0  "NVAR" signature        +4  16-bit size of the whole record (distance to the next)
//   +6  five bytes not read     +11 8-bit variable name ending in a zero byte, then the data
// Data byte N of a record stands for byte N of the live variable of that name.
#include "board_dxe.h"

static constexpr CHAR16 StdDefaultsName[] = u"StdDefaults";
static constexpr CHAR16 Pnp0501Name[] = u"PNP0501_1_NV";

// Sizes the live variables are read with.
static constexpr UINTN SetupReadSize = SetupVariableSize;
static constexpr UINTN Pnp0501ReadSize = 3;

static constexpr UINT32 NvarSignature = 0x5241564E; // "NVAR", little-endian
static constexpr UINTN NvarSizeOffset = 4;
static constexpr UINTN NvarNameOffset = 11;

// A target name converted to 8 bits: at most 12 characters and the terminator.
static constexpr UINTN MaxTargetName = 13;
static_assert(sizeof(Pnp0501Name) / sizeof(CHAR16) <= MaxTargetName);

struct DEFAULTS_PATCH {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
  UINTN DataByte;
  UINT8 Value;
};

// Panel variant: the second serial port's first setting off, the Setup panel option on.
static constexpr DEFAULTS_PATCH PanelPatches[] = {
    {Pnp0501Name, &gPnp0501VariableGuid, 0, 0},
    {gSetupVariableName, &gSetupVariableGuid, SetupPanelVariantOption, 1},
};
// Standard variant, revisions 0 and 1: the Setup standard option on.
static constexpr DEFAULTS_PATCH StandardPatches[] = {
    {gSetupVariableName, &gSetupVariableGuid, SetupStandardVariantOption, 1},
};

static UINT8 FoldCase(CHAR8 Character) {
  UINT8 Byte = (UINT8)Character;
  return (Byte >= 'a' && Byte <= 'z') ? (UINT8)(Byte - 0x20) : Byte;
}

INTN AsciiCompareNoCase(const CHAR8 *First, const CHAR8 *Second) {
  for (UINTN Index = 0;; ++Index) {
    UINT8 A = FoldCase(First[Index]);
    UINT8 B = FoldCase(Second[Index]);
    if (First[Index] == 0 || A != B) {
      return (INTN)(INT8)A - (INTN)(INT8)B;
    }
  }
}

// Keeps the low byte of every UTF-16 code unit and appends the terminator.
static void NarrowName(const CHAR16 *Name, CHAR8 (&Narrow)[MaxTargetName]) {
  UINTN Index = 0;
  for (; Name[Index] != 0 && Index < MaxTargetName - 1; ++Index) {
    Narrow[Index] = (CHAR8)(Name[Index] & 0xFF);
  }
  Narrow[Index] = 0;
}

// Walks the records of Image, applying each patch to every record whose name matches it, and
// returns how many records were patched. The walk ends at the first record that is not
// "NVAR", once Limit records were patched, at the end of the image, and at any record it
// cannot trust: header or name running past the end, a size of 0 (which would never advance)
// or a size past the end. A match whose data, as the record's size bounds it, does not reach
// the patched byte is left alone and not counted.
static UINTN PatchRecords(UINT8 *Image, UINTN ImageSize, const DEFAULTS_PATCH *Patches,
                          UINTN PatchCount, UINTN Limit) {
  UINTN Patched = 0;
  UINTN Offset = 0;
  while (Offset < ImageSize) {
    UINT8 *Record = Image + Offset;
    UINTN Remaining = ImageSize - Offset;
    if (Remaining < NvarNameOffset) {
      break;
    }
    UINT32 Signature = (UINT32)Record[0] | (UINT32)Record[1] << 8 | (UINT32)Record[2] << 16 |
                       (UINT32)Record[3] << 24;
    if (Signature != NvarSignature) {
      break;
    }
    UINTN RecordSize = (UINTN)Record[NvarSizeOffset] | (UINTN)Record[NvarSizeOffset + 1] << 8;
    if (RecordSize == 0 || RecordSize > Remaining) {
      break;
    }
    UINTN NameEnd = NvarNameOffset;
    while (NameEnd < Remaining && Record[NameEnd] != 0) {
      ++NameEnd;
    }
    if (NameEnd == Remaining) {
      break;
    }
    UINTN DataOffset = NameEnd + 1;
    UINTN DataSize = RecordSize > DataOffset ? RecordSize - DataOffset : 0;

    for (UINTN Index = 0; Index < PatchCount; ++Index) {
      CHAR8 Target[MaxTargetName];
      NarrowName(Patches[Index].Name, Target);
      if (AsciiCompareNoCase(Target, (const CHAR8 *)(Record + NvarNameOffset)) == 0 &&
          Patches[Index].DataByte < DataSize) {
        Record[DataOffset + Patches[Index].DataByte] = Patches[Index].Value;
        ++Patched;
      }
    }
    if (Patched >= Limit) {
      break;
    }
    Offset += RecordSize;
  }
  return Patched;
}

// Patches the records of StdDefaults and writes the image back when one was patched.
// *GoOn is set when the live variables are to be patched next; otherwise the status is the
// patcher's result.
static EFI_STATUS PatchStoredDefaults(const DEFAULTS_PATCH *Patches, UINTN PatchCount, UINTN Limit,
                                      BOOLEAN *GoOn) {
  *GoOn = FALSE;
  UINTN ImageSize = 0;
  EFI_STATUS Status = mRuntimeServices->GetVariable(StdDefaultsName, &gStdDefaultsVariableGuid,
                                                    nullptr, &ImageSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  // A size whose buffer (one byte more) cannot be expressed cannot be read either.
  if (ImageSize + 1 == 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINT8 *Image = nullptr;
  Status = mBootServices->AllocatePool(EfiBootServicesData, ImageSize + 1,
                                       reinterpret_cast<VOID **>(&Image));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Attributes = 0;
  Status = mRuntimeServices->GetVariable(StdDefaultsName, &gStdDefaultsVariableGuid, &Attributes,
                                         &ImageSize, Image);
  if (EFI_ERROR(Status)) {
    mBootServices->FreePool(Image);
    return Status;
  }
  if (PatchRecords(Image, ImageSize, Patches, PatchCount, Limit) != 0) {
    mRuntimeServices->SetVariable(StdDefaultsName, &gStdDefaultsVariableGuid, Attributes, ImageSize,
                                  Image);
  }
  mBootServices->FreePool(Image);
  *GoOn = TRUE;
  return EFI_SUCCESS;
}

// Reads a live variable (at most ReadSize bytes), sets one byte and writes it back with the
// attributes and the size it was read with, whether or not the byte changed. A byte at or
// beyond a shorter variable's size lands in the buffer only and is not written.
static EFI_STATUS PatchLiveVariable(const DEFAULTS_PATCH &Patch, UINTN ReadSize) {
  UINT8 *Buffer = nullptr;
  EFI_STATUS Status = mBootServices->AllocatePool(EfiBootServicesData, ReadSize + 1,
                                                  reinterpret_cast<VOID **>(&Buffer));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT32 Attributes = 0;
  UINTN Size = ReadSize;
  Status = mRuntimeServices->GetVariable(Patch.Name, Patch.Guid, &Attributes, &Size, Buffer);
  if (!EFI_ERROR(Status)) {
    Buffer[Patch.DataByte] = Patch.Value;
    mRuntimeServices->SetVariable(Patch.Name, Patch.Guid, Attributes, Size, Buffer);
  }
  mBootServices->FreePool(Buffer);
  return Status;
}

EFI_STATUS PatchDefaultsForPanelBoard(void) {
  BOOLEAN GoOn;
  EFI_STATUS Status = PatchStoredDefaults(PanelPatches, 2, 2, &GoOn);
  if (!GoOn) {
    return Status;
  }
  // Without a readable PNP0501_1_NV the live Setup stays as it is.
  Status = PatchLiveVariable(PanelPatches[0], Pnp0501ReadSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return PatchLiveVariable(PanelPatches[1], SetupReadSize);
}

EFI_STATUS PatchDefaultsForStandardBoard(void) {
  BOOLEAN GoOn;
  EFI_STATUS Status = PatchStoredDefaults(StandardPatches, 1, 1, &GoOn);
  if (!GoOn) {
    return Status;
  }
  return PatchLiveVariable(StandardPatches[0], SetupReadSize);
}
