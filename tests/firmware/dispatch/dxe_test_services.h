// DXE definitions that the dispatch test drivers need beyond the shell test's (uefi_app.h),
// written from the public UEFI and PI specifications: the reset service, the SMM
// communication and SMRAM access protocols, and the file node of a device path. Test code
// only.
#pragma once

#include "../app/uefi_app.h"

// ---- Reset ------------------------------------------------------------------------------------

enum EFI_RESET_TYPE : UINT32 { EfiResetCold = 0, EfiResetWarm = 1, EfiResetShutdown = 2 };

typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                       UINTN DataSize, VOID *ResetData);

inline EFI_RESET_SYSTEM ResetSystemService(const EFI_RUNTIME_SERVICES *RuntimeServices) {
  return reinterpret_cast<EFI_RESET_SYSTEM>(RuntimeServices->ResetSystem);
}

// ---- Device path of a file in a firmware volume ------------------------------------------------

inline constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;

struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
};

// The file GUID named by a device path's firmware-file node, or nullptr.
inline const EFI_GUID *FirmwareFileOfPath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (UINTN Nodes = 0; Path != nullptr && Nodes < 16; ++Nodes) {
    UINTN Length = Path->Length[0] | (Path->Length[1] << 8);
    if (Path->Type == END_DEVICE_PATH_TYPE || Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return nullptr;
    }
    if (Path->Type == MEDIA_DEVICE_PATH && Path->SubType == MEDIA_PIWG_FW_FILE_DP) {
      return &reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH *>(Path)->FvFileName;
    }
    Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
        reinterpret_cast<const UINT8 *>(Path) + Length);
  }
  return nullptr;
}

// The loaded image of the driver started from the firmware file named File (its loaded image's
// file path ends in that file's node), or nullptr.
inline EFI_LOADED_IMAGE_PROTOCOL *LoadedImageOfFile(EFI_BOOT_SERVICES *BootServices,
                                                    const EFI_GUID &File) {
  static EFI_HANDLE Handles[512];
  UINTN Size = sizeof(Handles);
  if (EFI_ERROR(LocateHandleService(BootServices)(ByProtocol, &gEfiLoadedImageProtocolGuid, nullptr,
                                                  &Size, Handles))) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < Size / sizeof(EFI_HANDLE); ++Index) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(BootServices->HandleProtocol(Handles[Index], &gEfiLoadedImageProtocolGuid,
                                               &Interface))) {
      continue;
    }
    auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
    const EFI_GUID *Name = FirmwareFileOfPath(Loaded->FilePath);
    if (Name != nullptr && EfiGuidEqual(*Name, File)) {
      return Loaded;
    }
  }
  return nullptr;
}

// ---- SMM communication
// ---------------------------------------------------------------------------

// {C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332}: EFI_SMM_COMMUNICATION_PROTOCOL.
inline constexpr EFI_GUID gEfiSmmCommunicationProtocolGuid = {
    0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}};

struct EFI_SMM_COMMUNICATION_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE2)(const EFI_SMM_COMMUNICATION_PROTOCOL *This,
                                                 VOID *CommBuffer, UINTN *CommSize);
struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};

// Head of a communication buffer: the handler's GUID and the length of the message after it.
struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  // UINT8 Data[MessageLength] follows
};

// ---- SMRAM ranges ------------------------------------------------------------------------------

// {C2702B74-800C-4131-8746-8FB5B89CE4AC}: EFI_SMM_ACCESS2_PROTOCOL.
inline constexpr EFI_GUID gEfiSmmAccess2ProtocolGuid = {
    0xC2702B74, 0x800C, 0x4131, {0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC}};

struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};

struct EFI_SMM_ACCESS2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_SMM_CAPABILITIES2)(const EFI_SMM_ACCESS2_PROTOCOL *This,
                                                  UINTN *SmramMapSize,
                                                  EFI_SMRAM_DESCRIPTOR *SmramMap);
struct EFI_SMM_ACCESS2_PROTOCOL {
  VOID *Open;
  VOID *Close;
  VOID *Lock;
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
