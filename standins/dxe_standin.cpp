// Stand-in DXE driver, started right before board_dxe (dependency BEFORE board_dxe's file):
//   - provides SMBIOS_EDIT_PROTOCOL as an adapter over the firmware's EFI_SMBIOS_PROTOCOL: the
//     structures board_dxe reads, deletes and rewrites are the firmware's real SMBIOS
//     structures (QEMU supplies them through its -smbios options);
//   - reads what the firmware's configuration-database interface (installed under
//     BOARD_INFO_PROTOCOL's GUID in the stock firmware) holds under tokens 5, 7 and 10 before
//     board_dxe runs, and again at ready to boot, and what tokens 1 and 33 answer;
//   - reads Setup, StdDefaults and PNP0501_1_NV from the real variable store before board_dxe
//     runs and again at ready to boot, and reports the bytes that changed;
//   - at ready to boot lists the SMBIOS structures of types 17, 41 and 8 before board_dxe's
//     fix-ups (its notification is queued before board_dxe's) and after them (a second event
//     signalled from the first runs behind every notification of the group), calls the hook
//     protocol's entries, has the SMM dispatcher stand-ins call board_smm's handlers, and
//     powers the machine off.
#include "board_interfaces.h"
#include "console.h"
#include "dispatch_guids.h"
#include "dxe_test_services.h"
#include "pi_smm.h"
#include "smm_message.h"
#include "standin_dxe.h"

namespace {

EFI_BOOT_SERVICES *gBS = nullptr;
EFI_RUNTIME_SERVICES *gRT = nullptr;
// Created by the entry point and signalled once, by AtReadyToBoot; its notification AfterFixUps
// writes the closing report.
EFI_EVENT gAfterFixUps = nullptr;

// ---- The configuration database under BOARD_INFO_PROTOCOL's GUID ------------------------------

constexpr UINTN StringTokens[] = {5, 7, 10};
constexpr UINTN LocatorTokens[] = {1, 33};
// A bounded copy of one token. Bytes holds at most the first 24 bytes, while Size keeps the full
// size the database gave, so that ShowToken can tell when the copy is cut.
struct TokenString {
  UINT8 Bytes[24];
  UINTN Size;
  bool Read;
};
// Filled by the entry point, in the order of StringTokens. The elements stay zero when the
// database was not found at that time.
TokenString gTokensBefore[3] = {};

// Looks the interface up afresh on each call; nullptr when nothing is installed under the GUID.
CONFIGURATION_DATABASE_PROTOCOL *Database() {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gBoardInfoProtocolGuid, nullptr, &Interface))) {
    return nullptr;
  }
  return static_cast<CONFIGURATION_DATABASE_PROTOCOL *>(Interface);
}

TokenString ReadToken(CONFIGURATION_DATABASE_PROTOCOL *Db, UINTN Token) {
  TokenString Result = {};
  const UINT8 *Data = static_cast<const UINT8 *>(Db->GetPtr(Token));
  Result.Size = Db->GetSize(Token);
  Result.Read = Data != nullptr;
  // Copies the smaller of Size and 24 bytes, and nothing for a null pointer. The rest of Bytes
  // stays zero from the initialisation, which lets ReportTokens compare the whole arrays.
  for (UINTN Index = 0; Data != nullptr && Index < sizeof(Result.Bytes) && Index < Result.Size;
       ++Index) {
    Result.Bytes[Index] = Data[Index];
  }
  return Result;
}

// The token's bytes, and the UTF-16 string they hold when they hold one.
void ShowToken(ConsoleLine &Line, const TokenString &Token) {
  UINTN Shown = Token.Size < sizeof(Token.Bytes) ? Token.Size : sizeof(Token.Bytes);
  // Judged by the first UTF-16 unit alone: it must be printable ASCII in little-endian order, so
  // the bytes 44 00 pass as 'D' and 01 00 do not.
  bool Text = Shown >= 2 && Token.Bytes[1] == 0 && Token.Bytes[0] >= 0x20 && Token.Bytes[0] < 0x7F;
  for (UINTN Index = 0; Index < Shown; ++Index) {
    Line.Text(Index == 0 ? "" : " ").Hex(Token.Bytes[Index], 2);
  }
  if (Shown < Token.Size) {
    Line.Text(" ...");
  }
  if (Text) {
    // 24 bytes make at most 12 characters, and the extra element keeps the string terminated. An
    // odd last byte appears in the hex dump but has no partner here and is left out of the string.
    CHAR16 String[sizeof(Token.Bytes) / 2 + 1] = {};
    for (UINTN Index = 0; Index + 1 < Shown; Index += 2) {
      String[Index / 2] = static_cast<CHAR16>(Token.Bytes[Index] | Token.Bytes[Index + 1] << 8);
    }
    Line.Text(" \"").Wide(String, sizeof(Token.Bytes) / 2).Text("\"");
  }
}

