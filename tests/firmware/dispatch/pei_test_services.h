// PEI definitions that the dispatch test PEIMs need beyond what board_pei uses, written from
// the public PI specification: the firmware-volume services and the volume and TE layouts,
// the firmware-volume information PPI, the security PPI through which the PEI core asks
// whether to run a PEIM now, and the PPI that announces permanent memory. Test code only.
//
// pi_pei.h keeps the volume services as pointer-wide placeholders (board_pei never calls
// them); the accessors below give them their types.
#pragma once

#include "pi_pei.h"

typedef VOID *EFI_PEI_FV_HANDLE;

// {F894643D-C449-42D1-8EA8-85BDD8C65BDE}: installed by the PEI core once permanent memory is
// in use.
inline constexpr EFI_GUID gEfiPeiMemoryDiscoveredPpiGuid = {
    0xF894643D, 0xC449, 0x42D1, {0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE}};

// {8C8CE578-8A3D-4F1C-9935-896185C32DD3}: file system of FFS2 volumes.
inline constexpr EFI_GUID gEfiFirmwareFileSystem2Guid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};

// ---- Firmware volume and file layouts ---------------------------------------------------------

inline constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F; // "_FVH"

struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  UINT16 ExtHeaderOffset;
  UINT8 Reserved;
  UINT8 Revision;
  // block map follows
};

struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
};

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  UINT8 HeaderChecksum;
  UINT8 FileChecksum;
  UINT8 Type;
  UINT8 Attributes;
  UINT8 Size[3];
  UINT8 State;
};

inline constexpr UINT8 FFS_ATTRIB_CHECKSUM = 0x40;
inline constexpr UINT8 EFI_SECTION_TE = 0x12;

// TE image header; the section table follows it.
struct EFI_TE_IMAGE_HEADER {
  UINT16 Signature; // "VZ"
  UINT16 Machine;
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  UINT16 StrippedSize;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 DataDirectory[4];
};

struct EFI_IMAGE_SECTION_HEADER {
  UINT8 Name[8];
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};

static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 56);
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40);
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40);

// ---- Volume services --------------------------------------------------------------------------

typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_VOLUME2)(const EFI_PEI_SERVICES **PeiServices,
                                                          UINTN Instance,
                                                          EFI_PEI_FV_HANDLE *VolumeHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA)(const EFI_PEI_SERVICES **PeiServices,
                                                          UINT8 SectionType,
                                                          EFI_PEI_FILE_HANDLE FileHandle,
                                                          VOID **SectionData);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_BY_NAME)(const EFI_GUID *FileName,
                                                     EFI_PEI_FV_HANDLE VolumeHandle,
                                                     EFI_PEI_FILE_HANDLE *FileHandle);

inline EFI_PEI_FFS_FIND_NEXT_VOLUME2 FfsFindNextVolumeService(const EFI_PEI_SERVICES *Services) {
  return reinterpret_cast<EFI_PEI_FFS_FIND_NEXT_VOLUME2>(Services->FfsFindNextVolume);
}
inline EFI_PEI_FFS_FIND_SECTION_DATA FfsFindSectionDataService(const EFI_PEI_SERVICES *Services) {
  return reinterpret_cast<EFI_PEI_FFS_FIND_SECTION_DATA>(Services->FfsFindSectionData);
}
inline EFI_PEI_FFS_FIND_BY_NAME FfsFindFileByNameService(const EFI_PEI_SERVICES *Services) {
  return reinterpret_cast<EFI_PEI_FFS_FIND_BY_NAME>(Services->FfsFindFileByName);
}

// ---- Firmware volume information PPI ----------------------------------------------------------

// {EA7CA24B-DED5-4DAD-A389-BF827E8F9B38}: EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI. Installing it
// tells the PEI core about a volume whose PEIMs it shall dispatch.
inline constexpr EFI_GUID gEfiPeiFirmwareVolumeInfo2PpiGuid = {
    0xEA7CA24B, 0xDED5, 0x4DAD, {0xA3, 0x89, 0xBF, 0x82, 0x7E, 0x8F, 0x9B, 0x38}};

struct EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI {
  EFI_GUID FvFormat;
  VOID *FvInfo;
  UINT32 FvInfoSize;
  const EFI_GUID *ParentFvName;
  const EFI_GUID *ParentFileName;
  UINT32 AuthenticationStatus;
};

// ---- Security PPI -----------------------------------------------------------------------------

// {DCD0BE23-9586-40F4-B643-06522CED4EDE}: EFI_PEI_SECURITY2_PPI. The PEI core asks it before
// it runs a PEIM; a PEIM whose execution is deferred stays in the core's list and is offered
// again on the core's next pass over the volumes.
inline constexpr EFI_GUID gEfiPeiSecurity2PpiGuid = {
    0xDCD0BE23, 0x9586, 0x40F4, {0xB6, 0x43, 0x06, 0x52, 0x2C, 0xED, 0x4E, 0xDE}};

struct EFI_PEI_SECURITY2_PPI;

typedef EFI_STATUS(EFIAPI *EFI_PEI_SECURITY_AUTHENTICATION_STATE)(
    const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_SECURITY2_PPI *This,
    UINT32 AuthenticationStatus, EFI_PEI_FV_HANDLE FvHandle, EFI_PEI_FILE_HANDLE FileHandle,
    BOOLEAN *DeferExecution);

struct EFI_PEI_SECURITY2_PPI {
  EFI_PEI_SECURITY_AUTHENTICATION_STATE AuthenticationState;
};

// ---- Helpers ----------------------------------------------------------------------------------

// True when permanent memory is installed.
inline bool PermanentMemoryInstalled(const EFI_PEI_SERVICES **PeiServices) {
  VOID *Ppi = nullptr;
  return !EFI_ERROR(
      (*PeiServices)->LocatePpi(PeiServices, &gEfiPeiMemoryDiscoveredPpiGuid, 0, nullptr, &Ppi));
}

inline UINT32 FfsFileSize(const EFI_FFS_FILE_HEADER *File) {
  return File->Size[0] | (File->Size[1] << 8) | (File->Size[2] << 16);
}
