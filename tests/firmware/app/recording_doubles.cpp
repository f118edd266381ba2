/*
 * Implements two fake protocol interfaces whose functions write their arguments into global logs
 * and return fixed answers. The Init functions fill a caller's protocol structure with recorders
 * in the implemented slots and a counting trap in the reserved ones. Board-info calls go to
 * separate arrays for locators and strings, while SMBIOS calls share one array, so the order of
 * reads, deletes and writes can be checked. The counters go on past the array capacity, so a
 * reader must limit its index to RecordedCallsMax.
 */
#include "recording_doubles.h"

// Both logs start zeroed and neither Init function clears them, so counts add up over the whole
// run.
BoardInfoLog gBoardInfoLog = {};
SmbiosEditLog gSmbiosEditLog = {};

// Set by InitSmbiosEditDouble, which must run before the read and write recorders are called,
// because they allocate or copy through it.
static EFI_BOOT_SERVICES *gDoubleBootServices = nullptr;

// ---- BOARD_INFO_PROTOCOL --------------------------------------------------------------------

static UINTN EFIAPI RecordGetDeviceLocator(UINTN DeviceId) {
  // A 17th call is still counted but its argument is dropped, so excess calls show without writing
  // past the array.
  if (gBoardInfoLog.LocatorCalls < RecordedCallsMax) {
    gBoardInfoLog.LocatorIds[gBoardInfoLog.LocatorCalls] = DeviceId;
  }
  ++gBoardInfoLog.LocatorCalls;
  return 0;
}

static EFI_STATUS EFIAPI RecordSetBoardString(UINTN Field, UINT64 *Size, const CHAR16 *String) {
  if (gBoardInfoLog.StringCalls < RecordedCallsMax) {
    BoardStringCall &Call = gBoardInfoLog.Strings[gBoardInfoLog.StringCalls];
    Call.Field = Field;
    // The value is copied, not the pointer, because the caller's variable may change after the
    // call. Size and String must both be valid pointers.
    Call.Size = *Size;
    UINTN Chars = 0;
    // The limit is tested before the character is read, so at most 31 are scanned and index 31
    // stays free for the NUL. A longer string is cut and recorded with Chars 31.
    while (Chars < BoardStringCall::TextMax && String[Chars] != 0) {
      Call.Text[Chars] = String[Chars];
      ++Chars;
    }
    Call.Text[Chars] = 0;
    Call.Chars = Chars;
  }
  ++gBoardInfoLog.StringCalls;
  return EFI_SUCCESS;
}

// Takes no arguments, so the one function can fill every reserved slot whatever parameters a
// caller passes there.
static UINTN EFIAPI UnexpectedBoardInfoCall(void) {
  ++gBoardInfoLog.OtherSlotCalls;
  return EFI_UNSUPPORTED;
}

void InitBoardInfoDouble(BOARD_INFO_PROTOCOL *Protocol) {
  VOID *Trap = reinterpret_cast<VOID *>(&UnexpectedBoardInfoCall);
  // The loop variable is a reference to the slot; a plain copy would leave the structure unfilled.
  for (VOID *&Slot : Protocol->Reserved0) {
    Slot = Trap;
  }
  for (VOID *&Slot : Protocol->Reserved1) {
    Slot = Trap;
  }
  Protocol->GetDeviceLocator = RecordGetDeviceLocator;
  Protocol->SetBoardString = RecordSetBoardString;
}

// ---- SMBIOS_EDIT_PROTOCOL -------------------------------------------------------------------

// Memory device: type 17, a shortened formatted area (the driver reads only the handle).
static constexpr UINT8 MemoryDeviceStructure[] = {17,
                                                  0x0C,
                                                  MemoryDeviceHandle & 0xFF,
                                                  MemoryDeviceHandle >> 8,
                                                  0x10,
                                                  0x00,
                                                  0xFE,
                                                  0xFF,
                                                  0x40,
                                                  0x00,
                                                  0x40,
                                                  0x00,
                                                  0x00,
                                                  0x00};

// Onboard device: type 41, length 11, reference designation string 1, device type 5
// (Ethernet) with the enabled bit clear, instance 1, segment 0, bus 0x77, device/function 0xF8.
const UINT8 OnboardDeviceStructure[OnboardDeviceBytes] = {41,
                                                          11,
                                                          OnboardDeviceHandle & 0xFF,
                                                          OnboardDeviceHandle >> 8,
                                                          1,
                                                          0x05,
                                                          1,
                                                          0x00,
                                                          0x00,
                                                          0x77,
                                                          0xF8,
                                                          'L',
                                                          'A',
                                                          'N',
                                                          0,
                                                          0};

