// The UEFI definitions a test application needs beyond what the board modules use: image
// loading, handle lookup and interface replacement, the loaded-image and device-path protocols
// and console text output. Written from
// the public UEFI specification; used only by the firmware test application.
//
// The boot-services table of uefi_dxe.h keeps LoadImage, StartImage, LocateHandle and
// ReinstallProtocolInterface as pointer-wide placeholders (the modules never call them); the
// accessors below give them their types.
#pragma once

#include "uefi_dxe.h"

// {5B1B31A1-9562-11D2-8E3F-00A0C969723B}: EFI_LOADED_IMAGE_PROTOCOL.
inline constexpr EFI_GUID gEfiLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// {09576E91-6D3F-11D2-8E39-00A0C969723B}: EFI_DEVICE_PATH_PROTOCOL.
inline constexpr EFI_GUID gEfiDevicePathProtocolGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// ---- Device paths ---------------------------------------------------------------------------

// Generic node header; a path is a run of nodes closed by an end node.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};

inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

// ---- Loaded image ---------------------------------------------------------------------------

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  VOID *Unload;
};

// ---- Console text output --------------------------------------------------------------------

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This,
                                            const CHAR16 *String);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  VOID *Reset;
  EFI_TEXT_STRING OutputString;
  // TestString, QueryMode, SetMode, SetAttribute, ClearScreen, SetCursorPosition, EnableCursor
  // and Mode follow; the application only writes text.
};

// ---- Image services -------------------------------------------------------------------------

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                           UINTN SourceSize, EFI_HANDLE *ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                            CHAR16 **ExitData);

// ---- Protocol handler services --------------------------------------------------------------

enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };

typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                              const EFI_GUID *Protocol, VOID *SearchKey,
                                              UINTN *BufferSize, EFI_HANDLE *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             const EFI_GUID *Protocol,
                                                             VOID *OldInterface,
                                                             VOID *NewInterface);

inline EFI_LOCATE_HANDLE LocateHandleService(const EFI_BOOT_SERVICES *BootServices) {
  return reinterpret_cast<EFI_LOCATE_HANDLE>(BootServices->LocateHandle);
}
inline EFI_REINSTALL_PROTOCOL_INTERFACE
ReinstallProtocolInterfaceService(const EFI_BOOT_SERVICES *BootServices) {
  return reinterpret_cast<EFI_REINSTALL_PROTOCOL_INTERFACE>(
      BootServices->ReinstallProtocolInterface);
}
inline EFI_IMAGE_LOAD LoadImageService(const EFI_BOOT_SERVICES *BootServices) {
  return reinterpret_cast<EFI_IMAGE_LOAD>(BootServices->LoadImage);
}
inline EFI_IMAGE_START StartImageService(const EFI_BOOT_SERVICES *BootServices) {
  return reinterpret_cast<EFI_IMAGE_START>(BootServices->StartImage);
}

#if defined(__x86_64__)
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 0xC8);
static_assert(offsetof(EFI_BOOT_SERVICES, StartImage) == 0xD0);
static_assert(offsetof(EFI_BOOT_SERVICES, SignalEvent) == 0x68);
static_assert(offsetof(EFI_BOOT_SERVICES, ReinstallProtocolInterface) == 0x88);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x98);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 0xB0);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 0x38);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 0x50);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 0x08);
#endif
