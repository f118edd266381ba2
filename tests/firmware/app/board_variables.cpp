/*
 * Builds the known byte images of three firmware variables, writes them through runtime services
 * and later compares what the store returns with the images expected after patching.
 * BoardVariableTable drives both directions: Store calls each entry's Build with Patched false,
 * and CheckPatchedForStandardBoard hands each entry to CheckVariable, which calls the same Build
 * with Patched true. Expected and stored contents therefore come from one generator and differ in
 * a single byte at most. Store has to run first, since the check only reads the store.
 */
#include "board_variables.h"

#include "board_interfaces.h"

static constexpr UINT32 LiveAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// The stored defaults are not visible at runtime: the write-back must keep exactly that.
static constexpr UINT32 StdDefaultsAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

static constexpr UINTN SetupSize = 3856;
// Set to 1 on standard boards with revision below 2; stored as 0 so that the change shows.
static constexpr UINTN StandardBoardSetupByte = 3574;

static constexpr UINT8 Pnp0501Data[] = {0x5A, 0xC3, 0x01};
static constexpr UINTN Pnp0501Size = sizeof(Pnp0501Data);

// StdDefaults: a PNP0501_1_NV record first, so the walk has to step over a record that is not
// the one it patches, then the Setup record.
static constexpr UINTN NvarHeaderSize = 11; // signature, size, five bytes not read by the walk
// The array size counts the terminating NUL, 13 bytes here and 6 for "Setup", which matches
// PutNvarHeader, since it writes the NUL too.
static constexpr char Pnp0501RecordName[] = "PNP0501_1_NV";
static constexpr char SetupRecordName[] = "Setup";
// 11 + 13 + 3 = 27 bytes, so the Setup record starts at offset 27 of the image.
static constexpr UINTN Pnp0501RecordSize = NvarHeaderSize + sizeof(Pnp0501RecordName) + Pnp0501Size;
static constexpr UINTN SetupRecordSize = NvarHeaderSize + sizeof(SetupRecordName) + SetupSize;
// Offset of the first Setup data byte within StdDefaults: 27 + 11 + 6 = 44.
static constexpr UINTN SetupRecordData =
    Pnp0501RecordSize + NvarHeaderSize + sizeof(SetupRecordName);
static constexpr UINTN StdDefaultsSize = Pnp0501RecordSize + SetupRecordSize;
// 27 + 3873 = 3900. A changed name or data length stops the build here instead of silently moving
// the patched offset.
static_assert(StdDefaultsSize == 3900);

// Distinct patterns for the live Setup and the stored one, so that a byte copied from one to
// the other is seen.
static UINT8 LiveSetupByte(UINTN Index) {
  // The cast keeps the low eight bits. The odd factor makes the pattern run through 256 different
  // values before it repeats, so a shifted block shows up as well.
  return static_cast<UINT8>(Index * 7 + 3);
}
static UINT8 StoredSetupByte(UINTN Index) {
  return static_cast<UINT8>(Index * 13 + 5);
}

static void FillSetup(UINT8 *Data, UINT8 (*Pattern)(UINTN), bool Patched) {
  for (UINTN Index = 0; Index < SetupSize; ++Index) {
    Data[Index] = Pattern(Index);
  }
  // Has to follow the loop, which has just put a pattern value into this byte.
  Data[StandardBoardSetupByte] = Patched ? 1 : 0;
}

// Writes the header and the name, NUL included, and returns the address where the caller must
// place the record's data. Size is the length of the whole record, not of the data alone.
static UINT8 *PutNvarHeader(UINT8 *Record, UINTN Size, const char *Name) {
  Record[0] = 'N';
  Record[1] = 'V';
  Record[2] = 'A';
  Record[3] = 'R';
  // Low byte first, in 16 bits: the Setup record's 3873 is 0x0F21 and is stored as 0x21, 0x0F.
  Record[4] = static_cast<UINT8>(Size);
  Record[5] = static_cast<UINT8>(Size >> 8);
  Record[6] = 0x83;
  Record[7] = Record[8] = Record[9] = Record[10] = 0;
  UINT8 *Cursor = Record + NvarHeaderSize;
  // Testing the character after it has been copied is what carries the NUL into the record.
  do {
    *Cursor++ = static_cast<UINT8>(*Name);
  } while (*Name++ != 0);
  return Cursor;
}

static void BuildLiveSetup(UINT8 *Data, bool Patched) {
  FillSetup(Data, LiveSetupByte, Patched);
}

// The flag is unnamed because these bytes are the same before and after the patch; the parameter
// is there to fit the Build pointer.
static void BuildPnp0501(UINT8 *Data, bool) {
  for (UINTN Index = 0; Index < Pnp0501Size; ++Index) {
    Data[Index] = Pnp0501Data[Index];
  }
}

// The two records lie back to back without padding, so the second header goes exactly where the
// first record's size field says it ends.
static void BuildStdDefaults(UINT8 *Image, bool Patched) {
  UINT8 *Data = PutNvarHeader(Image, Pnp0501RecordSize, Pnp0501RecordName);
  BuildPnp0501(Data, Patched);
  Data = PutNvarHeader(Image + Pnp0501RecordSize, SetupRecordSize, SetupRecordName);
  FillSetup(Data, StoredSetupByte, Patched);
}

