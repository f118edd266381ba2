// Recording doubles of the two interfaces that other firmware modules provide to board_dxe:
// BOARD_INFO_PROTOCOL (board strings, network-controller locators) and SMBIOS_EDIT_PROTOCOL
// (read, delete, rewrite SMBIOS structures). Every call is written to a log that the test
// application checks afterwards. The interfaces pass no pointer to themselves, so the logs are
// module-wide.
#pragma once

#include "board_interfaces.h"
#include "uefi_app.h"

inline constexpr UINTN RecordedCallsMax = 16;

// ---- BOARD_INFO_PROTOCOL --------------------------------------------------------------------

struct BoardStringCall {
  UINTN Field;
  UINT64 Size; // *Size at the call
  UINTN Chars; // characters before the terminating NUL (at most TextMax scanned)
  static constexpr UINTN TextMax = 31;
  CHAR16 Text[TextMax + 1]; // copy of the string, NUL-terminated
};

// Every device locator answered is 0: no controller, so the MAC hook must not touch the MAC
// bytes of either buffer.
struct BoardInfoLog {
  UINTN StringCalls;
  BoardStringCall Strings[RecordedCallsMax];
  UINTN LocatorCalls;
  UINTN LocatorIds[RecordedCallsMax];
  UINTN OtherSlotCalls; // calls through any slot board_dxe has no business calling
};

extern BoardInfoLog gBoardInfoLog;

// Fills the interface: the two used slots with the recorders, every other slot with a trap.
void InitBoardInfoDouble(BOARD_INFO_PROTOCOL *Protocol);

// ---- SMBIOS_EDIT_PROTOCOL -------------------------------------------------------------------

enum SmbiosCallKind : UINT8 { SmbiosRead = 1, SmbiosDelete = 2, SmbiosWrite = 3 };

struct SmbiosCall {
  SmbiosCallKind Kind;
  UINT8 Type;     // read
  UINT8 Instance; // read
  UINT16 Handle;  // delete, write
  UINT16 Token;   // write
  VOID *Copy;     // read: the copy handed out; write: the copy passed in
  static constexpr UINTN BytesMax = 16;
  UINT8 Bytes[BytesMax]; // write: the first bytes of the copy at the call
};

// The structures the double has: a memory device (type 17) as instance 2 and an onboard device
// (type 41) as instance 3. Every other lookup answers EFI_NOT_FOUND.
inline constexpr UINT16 MemoryDeviceHandle = 0xFFFD; // h + 2 is the last handle, 0xFFFF
inline constexpr UINT16 OnboardDeviceHandle = 0x2941;
inline constexpr UINT16 MemoryDeviceToken = 0x1702;
inline constexpr UINT16 OnboardDeviceToken = 0x4103;
inline constexpr UINTN OnboardDeviceBytes = 16; // formatted area (11) and strings "LAN\0\0"
extern const UINT8 OnboardDeviceStructure[OnboardDeviceBytes];

struct SmbiosEditLog {
  UINTN Calls;
  SmbiosCall Call[RecordedCallsMax];
  UINTN OtherSlotCalls;
};

extern SmbiosEditLog gSmbiosEditLog;

void InitSmbiosEditDouble(SMBIOS_EDIT_PROTOCOL *Protocol, EFI_BOOT_SERVICES *BootServices);