void ReportTokens() {
  CONFIGURATION_DATABASE_PROTOCOL *Db = Database();
  if (Db == nullptr) {
    ConsoleLine('X').Text("no interface under BOARD_INFO_PROTOCOL's GUID at ready to boot");
    return;
  }
  ConsoleLine('R', "board")
      .Text("  strings handed to BOARD_INFO_PROTOCOL (fields 5, 7, 10), read back "
            "by token number from the firmware's configuration database "
            "installed under its GUID (before board_dxe -> at ready to "
            "boot):");
  for (UINTN Index = 0; Index < 3; ++Index) {
    TokenString After = ReadToken(Db, StringTokens[Index]);
    const TokenString &Before = gTokensBefore[Index];
    // Two readings count as the same when the reported sizes and the kept 24 bytes agree. When
    // they do, the value is shown once, otherwise both readings are shown.
    bool Same = Before.Size == After.Size;
    for (UINTN Byte = 0; Byte < sizeof(After.Bytes); ++Byte) {
      Same = Same && Before.Bytes[Byte] == After.Bytes[Byte];
    }
    ConsoleLine Line('R', "board");
    Line.Text("    token ").Dec(StringTokens[Index]).Text(", ").Dec(After.Size).Text(" bytes: ");
    if (Same) {
      Line.Text("unchanged, ");
      ShowToken(Line, After);
    } else {
      ShowToken(Line, Before);
      Line.Text(" -> ");
      ShowToken(Line, After);
    }
  }
  for (UINTN Token : LocatorTokens) {
    ConsoleLine('R', "board")
        .Text("  token ")
        .Dec(Token)
        .Text(" (locator of device ")
        .Dec(Token)
        .Text("): ")
        .Hex(Db->Get16(Token), 4);
  }
}

// ---- Variables in the real store ---------------------------------------------------------------

struct StoredVariable {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
  // Pool memory from the first reading, kept until ReportVariables compares against it. It is null
  // when Status holds an error, so Status has to be tested before this pointer is used.
  UINT8 *Before;
  UINTN Size;
  UINT32 Attributes;
  EFI_STATUS Status;
};
// SnapshotVariables fills Before, Size, Attributes and Status at driver entry, and ReportVariables
// reads them at ready to boot. The names must stay within the 16 characters that the report
// prints.
StoredVariable gVariables[] = {
    {u"StdDefaults", &gStdDefaultsVariableGuid, nullptr, 0, 0, EFI_NOT_FOUND},
    {u"Setup", &gSetupVariableGuid, nullptr, 0, 0, EFI_NOT_FOUND},
    {u"PNP0501_1_NV", &gPnp0501VariableGuid, nullptr, 0, 0, EFI_NOT_FOUND},
};
// Size in bytes of the buffer for each reading. A variable larger than this is not cut:
// GetVariable fails with EFI_BUFFER_TOO_SMALL and that status is what gets recorded.
constexpr UINTN VariableMax = 0x4000;

EFI_STATUS ReadVariable(const StoredVariable &Variable, UINT8 **Data, UINTN *Size,
                        UINT32 *Attributes) {
  *Data = nullptr;
  *Size = VariableMax;
  if (EFI_ERROR(
          gBS->AllocatePool(EfiBootServicesData, VariableMax, reinterpret_cast<VOID **>(Data)))) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Size goes in as the buffer's capacity and comes back as the variable's length. After success
  // the caller owns the buffer; after an error it is freed here and the outputs become null and
  // zero, so that no caller sees a stale pointer.
  EFI_STATUS Status = gRT->GetVariable(Variable.Name, Variable.Guid, Attributes, Size, *Data);
  if (EFI_ERROR(Status)) {
    gBS->FreePool(*Data);
    *Data = nullptr;
    *Size = 0;
  }
  return Status;
}

void SnapshotVariables() {
  for (StoredVariable &Variable : gVariables) {
    Variable.Status =
        ReadVariable(Variable, &Variable.Before, &Variable.Size, &Variable.Attributes);
  }
}