// Claims the next log entry, or returns nullptr when all 16 are taken. The count rises either way,
// so callers must test the pointer but still give their normal answer.
static SmbiosCall *NextSmbiosCall(SmbiosCallKind Kind) {
  UINTN Index = gSmbiosEditLog.Calls++;
  if (Index >= RecordedCallsMax) {
    return nullptr;
  }
  SmbiosCall *Call = &gSmbiosEditLog.Call[Index];
  Call->Kind = Kind;
  return Call;
}

// The call is logged before the lookup is decided, so a request that finds nothing is recorded
// too, with its Copy left null.
static EFI_STATUS EFIAPI RecordReadStructure(UINT8 Type, UINT8 Instance, VOID **Copy,
                                             UINT16 *Token) {
  SmbiosCall *Call = NextSmbiosCall(SmbiosRead);
  const UINT8 *Source = nullptr;
  UINTN Size = 0;
  UINT16 Answer = 0;
  // One fixed type and instance pair selects each structure; type 17 with instance 1, for example,
  // leaves Source null and is answered as not found.
  if (Type == 17 && Instance == 2) {
    Source = MemoryDeviceStructure;
    Size = sizeof(MemoryDeviceStructure);
    Answer = MemoryDeviceToken;
  } else if (Type == 41 && Instance == 3) {
    Source = OnboardDeviceStructure;
    Size = sizeof(OnboardDeviceStructure);
    Answer = OnboardDeviceToken;
  }
  // A full log only skips the recording; the caller still gets its structure.
  if (Call != nullptr) {
    Call->Type = Type;
    Call->Instance = Instance;
  }
  if (Source == nullptr) {
    return EFI_NOT_FOUND;
  }
  // The caller owns the copy and releases it with FreePool.
  VOID *Buffer = nullptr;
  // Each read allocates a fresh buffer, so the caller can edit and free it without touching the
  // constant source.
  EFI_STATUS Status = gDoubleBootServices->AllocatePool(EfiBootServicesData, Size, &Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gDoubleBootServices->CopyMem(Buffer, Source, Size);
  *Copy = Buffer;
  *Token = Answer;
  // Keeping the address lets a later write entry be matched with the read that handed out the
  // buffer.
  if (Call != nullptr) {
    Call->Copy = Buffer;
  }
  return EFI_SUCCESS;
}

// Only the handle is recorded and success returned. The structures here are constants, so a
// deleted one can still be read afterwards.
static EFI_STATUS EFIAPI RecordDeleteStructure(UINT16 Handle) {
  if (SmbiosCall *Call = NextSmbiosCall(SmbiosDelete)) {
    Call->Handle = Handle;
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI RecordWriteStructure(UINT16 Handle, VOID *Copy, UINT16 Token) {
  // BytesMax is 16, the same as OnboardDeviceBytes, so an onboard device is kept whole, strings
  // included. Copy must be readable for that many bytes. The logged pointer serves for comparing
  // addresses only.
  if (SmbiosCall *Call = NextSmbiosCall(SmbiosWrite)) {
    Call->Handle = Handle;
    Call->Token = Token;
    Call->Copy = Copy;
    // The copy is released right after this call: keep its bytes now.
    gDoubleBootServices->CopyMem(Call->Bytes, Copy, SmbiosCall::BytesMax);
  }
  return EFI_SUCCESS;
}

// Kept apart from the board-info trap so that a stray call is counted in the log of the interface
// it went through.
static UINTN EFIAPI UnexpectedSmbiosEditCall(void) {
  ++gSmbiosEditLog.OtherSlotCalls;
  return EFI_UNSUPPORTED;
}

void InitSmbiosEditDouble(SMBIOS_EDIT_PROTOCOL *Protocol, EFI_BOOT_SERVICES *BootServices) {
  gDoubleBootServices = BootServices;
  VOID *Trap = reinterpret_cast<VOID *>(&UnexpectedSmbiosEditCall);
  for (VOID *&Slot : Protocol->Reserved0) {
    Slot = Trap;
  }
  // A single pointer here, not an array as in Reserved0, hence no loop.
  Protocol->Reserved1 = Trap;
  Protocol->DeleteStructure = RecordDeleteStructure;
  Protocol->ReadStructure = RecordReadStructure;
  Protocol->WriteStructure = RecordWriteStructure;
}
