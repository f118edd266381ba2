// Interfaces between the board modules and the rest of the firmware: the GUIDs they use and
// the layouts of the board's own protocols, as far as this system uses them.
#pragma once

#include "uefi_base.h"

// ---- GUIDs ------------------------------------------------------------------------------------

// {6B588D7C-C72E-4A78-8858-77E1DA8FC7F7}: BOARD_HOOK_PROTOCOL, installed by the DXE module.
inline constexpr EFI_GUID gBoardHookProtocolGuid = {
    0x6B588D7C, 0xC72E, 0x4A78, {0x88, 0x58, 0x77, 0xE1, 0xDA, 0x8F, 0xC7, 0xF7}};

// {11B34006-D85B-4D0A-A290-D5A571310EF7}: BOARD_INFO_PROTOCOL, board strings and network-controller
// locations.
inline constexpr EFI_GUID gBoardInfoProtocolGuid = {
    0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};

// {5E90A50D-6955-4A49-9032-DA3812F8E8E5}: SMBIOS_EDIT_PROTOCOL, read, delete and rewrite SMBIOS
// structures.
inline constexpr EFI_GUID gSmbiosEditProtocolGuid = {
    0x5E90A50D, 0x6955, 0x4A49, {0x90, 0x32, 0xDA, 0x38, 0x12, 0xF8, 0xE8, 0xE5}};

// {A0E5A45F-5374-46B3-B51E-D310B2C48AAE}: BOARD_PEI_HOOK_PPI, installed by the PEI module.
inline constexpr EFI_GUID gBoardPeiHookPpiGuid = {
    0xA0E5A45F, 0x5374, 0x46B3, {0xB5, 0x1E, 0xD3, 0x10, 0xB2, 0xC4, 0x8A, 0xAE}};

// {9CA93627-B65B-4324-A202-C0B461764543}: BOARD_PEI_TRIGGER_PPI: its installation starts the early
// GPIO policy.
inline constexpr EFI_GUID gBoardPeiTriggerPpiGuid = {
    0x9CA93627, 0xB65B, 0x4324, {0xA2, 0x02, 0xC0, 0xB4, 0x61, 0x76, 0x45, 0x43}};

// {7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B}: event group signalled by the boot manager before it
// starts a loader.
inline constexpr EFI_GUID gEfiEventReadyToBootGuid = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};

// {2AB86EF5-ECB5-4134-B556-3854CA1FE1B4}: EFI_PEI_READ_ONLY_VARIABLE2_PPI.
inline constexpr EFI_GUID gEfiPeiReadOnlyVariable2PpiGuid = {
    0x2AB86EF5, 0xECB5, 0x4134, {0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}};

// {F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191}: EFI_SMM_BASE2_PROTOCOL.
inline constexpr EFI_GUID gEfiSmmBase2ProtocolGuid = {
    0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};

// {456D2859-A84B-4E47-A2EE-3276D886997D}: EFI_SMM_SX_DISPATCH2_PROTOCOL.
inline constexpr EFI_GUID gEfiSmmSxDispatch2ProtocolGuid = {
    0x456D2859, 0xA84B, 0x4E47, {0xA2, 0xEE, 0x32, 0x76, 0xD8, 0x86, 0x99, 0x7D}};

// {1B1183FA-1823-46A7-8872-9C578755409D}: EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL.
inline constexpr EFI_GUID gEfiSmmPowerButtonDispatch2ProtocolGuid = {
    0x1B1183FA, 0x1823, 0x46A7, {0x88, 0x72, 0x9C, 0x57, 0x87, 0x55, 0x40, 0x9D}};

// {EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9}: vendor GUID of the Setup variable.
inline constexpr EFI_GUID gSetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
// Its name; one copy per image, however many parts of the module read the variable.
inline constexpr CHAR16 gSetupVariableName[] = u"Setup";

// ---- Setup variable layout ---------------------------------------------------------------------
//
// The options the board modules read or patch, by byte offset, with what each value means to
// each module. Every module reads Setup with a buffer of SetupVariableSize bytes; a stored
// variable that ends before an option's byte holds no value for that option.

inline constexpr UINTN SetupVariableSize = 3856;