void ReportVariables() {
  for (StoredVariable &Variable : gVariables) {
    UINT8 *After = nullptr;
    UINTN Size = 0;
    UINT32 Attributes = 0;
    EFI_STATUS Status = ReadVariable(Variable, &After, &Size, &Attributes);
    if (EFI_ERROR(Variable.Status)) {
      ConsoleLine('R', "vars")
          .Text("  ")
          .Wide(Variable.Name, 16)
          .Text(": not in the store before "
                "board_dxe (")
          .Status(Variable.Status)
          .Text("), after: ")
          .Status(Status);
      continue;
    }
    ConsoleLine('R', "vars")
        .Text("  ")
        .Wide(Variable.Name, 16)
        .Text(", attributes ")
        .Hex(Attributes)
        .Text(", ")
        .Dec(Size)
        .Text(" bytes (before: ")
        .Hex(Variable.Attributes)
        .Text(", ")
        .Dec(Variable.Size)
        .Text(" bytes)");
    UINTN Changed = 0;
    // Only offsets that both readings have are compared. A variable that grew or shrank shows this
    // through the two sizes in the line above.
    for (UINTN Offset = 0; After != nullptr && Offset < Size && Offset < Variable.Size; ++Offset) {
      if (After[Offset] != Variable.Before[Offset]) {
        // Counting goes on past the limit while printing stops: with 20 changed bytes, 16 get a
        // line of their own and the closing line gives the total of 20.
        if (++Changed <= 16) {
          ConsoleLine('R', "vars")
              .Text("    offset ")
              .Dec(Offset)
              .Text(": ")
              .Hex(Variable.Before[Offset], 2)
              .Text(" -> ")
              .Hex(After[Offset], 2);
        }
      }
    }
    if (Changed == 0) {
      ConsoleLine('R', "vars").Text("    no byte changed");
    } else if (Changed > 16) {
      ConsoleLine('R', "vars").Text("    ... ").Dec(Changed).Text(" bytes changed in all");
    }
    if (After != nullptr) {
      gBS->FreePool(After);
    }
  }
}

// ---- SMBIOS: the adapter and the listings ----------------------------------------------------

EFI_SMBIOS_PROTOCOL *Smbios() {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiSmbiosProtocolGuid, nullptr, &Interface))) {
    return nullptr;
  }
  return static_cast<EFI_SMBIOS_PROTOCOL *>(Interface);
}

// The structure with Handle, or nullptr.
EFI_SMBIOS_TABLE_HEADER *FindStructure(EFI_SMBIOS_PROTOCOL *Table, UINT16 Handle) {
  // The reserved handle asks GetNext for the first structure, and each call then moves Next along.
  // The null type argument makes the walk cover structures of every type.
  EFI_SMBIOS_HANDLE Next = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER *Record = nullptr;
  // The bound ends the walk even if GetNext never reports the end of the table.
  for (UINTN Guard = 0; Guard < 4096; ++Guard) {
    if (EFI_ERROR(Table->GetNext(Table, &Next, nullptr, &Record, nullptr))) {
      return nullptr;
    }
    if (Record->Handle == Handle) {
      return Record;
    }
  }
  return nullptr;
}

// ' (type T "first string")' of a structure.
void Describe(ConsoleLine &Line, const EFI_SMBIOS_TABLE_HEADER *Record) {
  // The strings begin directly after the formatted area, whose length the header gives. A
  // structure without strings has a zero byte there and prints as an empty pair of quotes.
  const UINT8 *Strings = reinterpret_cast<const UINT8 *>(Record) + Record->Length;
  Line.Text(" (type ").Dec(Record->Type).Text(" \"").Ascii(Strings, 40).Text("\")");
}

// What AdapterRead remembers about each copy it hands out, so that AdapterWrite can check that a
// copy coming back belongs to the handle, kept its shape, and differs only in reported bytes.
// Entries are never released, so 16 successful reads are the limit for a run.
struct IssuedCopy {
  UINT16 Token;
  UINT16 Handle;
  UINT8 Length;
  // The formatted area as it was read, before the caller could edit its copy. The length is a
  // single byte, so 255 bytes hold the largest possible area.
  UINT8 Formatted[255];
  UINTN Size; // formatted area and strings
};
constexpr UINTN IssuedMax = 16;
IssuedCopy gIssued[IssuedMax] = {};
UINTN gIssuedCount = 0;
// Counts calls to the three adapter entries, failed ones included. AtEndOfDxe expects it to be
// zero still, and AfterFixUps expects it to have moved.
UINTN gEditCalls = 0;

