// DXE interfaces that the DXE stand-in uses, written from the public UEFI/PI specifications
// and from what docs/integration.md describes of the stock firmware's configuration database.
#pragma once

#include "uefi_dxe.h"

// ---- The configuration database that the stock firmware installs under BOARD_INFO_PROTOCOL's
// GUID. Slots by token number, each a pointer wide: 0x10 the 16-bit get, 0x28 the pointer
// get, 0x38 the size, 0x98 the pointer set (the two slots board_dxe calls).
typedef UINT16(EFIAPI *CONFIGURATION_GET16)(UINTN TokenNumber);
typedef VOID *(EFIAPI *CONFIGURATION_GET_POINTER)(UINTN TokenNumber);
typedef UINTN(EFIAPI *CONFIGURATION_GET_SIZE)(UINTN TokenNumber);

struct CONFIGURATION_DATABASE_PROTOCOL {
  VOID *Slot0[2];
  CONFIGURATION_GET16 Get16;
  VOID *Slot3[2];
  CONFIGURATION_GET_POINTER GetPtr;
  VOID *Slot6;
  CONFIGURATION_GET_SIZE GetSize;
};
static_assert(offsetof(CONFIGURATION_DATABASE_PROTOCOL, Get16) == 0x10);
static_assert(offsetof(CONFIGURATION_DATABASE_PROTOCOL, GetPtr) == 0x28);
static_assert(offsetof(CONFIGURATION_DATABASE_PROTOCOL, GetSize) == 0x38);

// {02CE967A-DD7E-4FFC-9EE7-810CF0470880}: the event group signalled at the end of DXE, before
// the boot manager connects consoles and boots.
inline constexpr EFI_GUID gEfiEndOfDxeEventGroupGuid = {
    0x02CE967A, 0xDD7E, 0x4FFC, {0x9E, 0xE7, 0x81, 0x0C, 0xF0, 0x47, 0x08, 0x80}};

// ---- EFI_SMBIOS_PROTOCOL ---------------------------------------------------------------------

// {03583FF6-CB36-4940-947E-B9B39F4AFAF7}
inline constexpr EFI_GUID gEfiSmbiosProtocolGuid = {
    0x03583FF6, 0xCB36, 0x4940, {0x94, 0x7E, 0xB9, 0xB3, 0x9F, 0x4A, 0xFA, 0xF7}};

typedef UINT16 EFI_SMBIOS_HANDLE;
typedef UINT8 EFI_SMBIOS_TYPE;
inline constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xFFFE;

struct EFI_SMBIOS_TABLE_HEADER {
  EFI_SMBIOS_TYPE Type;
  UINT8 Length;
  EFI_SMBIOS_HANDLE Handle;
} __attribute__((packed));

struct EFI_SMBIOS_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_ADD)(const EFI_SMBIOS_PROTOCOL *This,
                                           EFI_HANDLE ProducerHandle,
                                           EFI_SMBIOS_HANDLE *SmbiosHandle,
                                           EFI_SMBIOS_TABLE_HEADER *Record);
typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_UPDATE_STRING)(const EFI_SMBIOS_PROTOCOL *This,
                                                     EFI_SMBIOS_HANDLE *SmbiosHandle,
                                                     UINTN *StringNumber, CHAR8 *String);
typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_REMOVE)(const EFI_SMBIOS_PROTOCOL *This,
                                              EFI_SMBIOS_HANDLE SmbiosHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMBIOS_GET_NEXT)(const EFI_SMBIOS_PROTOCOL *This,
                                                EFI_SMBIOS_HANDLE *SmbiosHandle,
                                                EFI_SMBIOS_TYPE *Type,
                                                EFI_SMBIOS_TABLE_HEADER **Record,
                                                EFI_HANDLE *ProducerHandle);

struct EFI_SMBIOS_PROTOCOL {
  EFI_SMBIOS_ADD Add;
  EFI_SMBIOS_UPDATE_STRING UpdateString;
  EFI_SMBIOS_REMOVE Remove;
  EFI_SMBIOS_GET_NEXT GetNext;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
};
