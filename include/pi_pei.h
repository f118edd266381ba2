// PEI services, PPI descriptors and the read-only variable PPI, written from the public PI
// specification; plus the board's own hook PPI.
//
// The PEI module runs in 32-bit mode; the layouts follow the native width (UINTN and
// pointers), so they are correct at 32 bits and also valid, at their own offsets, in a
// 64-bit host build. Offsets are checked where they are binding: at 32 bits.
#pragma once

#include "uefi_base.h"

struct EFI_PEI_SERVICES;
struct EFI_PEI_PPI_DESCRIPTOR;
struct EFI_PEI_NOTIFY_DESCRIPTOR;

inline constexpr UINT64 PEI_SERVICES_SIGNATURE = 0x5652455320494550ULL; // "PEI SERV"
inline constexpr UINT32 PEI_SERVICES_REVISION = (1u << 16) | 70u;

// Descriptor flags.
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PIC = 0x00000001u;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010u;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020u;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH = 0x00000040u;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES = 0x00000060u;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000u;

typedef VOID *EFI_PEI_FILE_HANDLE;
typedef UINT32 EFI_BOOT_MODE;

// Callback of a notification: PeiServices, the notify descriptor that matched, and the
// interface of the PPI whose installation triggered it.
typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(
    const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
    VOID *Ppi);

// Entry point of a PEI module.
typedef EFI_STATUS(EFIAPI *EFI_PEIM_ENTRY_POINT2)(EFI_PEI_FILE_HANDLE FileHandle,
                                                  const EFI_PEI_SERVICES **PeiServices);

struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID *Guid;
  VOID *Ppi;
};

struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                                const EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REINSTALL_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                                  const EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                                  const EFI_PEI_PPI_DESCRIPTOR *NewPpi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                               const EFI_GUID *Guid, UINTN Instance,
                                               EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(const EFI_PEI_SERVICES **PeiServices,
                                               const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(const EFI_PEI_SERVICES **PeiServices,
                                                  EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_POOL)(const EFI_PEI_SERVICES **PeiServices, UINTN Size,
                                                  VOID **Buffer);

// A service slot this system neither calls nor implements: present for the layout only.
typedef VOID *EFI_PEI_UNUSED_SERVICE;

struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // PPI functions
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  // Boot mode functions
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_UNUSED_SERVICE SetBootMode;
  // HOB functions
  EFI_PEI_UNUSED_SERVICE GetHobList;
  EFI_PEI_UNUSED_SERVICE CreateHob;
  // Firmware volume functions
  EFI_PEI_UNUSED_SERVICE FfsFindNextVolume;
  EFI_PEI_UNUSED_SERVICE FfsFindNextFile;
  EFI_PEI_UNUSED_SERVICE FfsFindSectionData;
  // PEI memory functions
  EFI_PEI_UNUSED_SERVICE InstallPeiMemory;
  EFI_PEI_UNUSED_SERVICE AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_UNUSED_SERVICE CopyMem;
  EFI_PEI_UNUSED_SERVICE SetMem;
  // Status code
  EFI_PEI_UNUSED_SERVICE ReportStatusCode;
  // Reset
  EFI_PEI_UNUSED_SERVICE ResetSystem;
  // I/O abstractions
  VOID *CpuIo;
  VOID *PciCfg;
  // Future installed services
  EFI_PEI_UNUSED_SERVICE FfsFindFileByName;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo;
  EFI_PEI_UNUSED_SERVICE FfsGetVolumeInfo;
  EFI_PEI_UNUSED_SERVICE RegisterForShadow;
  EFI_PEI_UNUSED_SERVICE FindSectionData3;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo2;
  EFI_PEI_UNUSED_SERVICE ResetSystem2;
  EFI_PEI_UNUSED_SERVICE FreePages;
};

// ---- Read-only variable PPI -----------------------------------------------------------------

struct EFI_PEI_READ_ONLY_VARIABLE2_PPI;

typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_VARIABLE2)(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                                                  const CHAR16 *VariableName,
                                                  const EFI_GUID *VariableGuid, UINT32 *Attributes,
                                                  UINTN *DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_NEXT_VARIABLE_NAME2)(
    const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, UINTN *VariableNameSize, CHAR16 *VariableName,
    EFI_GUID *VariableGuid);

struct EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  EFI_PEI_GET_VARIABLE2 GetVariable;
  EFI_PEI_GET_NEXT_VARIABLE_NAME2 NextVariableName;
};

// ---- Board hook PPI -------------------------------------------------------------------------
//
// Ten code pointers that other PEI modules of the firmware call for board answers. The layout
// is an interface between firmware modules and fixed: entry n at byte offset 4 * n in the
// 32-bit PEI phase. Entries 0 and 4 answer a yes/no question; entry 3 fills a four-byte buffer
// (third argument) and a one-byte flag (fourth argument); the other entries are empty.

typedef BOOLEAN(EFIAPI *BOARD_PEI_HOOK_QUERY)(VOID);
typedef EFI_STATUS(EFIAPI *BOARD_PEI_HOOK_GET_BYTES)(VOID *Argument0, VOID *Argument1, UINT8 *Bytes,
                                                     UINT8 *Flag);
typedef VOID(EFIAPI *BOARD_PEI_HOOK_EMPTY)(VOID);

struct BOARD_PEI_HOOK_PPI {
  BOARD_PEI_HOOK_QUERY Entry0;
  BOARD_PEI_HOOK_EMPTY Entry1;
  BOARD_PEI_HOOK_EMPTY Entry2;
  BOARD_PEI_HOOK_GET_BYTES Entry3;
  BOARD_PEI_HOOK_QUERY Entry4;
  BOARD_PEI_HOOK_EMPTY Entry5;
  BOARD_PEI_HOOK_EMPTY Entry6;
  BOARD_PEI_HOOK_EMPTY Entry7;
  BOARD_PEI_HOOK_EMPTY Entry8;
  BOARD_PEI_HOOK_EMPTY Entry9;
};

#if defined(__i386__)
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 0x18);
static_assert(offsetof(EFI_PEI_SERVICES, ReInstallPpi) == 0x1C);
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 0x20);
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 0x24);
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePool) == 0x4C);
static_assert(offsetof(EFI_PEI_SERVICES, FreePages) == 0x84);
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12);
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Guid) == 4);
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 8);
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12);
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 8);
static_assert(sizeof(EFI_PEI_READ_ONLY_VARIABLE2_PPI) == 8);
static_assert(sizeof(BOARD_PEI_HOOK_PPI) == 40);
static_assert(offsetof(BOARD_PEI_HOOK_PPI, Entry3) == 12);
static_assert(offsetof(BOARD_PEI_HOOK_PPI, Entry4) == 16);
#elif defined(__x86_64__)
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePool) == 0x80);
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 24);
#endif