EFI_STATUS EFIAPI AdapterDelete(UINT16 Handle) {
  ++gEditCalls;
  EFI_SMBIOS_PROTOCOL *Table = Smbios();
  ConsoleLine Line('R', "smbios");
  Line.Text("    deleted ").Hex(Handle, 4);
  if (Table == nullptr) {
    Line.Text(" -> EFI_NOT_FOUND (no SMBIOS protocol)");
    return EFI_NOT_FOUND;
  }
  EFI_SMBIOS_TABLE_HEADER *Record = FindStructure(Table, Handle);
  // The description has to come before the removal, because Record points at the structure in the
  // table and must not be read once Remove has taken it out.
  if (Record != nullptr) {
    Describe(Line, Record);
  }
  // An unknown handle is answered with EFI_NOT_FOUND without troubling the firmware's protocol.
  EFI_STATUS Status = Record != nullptr ? Table->Remove(Table, Handle) : EFI_NOT_FOUND;
  Line.Text(" -> ").Status(Status);
  return Status;
}

// Size of a structure including its strings, which end with two zero bytes. With a formatted
// length of 27 and the one string "A", the scan stops at offset 28 and the result is 30; without
// strings it stops at 27 and gives 29. If no double zero lies within Limit, the result is Limit +
// 1 for a formatted area shorter than Limit, which AdapterWrite then rejects as a changed size.
UINTN StructureSize(const UINT8 *Bytes, UINTN Limit) {
  UINTN Offset = Bytes[1];
  while (Offset + 1 < Limit && !(Bytes[Offset] == 0 && Bytes[Offset + 1] == 0)) {
    ++Offset;
  }
  return Offset + 2;
}

// Finds the requested structure, gives the caller an editable pool copy of it and a token that
// AdapterWrite will ask for. The copy belongs to the caller: no adapter entry frees it.
EFI_STATUS EFIAPI AdapterRead(UINT8 Type, UINT8 Instance, VOID **Copy, UINT16 *Token) {
  ++gEditCalls;
  ConsoleLine Line('R', "smbios");
  Line.Text("  read type ").Dec(Type).Text(" instance ").Dec(Instance).Text(" -> ");
  EFI_SMBIOS_PROTOCOL *Table = Smbios();
  if (Copy == nullptr || Token == nullptr || Table == nullptr) {
    Line.Text("EFI_INVALID_PARAMETER");
    ConsoleLine('X').Text("ReadStructure without a place for the copy or the token");
    return EFI_INVALID_PARAMETER;
  }
  // Instances count from 1 in the order the table holds the structures of the type.
  EFI_SMBIOS_HANDLE Next = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TYPE Wanted = Type;
  EFI_SMBIOS_TABLE_HEADER *Record = nullptr;
  UINTN Seen = 0;
  for (UINTN Guard = 0; Guard < 4096; ++Guard) {
    if (EFI_ERROR(Table->GetNext(Table, &Next, &Wanted, &Record, nullptr))) {
      // Record may still point at the structure of the previous round, so it is cleared to mark
      // that the wanted instance does not exist.
      Record = nullptr;
      break;
    }
    // Seen is raised before the comparison, so instance 1 matches the first structure, while
    // instance 0 matches none and the walk runs to the end of the table.
    if (++Seen == Instance) {
      break;
    }
  }
  // A full list of issued copies gets the same answer as a missing structure, and gets it before
  // any memory is allocated.
  if (Record == nullptr || gIssuedCount >= IssuedMax) {
    Line.Text("EFI_NOT_FOUND");
    return EFI_NOT_FOUND;
  }
  UINTN Size = StructureSize(reinterpret_cast<const UINT8 *>(Record), 0x10000);
  UINT8 *Bytes = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, reinterpret_cast<VOID **>(&Bytes)))) {
    Line.Text("EFI_OUT_OF_RESOURCES");
    return EFI_OUT_OF_RESOURCES;
  }
  gBS->CopyMem(Bytes, Record, Size);
  IssuedCopy &Issued = gIssued[gIssuedCount];
  // The token is the entry's index plus 0x100: the first read gives 0x100 and the third 0x102.
  // Since entries are not reused, no two reads share a token.
  Issued.Token = static_cast<UINT16>(0x100 + gIssuedCount);
  Issued.Handle = Record->Handle;
  Issued.Length = Record->Length;
  Issued.Size = Size;
  gBS->CopyMem(Issued.Formatted, Record, Record->Length);
  ++gIssuedCount;
  *Copy = Bytes;
  *Token = Issued.Token;
  Line.Hex(Record->Handle, 4);
  Describe(Line, Record);
  return EFI_SUCCESS;
}

