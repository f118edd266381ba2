// SMM base protocol, SMM system table and the sleep-state and power-button dispatch
// protocols, written from the public PI specification. Used by the 64-bit SMM driver;
// offsets are checked at that width.
#pragma once

#include "uefi_dxe.h"

// Declares the tables through which a 64-bit SMM driver reaches SMM services and registers for
// sleep and power-button events. EFI_SMM_BASE2_PROTOCOL hands out the system table, whose protocol
// services share the signatures of their boot-services counterparts. A driver locates a dispatch
// protocol, fills a register context to select the event, and passes an
// EFI_SMM_HANDLER_ENTRY_POINT2 callback to Register. The handle that comes back identifies that
// registration to UnRegister. Field order and width are a binary contract with the firmware, so
// slots without a typed signature still hold their place.
struct EFI_SMM_SYSTEM_TABLE2;

// Stored little-endian, the low four bytes read 53 4D 53 54, "SMST"; the upper half of the 64-bit
// field is zero.
inline constexpr UINT64 SMM_SMST_SIGNATURE = 0x54534D53ULL; // "SMST"
// Major revision in the high 16 bits, minor in the low 16: 1 and 70 give 0x00010046.
inline constexpr UINT32 EFI_SMM_SYSTEM_TABLE2_REVISION = (1u << 16) | 70u;

// ---- SMM base protocol ----------------------------------------------------------------------

struct EFI_SMM_BASE2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT2)(const EFI_SMM_BASE2_PROTOCOL *This,
                                                BOOLEAN *InSmram);
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_SMST_LOCATION2)(const EFI_SMM_BASE2_PROTOCOL *This,
                                                       EFI_SMM_SYSTEM_TABLE2 **Smst);

struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};

// ---- SMM system table -----------------------------------------------------------------------

typedef VOID *EFI_SMM_UNUSED_SERVICE;

// Two pointers, 16 bytes at 64 bits. Mem and Io together take 32 bytes of the system table, so a
// change of size here moves each later service.
struct EFI_SMM_IO_ACCESS2 {
  EFI_SMM_UNUSED_SERVICE Read;
  EFI_SMM_UNUSED_SERVICE Write;
};

struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};

struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  // Four bytes, followed at 64 bits by four bytes of padding that align the next pointer to 0x28.
  UINT32 SmmFirmwareRevision;
  EFI_SMM_UNUSED_SERVICE SmmInstallConfigurationTable;
  // I/O services
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  // Runtime memory services
  EFI_ALLOCATE_POOL SmmAllocatePool;
  EFI_FREE_POOL SmmFreePool;
  EFI_ALLOCATE_PAGES SmmAllocatePages;
  EFI_FREE_PAGES SmmFreePages;
  // MP service
  EFI_SMM_UNUSED_SERVICE SmmStartupThisAp;
  // CPU information records
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  // This array and CpuSaveState are indexed by CPU number, below NumberOfCpus.
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  // Extensibility table
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
  // Protocol services
  EFI_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE SmmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL SmmHandleProtocol;
  EFI_SMM_UNUSED_SERVICE SmmRegisterProtocolNotify;
  EFI_SMM_UNUSED_SERVICE SmmLocateHandle;
  EFI_LOCATE_PROTOCOL SmmLocateProtocol;
  // SMI management
  EFI_SMM_UNUSED_SERVICE SmiManage;
  EFI_SMM_UNUSED_SERVICE SmiHandlerRegister;
  EFI_SMM_UNUSED_SERVICE SmiHandlerUnRegister;
};

// ---- Child dispatch ---------------------------------------------------------------------------

// Called by a dispatcher when the event it was registered for occurs.
typedef EFI_STATUS(EFIAPI *EFI_SMM_HANDLER_ENTRY_POINT2)(EFI_HANDLE DispatchHandle,
                                                         const VOID *Context, VOID *CommBuffer,
                                                         UINTN *CommBufferSize);

// The fixed UINT32 base keeps each enumerator field four bytes wide in the register contexts.
// EfiMaximumSleepType is a bound, not a sleep state.
enum EFI_SLEEP_TYPE : UINT32 {
  SxS0 = 0,
  SxS1 = 1,
  SxS2 = 2,
  SxS3 = 3,
  SxS4 = 4,
  SxS5 = 5,
  EfiMaximumSleepType = 6
};

enum EFI_SLEEP_PHASE : UINT32 { SxEntry = 0, SxExit = 1, EfiMaximumPhase = 2 };

// One registration covers one pair of state and phase: {SxS5, SxEntry}, stored as 5 then 0,
// selects entry into S5.
struct EFI_SMM_SX_REGISTER_CONTEXT {
  EFI_SLEEP_TYPE Type;
  EFI_SLEEP_PHASE Phase;
};

struct EFI_SMM_SX_DISPATCH2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_SX_REGISTER2)(const EFI_SMM_SX_DISPATCH2_PROTOCOL *This,
                                                 EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                                 const EFI_SMM_SX_REGISTER_CONTEXT *RegisterContext,
                                                 EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_SX_UNREGISTER2)(const EFI_SMM_SX_DISPATCH2_PROTOCOL *This,
                                                   EFI_HANDLE DispatchHandle);

struct EFI_SMM_SX_DISPATCH2_PROTOCOL {
  EFI_SMM_SX_REGISTER2 Register;
  EFI_SMM_SX_UNREGISTER2 UnRegister;
};

enum EFI_POWER_BUTTON_PHASE : UINT32 {
  EfiPowerButtonEntry = 0,
  EfiPowerButtonExit = 1,
  EfiPowerButtonMax = 2
};

struct EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT {
  EFI_POWER_BUTTON_PHASE Phase;
};

struct EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_POWER_BUTTON_REGISTER2)(
    const EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL *This,
    EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
    const EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT *RegisterContext, EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_POWER_BUTTON_UNREGISTER2)(
    const EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL *This, EFI_HANDLE DispatchHandle);

struct EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL {
  EFI_SMM_POWER_BUTTON_REGISTER2 Register;
  EFI_SMM_POWER_BUTTON_UNREGISTER2 UnRegister;
};

// Contexts hold only 32-bit enums and no pointers, so these sizes are checked at either width.
static_assert(sizeof(EFI_SMM_SX_REGISTER_CONTEXT) == 8);
static_assert(offsetof(EFI_SMM_SX_REGISTER_CONTEXT, Phase) == 4);
static_assert(sizeof(EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT) == 4);

#if defined(__x86_64__)
// 24 bytes of header, 8 of vendor pointer, 4 of revision, 4 of padding and 8 of service pointer
// make 0x30.
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 0x30);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 0x50);
// Eleven 8-byte slots start at 0x50: 0x50 + 0x58 = 0xA8.
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 0xA8);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 0xD0);
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 0xF0);
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16);
static_assert(offsetof(EFI_SMM_SX_DISPATCH2_PROTOCOL, UnRegister) == 8);
static_assert(offsetof(EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL, UnRegister) == 8);
#endif