// PEI, early GPIO policy: the level pad 0x01010000 is brought to, across a platform reset when
// it has to change. 0 low, 1 high, anything else asks for nothing.
inline constexpr UINTN SetupResetPadLevelOption = 978;

// Read by both phases, for two different pads. PEI, early GPIO policy: pad 0x01020015 is driven
// high when the byte is SetupOptionDrivenPadHigh and low otherwise. DXE, ready to boot: pad
// 0x01070014 is driven high when the byte is non-zero and low when it is zero.
inline constexpr UINTN SetupControlPadOption = 3573;
inline constexpr UINT8 SetupOptionDrivenPadHigh = 2;

// DXE, stored-defaults patch: set to 1, in StdDefaults and in the live variable, on the
// standard board of revision 0 or 1.
inline constexpr UINTN SetupStandardVariantOption = 3574;

// DXE, stored-defaults patch: set to 1, in StdDefaults and in the live variable, on the panel
// board; the last byte of the variable.
inline constexpr UINTN SetupPanelVariantOption = 3855;

static_assert(SetupPanelVariantOption == SetupVariableSize - 1,
              "the panel option is the last byte");
static_assert(SetupResetPadLevelOption < SetupControlPadOption &&
                  SetupControlPadOption < SetupStandardVariantOption &&
                  SetupStandardVariantOption < SetupPanelVariantOption,
              "options in offset order, all inside the variable");

// ---- The board's pads by role ------------------------------------------------------------------
//
// Pad ids as the PCH access library takes them: community << 24 | group << 16 | pad.

// PEI, early GPIO policy: brought to the level SetupResetPadLevelOption asks for (group 1, pad 0).
inline constexpr UINT32 BoardResetControlledPad = 0x01010000;
// PEI, early GPIO policy: driven from SetupControlPadOption (group 2, pad 21).
inline constexpr UINT32 BoardOptionDrivenPad = 0x01020015;
// DXE, ready to boot: driven from SetupControlPadOption (group 7, pad 20).
inline constexpr UINT32 BoardReadyToBootPad = 0x01070014;
// DXE, identification: the strap pads, least significant bit first, read as inputs.
inline constexpr UINT32 BoardTypeStrapPads[3] = {0x0106000C, 0x0106000D, 0x0106000E};
inline constexpr UINT32 BoardRevisionStrapPads[2] = {0x0106000F, 0x01060010};

// {4599D26F-1A11-49B8-B91F-858745CFF824}: vendor GUID of the StdDefaults variable.
inline constexpr EFI_GUID gStdDefaultsVariableGuid = {
    0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};

// {560BF58A-1E0D-4D7E-953F-2980A261E031}: vendor GUID of the PNP0501_1_NV variable.
inline constexpr EFI_GUID gPnp0501VariableGuid = {
    0x560BF58A, 0x1E0D, 0x4D7E, {0x95, 0x3F, 0x29, 0x80, 0xA2, 0x61, 0xE0, 0x31}};

// ---- BOARD_HOOK_PROTOCOL ----------------------------------------------------------------------
//
// Ten function pointers of native width through which other firmware modules ask the board
// support. Entries 0, 2 and 5 answer a yes/no question, entries 1 and 6 return a status,
// entry 4 reports the on-board network controllers' MAC addresses, the others are empty.

typedef BOOLEAN(EFIAPI *BOARD_HOOK_QUERY)(VOID);
typedef EFI_STATUS(EFIAPI *BOARD_HOOK_STATUS)(VOID);
// Entry 4. Each buffer is the caller's record of one controller, and the six MAC bytes are
// stored into it in wire order at a fixed place:
//   FirstBuffer:  bytes 4..9 the first controller's MAC; bytes 0..3 are not touched.
//   SecondBuffer: byte 0 set to 1 on every call (also without a board-information provider),
//                 bytes 1..6 the second controller's MAC.
// A controller that cannot be placed or read leaves its six bytes as the caller had them.
// Always returns EFI_SUCCESS.
typedef EFI_STATUS(EFIAPI *BOARD_HOOK_GET_LAN_MAC_ADDRESSES)(UINT8 *FirstBuffer,
                                                             UINT8 *SecondBuffer);