// Replaces a structure with the caller's edited copy: checks the copy against the entry its token
// names, removes the old structure, adds the new one under the same handle, and lists the
// formatted bytes that differ.
EFI_STATUS EFIAPI AdapterWrite(UINT16 Handle, VOID *Copy, UINT16 Token) {
  ++gEditCalls;
  const IssuedCopy *Issued = nullptr;
  for (UINTN Index = 0; Index < gIssuedCount; ++Index) {
    if (gIssued[Index].Token == Token) {
      Issued = &gIssued[Index];
    }
  }
  EFI_SMBIOS_PROTOCOL *Table = Smbios();
  const UINT8 *Bytes = static_cast<const UINT8 *>(Copy);
  // The token alone is not enough: it must have been issued for this very handle. It stays valid
  // after a write, so a second write with it is compared with the bytes first read.
  if (Issued == nullptr || Issued->Handle != Handle || Bytes == nullptr || Table == nullptr) {
    ConsoleLine('X')
        .Text("WriteStructure of handle ")
        .Hex(Handle, 4)
        .Text(" with token ")
        .Hex(Token, 4)
        .Text(", which no ReadStructure of that handle gave");
    return EFI_INVALID_PARAMETER;
  }
  // The size that was issued bounds the scan, so a copy whose closing zeros were overwritten is
  // not read beyond its allocation.
  UINTN Size = StructureSize(Bytes, Issued->Size);
  // Type, formatted length and total size must be as issued. Edits may change bytes in place but
  // not move the strings or lengthen the structure.
  if (Bytes[1] != Issued->Length || Size != Issued->Size || Bytes[0] != Issued->Formatted[0]) {
    ConsoleLine('X')
        .Text("WriteStructure of handle ")
        .Hex(Handle, 4)
        .Text(": type ")
        .Dec(Bytes[0])
        .Text(", formatted length ")
        .Dec(Bytes[1])
        .Text(", ")
        .Dec(Size)
        .Text(" bytes; the structure read was type ")
        .Dec(Issued->Formatted[0])
        .Text(", ")
        .Dec(Issued->Length)
        .Text(", ")
        .Dec(Issued->Size)
        .Text(" bytes");
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMBIOS_TABLE_HEADER *Old = FindStructure(Table, Handle);
  EFI_STATUS Status = EFI_NOT_FOUND;
  {
    // The surrounding braces matter: they destroy Line, and so write its newline, before the loop
    // below starts a line for each changed offset.
    ConsoleLine Line('R', "smbios");
    Line.Text("    rewrote ").Hex(Handle, 4);
    if (Old != nullptr) {
      Describe(Line, Old);
    }
    UINT8 *Record = nullptr;
    Status = gBS->AllocatePool(EfiBootServicesData, Size, reinterpret_cast<VOID **>(&Record));
    if (!EFI_ERROR(Status)) {
      gBS->CopyMem(Record, Copy, Size);
      // The handle is written into a private copy, low byte first, so 0x1102 is stored as 02 11.
      // Whatever the caller left in these two bytes has no effect, and the caller's own buffer is
      // not modified.
      Record[2] = static_cast<UINT8>(Handle);
      Record[3] = static_cast<UINT8>(Handle >> 8);
      // Removal comes first because Add refuses a handle that is still in use. If the removal
      // fails, nothing is added and its status is returned.
      Status = Old != nullptr ? Table->Remove(Table, Handle) : EFI_NOT_FOUND;
      // Passing the old handle instead of the reserved value asks for the same handle again, so
      // that references from other structures still hold.
      EFI_SMBIOS_HANDLE Place = Handle;
      if (!EFI_ERROR(Status)) {
        Status =
            Table->Add(Table, nullptr, &Place, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(Record));
      }
      gBS->FreePool(Record);
    }
    Line.Text(" -> ").Status(Status);
  }
  // Starts after the four header bytes: type and length were checked above and the handle is set
  // by this function. The differences are listed whatever the outcome of the rewrite, and the
  // strings are not compared.
  for (UINTN Offset = 4; Offset < Issued->Length; ++Offset) {
    if (Bytes[Offset] != Issued->Formatted[Offset]) {
      ConsoleLine('R', "smbios")
          .Text("      offset ")
          .Dec(Offset)
          .Text(": ")
          .Hex(Issued->Formatted[Offset], 2)
          .Text(" -> ")
          .Hex(Bytes[Offset], 2);
    }
  }
  return Status;
}

// Static storage, because the installed protocol hands out this object's address and board_dxe
// calls through it long after the entry point has returned.
SMBIOS_EDIT_PROTOCOL gAdapter = {};

// The structures of types 17, 41 and 8 in the firmware's table, as its own protocol lists them.
void ListSmbios(const char *When) {
  EFI_SMBIOS_PROTOCOL *Table = Smbios();
  if (Table == nullptr) {
    ConsoleLine('X').Text("no EFI_SMBIOS_PROTOCOL in the firmware");
    return;
  }
  static constexpr UINT8 Types[] = {17, 41, 8};
  for (UINT8 Type : Types) {
    ConsoleLine Line('R', "smbios");
    Line.Text("  ").Text(When).Text(", type ").Dec(Type).Text(":");
    // The handle is reset for each type, so every walk starts at the beginning of the table and
    // lists the handles in table order.
    EFI_SMBIOS_HANDLE Next = SMBIOS_HANDLE_PI_RESERVED;
    EFI_SMBIOS_TYPE Wanted = Type;
    EFI_SMBIOS_TABLE_HEADER *Record = nullptr;
    UINTN Count = 0;
    for (UINTN Guard = 0; Guard < 4096; ++Guard) {
      if (EFI_ERROR(Table->GetNext(Table, &Next, &Wanted, &Record, nullptr))) {
        break;
      }
      Line.Text(" ").Hex(Record->Handle, 4);
      ++Count;
    }
    if (Count == 0) {
      Line.Text(" none");
    }
  }
}

// ---- SMM ---------------------------------------------------------------------------------------

struct CommBuffer {
  EFI_SMM_COMMUNICATE_HEADER Header;
  StandinSmmMessage Message;
};

// Names the event without its phase for sleep states, because ReportSmm adds "entry" or "exit" to
// those; the power button's phase is part of the name here. A sleep type beyond S5 gives "S?"
// instead of an index outside the array.
const char *EventName(const SmmRegistration &Registration) {
  if (Registration.Dispatcher == SmmPowerButtonDispatcher) {
    return Registration.Phase == 0 ? "power button" : "power button exit";
  }
  static constexpr const char *Sx[] = {"S0", "S1", "S2", "S3", "S4", "S5"};
  return Registration.Type < 6 ? Sx[Registration.Type] : "S?";
}

void ReportSmm() {
  EFI_LOADED_IMAGE_PROTOCOL *BoardSmm = LoadedImageOfFile(gBS, gBoardSmmFileGuid);
  if (BoardSmm == nullptr) {
    // A driver that was not started is reported as a marker, not as an 'X' line, so this alone
    // does not fail the run.
    ConsoleLine('M').Text("smm-not-started");
    return;
  }
  ConsoleLine('R', "smi")
      .Text("  board_smm loaded at ")
      .Hex(reinterpret_cast<UINTN>(BoardSmm->ImageBase))
      .Text(", ")
      .Dec(BoardSmm->ImageSize)
      .Text(" bytes");
  VOID *Interface = nullptr;
  CommBuffer *Buffer = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr, &Interface)) ||
      EFI_ERROR(gBS->AllocatePool(EfiRuntimeServicesData, sizeof(CommBuffer),
                                  reinterpret_cast<VOID **>(&Buffer)))) {
    ConsoleLine('X').Text("no SMM communication with the dispatcher stand-ins");
    return;
  }
  auto *Comm = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL *>(Interface);
  // Zeroing the buffer gives the check after Communicate its meaning: Handled can then read 1 only
  // if something answered the message, even where the call itself reports success.
  gBS->SetMem(Buffer, sizeof(*Buffer), 0);
  Buffer->Header.HeaderGuid = gStandinSmmCommGuid;
  Buffer->Header.MessageLength = sizeof(StandinSmmMessage);
  Buffer->Message.Command = StandinSmmRaise;
  Buffer->Message.ImageBase = reinterpret_cast<UINT64>(BoardSmm->ImageBase);
  Buffer->Message.ImageSize = BoardSmm->ImageSize;
  UINTN Size = sizeof(*Buffer);
  EFI_STATUS Status = Comm->Communicate(Comm, Buffer, &Size);
  const StandinSmmMessage &Message = Buffer->Message;
  if (EFI_ERROR(Status) || Message.Handled != 1) {
    ConsoleLine('X').Text("the dispatcher stand-ins did not answer: ").Status(Status);
    return;
  }
  // The reported count may exceed what the message has room for, so the loop is held to the length
  // of the array.
  UINTN Kept =
      Message.Registrations < SmmRegistrationsMax ? Message.Registrations : SmmRegistrationsMax;
  UINTN Ours = 0;
  UINT64 FirstHandler = 0;
  for (UINTN Index = 0; Index < Kept; ++Index) {
    const SmmRegistration &Registration = Message.Registration[Index];
    // One unsigned comparison tests both ends of the image. With base 0x1000 and size 0x200,
    // caller 0x1180 gives 0x180 and lies inside, while 0x0FFF wraps to a huge value and lies
    // outside.
    bool ByBoardSmm = Registration.Caller - Message.ImageBase < Message.ImageSize;
    ConsoleLine Line('R', "smi");
    Line.Text("  ").Text(EventName(Registration));
    if (Registration.Dispatcher == SmmSxDispatcher) {
      Line.Text(Registration.Phase == 0 ? " entry" : " exit");
    }
    Line.Text(": handler ")
        .Hex(Registration.Function)
        .Text(", context at ")
        .Hex(Registration.Context)
        .Text(", by ");
    if (!ByBoardSmm) {
      Line.Text("another image (caller ").Hex(Registration.Caller).Text(")");
      continue;
    }
    // The first registration made by board_smm sets the handler address that its later ones must
    // share, as BoardSmmRegisterCallbacks passes the same callback each time.
    if (Ours == 0) {
      FirstHandler = Registration.Function;
    }
    ++Ours;
    Line.Text("board_smm +").Hex(Registration.Caller - Message.ImageBase);
    if ((Registration.Flags & SmmRegistrationCalled) != 0) {
      Line.Text(", raised -> ").Status(Registration.HandlerStatus);
    }
    // A registration is expected when it is for an entry phase, uses the common handler, concerns
    // the power button or S3 to S5, and its handler lies within board_smm's image.
    bool Expected = Registration.Phase == 0 && Registration.Function == FirstHandler &&
                    (Registration.Dispatcher == SmmPowerButtonDispatcher ||
                     (Registration.Type >= 3 && Registration.Type <= 5)) &&
                    Registration.Function - Message.ImageBase < Message.ImageSize;
    if (!Expected || (Registration.Flags & SmmRegistrationBadContext) != 0) {
      ConsoleLine('X')
          .Text("board_smm registration not among S3, S4, S5 entry and power button "
                "with its one handler: dispatcher ")
          .Dec(Registration.Dispatcher)
          .Text(" type ")
          .Dec(Registration.Type)
          .Text(" phase ")
          .Dec(Registration.Phase);
    }
  }
  // S3, S4, S5 and the power button make four. BoardSmmRegisterCallbacks returns success even when
  // it stops early, so a missing registration shows up in this count and not in the driver's
  // status.
  if (Ours != 4) {
    ConsoleLine('X').Text("board_smm made ").Dec(Ours).Text(" registrations, not 4");
  }
  gBS->FreePool(Buffer);
}