// The last column is an offset into the whole variable: 3574 for Setup, 44 + 3574 = 3618 for
// StdDefaults. For PNP0501_1_NV it equals the size, 3, an index no byte has.
static const BoardVariables::Variable BoardVariableTable[] = {
    {"Setup", u"Setup", &gSetupVariableGuid, LiveAttributes, SetupSize, BuildLiveSetup,
     StandardBoardSetupByte},
    {"StdDefaults", u"StdDefaults", &gStdDefaultsVariableGuid, StdDefaultsAttributes,
     StdDefaultsSize, BuildStdDefaults, SetupRecordData + StandardBoardSetupByte},
    {"PNP0501_1_NV", u"PNP0501_1_NV", &gPnp0501VariableGuid, LiveAttributes, Pnp0501Size,
     BuildPnp0501, Pnp0501Size},
};

// Room for a variable that grew: the read-back must show the size, not fail on it.
static constexpr UINTN ReadSlack = 64;
// StdDefaults is the largest of the three, so one buffer of 3900 + 64 = 3964 bytes serves each of
// them.
static constexpr UINTN BufferSize = StdDefaultsSize + ReadSlack;

void BoardVariables::Store() {
  UINT8 *Data = nullptr;
  EFI_STATUS Status =
      BootServices->AllocatePool(EfiBootServicesData, BufferSize, reinterpret_cast<VOID **>(&Data));
  if (!Report.CheckStatus(Status, EFI_SUCCESS, "allocate the variable buffer")) {
    return;
  }
  for (const Variable &Stored : BoardVariableTable) {
    Report.SetSubject(Stored.Label);
    // The buffer is reused without clearing: Build fills all Size bytes, and only those are passed
    // on.
    Stored.Build(Data, false);
    Status = RuntimeServices->SetVariable(Stored.Name, Stored.Guid, Stored.Attributes, Stored.Size,
                                          Data);
    Report.CheckStatus(Status, EFI_SUCCESS, "stored");
  }
  // Without this, checks made later would still be printed under the last variable's label.
  Report.SetSubject(nullptr);
  BootServices->FreePool(Data);
}

// Both buffers are allocated once and shared by all table entries. If the second allocation fails,
// the first buffer is still released below.
void BoardVariables::CheckPatchedForStandardBoard() {
  UINT8 *Want = nullptr;
  UINT8 *Seen = nullptr;
  EFI_STATUS Status =
      BootServices->AllocatePool(EfiBootServicesData, BufferSize, reinterpret_cast<VOID **>(&Want));
  if (!EFI_ERROR(Status)) {
    Status = BootServices->AllocatePool(EfiBootServicesData, BufferSize,
                                        reinterpret_cast<VOID **>(&Seen));
  }
  if (Report.CheckStatus(Status, EFI_SUCCESS, "allocate the read-back buffers")) {
    for (const Variable &Expected : BoardVariableTable) {
      Report.SetSubject(Expected.Label);
      CheckVariable(Expected, Want, Seen);
    }
    Report.SetSubject(nullptr);
  }
  if (Want != nullptr) {
    BootServices->FreePool(Want);
  }
  if (Seen != nullptr) {
    BootServices->FreePool(Seen);
  }
}

void BoardVariables::CheckVariable(const Variable &Expected, UINT8 *Want, UINT8 *Seen) {
  UINT32 Attributes = 0;
  // In and out: GetVariable takes the capacity and gives back the actual length. A variable larger
  // than 3964 bytes fails the read-back check instead.
  UINTN Size = BufferSize;
  EFI_STATUS Status =
      RuntimeServices->GetVariable(Expected.Name, Expected.Guid, &Attributes, &Size, Seen);
  if (!Report.CheckStatus(Status, EFI_SUCCESS, "read back")) {
    return;
  }
  Report.CheckValue(Attributes, Expected.Attributes, "attributes kept");
  Report.CheckValue(Size, Expected.Size, "size kept");

  Expected.Build(Want, true);
  if (Expected.PatchedOffset < Expected.Size) {
    ReportLine Offset;
    Offset.Text("offset ").Dec(Expected.PatchedOffset).Text(" holds ");
    // The size test comes first so that a variable that came back too short fails the check
    // without a leftover buffer byte being read as its content.
    Report.Check(Size > Expected.PatchedOffset && Seen[Expected.PatchedOffset] == 1,
                 Expected.PatchedOffset == StandardBoardSetupByte
                     ? "byte 3574 set to 1"
                     : "Setup record byte 3574 set to 1",
                 Offset.Hex(Size > Expected.PatchedOffset ? Seen[Expected.PatchedOffset] : 0));
  }

  // Every other byte as stored.
  UINTN Compared = Size < Expected.Size ? Size : Expected.Size;
  // Only the length common to both is compared; a longer or shorter variable has already failed
  // the size check.
  UINTN Differences = 0;
  UINTN FirstDifference = 0;
  for (UINTN Index = 0; Index < Compared; ++Index) {
    // The patched byte has its own check above, so a missing patch is not reported a second time
    // here. For PNP0501_1_NV the offset 3 is never reached and all three bytes count.
    if (Index != Expected.PatchedOffset && Seen[Index] != Want[Index]) {
      // The old count is tested, so only the first mismatch sets the position.
      if (Differences++ == 0) {
        FirstDifference = Index;
      }
    }
  }
  ReportLine Detail;
  Detail.Dec(Differences).Text(" bytes differ, first at ").Dec(FirstDifference);
  Report.Check(Differences == 0,
               Expected.PatchedOffset < Expected.Size ? "every other byte unchanged"
                                                      : "every byte unchanged",
               Detail);
}