typedef VOID(EFIAPI *BOARD_HOOK_EMPTY)(VOID);

struct BOARD_HOOK_PROTOCOL {
  BOARD_HOOK_QUERY Entry0;
  BOARD_HOOK_STATUS Entry1;
  BOARD_HOOK_QUERY Entry2;
  BOARD_HOOK_EMPTY Entry3;
  BOARD_HOOK_GET_LAN_MAC_ADDRESSES Entry4;
  BOARD_HOOK_QUERY Entry5;
  BOARD_HOOK_STATUS Entry6;
  BOARD_HOOK_EMPTY Entry7;
  BOARD_HOOK_EMPTY Entry8;
  BOARD_HOOK_EMPTY Entry9;
};

// ---- BOARD_INFO_PROTOCOL ----------------------------------------------------------------------
//
// Provided by another module of the firmware. Two of its functions are used; neither takes a
// pointer to the interface itself. The other slots are placeholders of pointer width.

// Where a network controller's MAC address is read: 0 none, 0xFFFF the integrated
// controller, otherwise bus/device/function of the root port in front of it.
typedef UINT16 LAN_DEVICE_LOCATOR;

// Returns a LAN_DEVICE_LOCATOR in the low 16 bits of a native-width result; callers ignore
// the bits above.
typedef UINTN(EFIAPI *BOARD_INFO_GET_DEVICE_LOCATOR)(UINTN DeviceId);
// Hands a NUL-terminated UTF-16 string to the provider for one of its string fields. *Size is
// the string's size in bytes, terminator included; the provider may change it.
typedef EFI_STATUS(EFIAPI *BOARD_INFO_SET_BOARD_STRING)(UINTN Field, UINT64 *Size,
                                                        const CHAR16 *String);

struct BOARD_INFO_PROTOCOL {
  VOID *Reserved0[2];
  BOARD_INFO_GET_DEVICE_LOCATOR GetDeviceLocator;
  VOID *Reserved1[16];
  BOARD_INFO_SET_BOARD_STRING SetBoardString;
};

// ---- SMBIOS_EDIT_PROTOCOL ---------------------------------------------------------------------
//
// Provided by another module of the firmware: read, delete and rewrite structures of the
// SMBIOS table. Three functions are used, none takes a pointer to the interface itself.

typedef EFI_STATUS(EFIAPI *SMBIOS_EDIT_DELETE_STRUCTURE)(UINT16 Handle);
// On success *Copy is a pool copy of the Instance-th structure of that Type (formatted area
// first, then its strings), owned by the caller, and *Token a value to hand back to
// WriteStructure.
typedef EFI_STATUS(EFIAPI *SMBIOS_EDIT_READ_STRUCTURE)(UINT8 Type, UINT8 Instance, VOID **Copy,
                                                       UINT16 *Token);
typedef EFI_STATUS(EFIAPI *SMBIOS_EDIT_WRITE_STRUCTURE)(UINT16 Handle, VOID *Copy, UINT16 Token);

struct SMBIOS_EDIT_PROTOCOL {
  VOID *Reserved0[6];
  SMBIOS_EDIT_DELETE_STRUCTURE DeleteStructure;
  VOID *Reserved1;
  SMBIOS_EDIT_READ_STRUCTURE ReadStructure;
  SMBIOS_EDIT_WRITE_STRUCTURE WriteStructure;
};

#if defined(__x86_64__)
static_assert(sizeof(BOARD_HOOK_PROTOCOL) == 80);
static_assert(offsetof(BOARD_HOOK_PROTOCOL, Entry4) == 0x20);
static_assert(offsetof(BOARD_INFO_PROTOCOL, GetDeviceLocator) == 0x10);
static_assert(offsetof(BOARD_INFO_PROTOCOL, SetBoardString) == 0x98);
static_assert(offsetof(SMBIOS_EDIT_PROTOCOL, DeleteStructure) == 0x30);
static_assert(offsetof(SMBIOS_EDIT_PROTOCOL, ReadStructure) == 0x40);
static_assert(offsetof(SMBIOS_EDIT_PROTOCOL, WriteStructure) == 0x48);
#endif