// ---- The hook protocol -----------------------------------------------------------------------

void ReportHookProtocol() {
  BOARD_HOOK_PROTOCOL *Hook = nullptr;
  EFI_STATUS Status =
      gBS->LocateProtocol(&gBoardHookProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Hook));
  if (EFI_ERROR(Status) || Hook == nullptr) {
    ConsoleLine('X').Text("BOARD_HOOK_PROTOCOL not installed: ").Status(Status);
    return;
  }
  // The other entries, called as board-sim calls them (entry 4 below).
  ConsoleLine('R', "status").Text("  hook protocol");
  // Views the protocol as a plain array of ten pointers, so that each entry can be tested for null
  // by its index before it is called or described.
  const VOID *const *Entries = reinterpret_cast<const VOID *const *>(Hook);
  for (UINTN Index = 0; Index < 10; ++Index) {
    ConsoleLine Line('R', "status");
    Line.Text("    entry ").Dec(Index).Text(": ");
    if (Entries[Index] == nullptr) {
      Line.Text("null");
    } else if (Index == 0 || Index == 2 || Index == 5) {
      // Entries 0, 2 and 5 share one signature and answer yes or no; entries 1 and 6 return a
      // status. The remaining ones, apart from 4, are only reported as set.
      BOARD_HOOK_QUERY Query = Index == 0 ? Hook->Entry0 : Index == 2 ? Hook->Entry2 : Hook->Entry5;
      Line.Text(Query() ? "TRUE" : "FALSE");
    } else if (Index == 1 || Index == 6) {
      Line.Status((Index == 1 ? Hook->Entry1 : Hook->Entry6)());
    } else if (Index == 4) {
      Line.Text("the MAC entry (MAC addresses above)");
    } else {
      Line.Text("set (not called)");
    }
  }
  UINT8 First[12];
  UINT8 Second[9];
  // The fill value makes untouched bytes visible: any byte that entry 4 does not write is printed
  // as 0xEE.
  gBS->SetMem(First, sizeof(First), 0xEE);
  gBS->SetMem(Second, sizeof(Second), 0xEE);
  Status = Hook->Entry4(First, Second);
  ConsoleLine('R', "mac").Text("  hook protocol entry 4 -> ").Status(Status);
  {
    ConsoleLine Line('R', "mac");
    Line.Text("  device 1 (first buffer, bytes 4-9):");
    for (UINTN Index = 4; Index < 10; ++Index) {
      Line.Text(" ").Hex(First[Index], 2);
    }
  }
  ConsoleLine Line('R', "mac");
  Line.Text("  device 33 (second buffer, bytes 1-6):");
  for (UINTN Index = 1; Index < 7; ++Index) {
    Line.Text(" ").Hex(Second[Index], 2);
  }
  Line.Text("; byte 0: ").Hex(Second[0], 2);
}

// ---- Ready to boot -----------------------------------------------------------------------------

VOID EFIAPI AfterFixUps(EFI_EVENT Event, VOID *) {
  // Closing the event makes this a one-time notification.
  gBS->CloseEvent(Event);
  // The SMBIOS listing pairs with the one AtEndOfDxe wrote, and the later reports compare with the
  // snapshots taken at driver entry. All of them must be done before the shutdown at the end,
  // which does not return.
  ListSmbios("after ready to boot");
  if (gEditCalls == 0) {
    ConsoleLine('X').Text("board_dxe's ready-to-boot fix-ups made no SMBIOS_EDIT call");
  }
  ReportTokens();
  ReportVariables();
  ReportHookProtocol();
  ReportSmm();
  ConsoleLine('M').Text("report-complete");
  ResetSystemService(gRT)(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
}

// The end of DXE, before the boot manager's ready to boot: every driver has run, the firmware's
// SMBIOS structures are all in.
VOID EFIAPI AtEndOfDxe(EFI_EVENT Event, VOID *) {
  gBS->CloseEvent(Event);
  ListSmbios("before ready to boot");
  // An edit made this early would mean that the listing just written is no longer the state before
  // the fix-ups.
  if (gEditCalls != 0) {
    ConsoleLine('X').Text("SMBIOS_EDIT called before ready to boot");
  }
}

// Queued with every notification of the ready-to-boot group, board_dxe's among them, in an
// order the core chooses: the report waits for an event signalled from here, which runs behind
// all of them.
VOID EFIAPI AtReadyToBoot(EFI_EVENT Event, VOID *) {
  // Ready to boot can be signalled again for a further boot attempt; with the event closed, the
  // report is not started a second time.
  gBS->CloseEvent(Event);
  ConsoleLine('M').Text("ready-to-boot");
  gBS->SignalEvent(gAfterFixUps);
}

} // namespace

extern "C" EFI_STATUS EFIAPI StandinDxeEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  // Both service pointers are set before anything else, since the helpers called below reach the
  // firmware through them.
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  ConsoleLine('M').Text("dxe-standin");
  CONFIGURATION_DATABASE_PROTOCOL *Db = Database();
  if (Db == nullptr) {
    ConsoleLine('X').Text("no interface under BOARD_INFO_PROTOCOL's GUID before board_dxe");
  } else {
    // These readings and the variable snapshot have to be taken here, while board_dxe has not yet
    // run; later there would be no earlier state to compare with.
    for (UINTN Index = 0; Index < 3; ++Index) {
      gTokensBefore[Index] = ReadToken(Db, StringTokens[Index]);
    }
  }
  SnapshotVariables();
  // The entries are filled in before the installation, because the protocol can be found and
  // called as soon as it is installed.
  gAdapter.DeleteStructure = AdapterDelete;
  gAdapter.ReadStructure = AdapterRead;
  gAdapter.WriteStructure = AdapterWrite;
  // A null handle makes the installation create a new handle for the protocol.
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Handle, &gSmbiosEditProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &gAdapter);
  if (EFI_ERROR(Status)) {
    ConsoleLine('X').Text("SMBIOS_EDIT_PROTOCOL adapter not installed: ").Status(Status);
  }
  EFI_EVENT ReadyToBoot = nullptr;
  EFI_EVENT EndOfDxe = nullptr;
  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AtEndOfDxe, nullptr,
                     &gEfiEndOfDxeEventGroupGuid, &EndOfDxe);
  Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AtReadyToBoot, nullptr,
                              &gEfiEventReadyToBootGuid, &ReadyToBoot);
  // This event belongs to no group, so only the explicit signal from AtReadyToBoot triggers it. It
  // has the same TPL as the ready-to-boot notification, which places it behind the notifications
  // already queued at that level.
  EFI_STATUS After =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AfterFixUps, nullptr, &gAfterFixUps);
  if (EFI_ERROR(Status) || EFI_ERROR(After)) {
    ConsoleLine('X').Text("ready-to-boot events not created: ").Status(Status);
  }
  // Success is returned even after a problem was reported. An error would make the firmware unload
  // the image, and the adapter and the notifications would then point into freed memory.
  return EFI_SUCCESS;
}
