// The DXE board driver: module entry, board identification, stored-defaults patching,
// ready-to-boot fix-ups and the board hook protocol.
//
// Every function and module-wide value here has C linkage so that the image's link map shows
// it under its own name. Functions the firmware or another module calls are EFIAPI.
#pragma once

#include "board_interfaces.h"
#include "pch_library.h"
#include "uefi_dxe.h"

extern "C" {

// ---- service context (board_dxe_entry.cpp) -------------------------------------------------

// Boot- and runtime-services tables, captured once at entry and read by every other part of
// the driver.
extern EFI_BOOT_SERVICES *mBootServices;
extern EFI_RUNTIME_SERVICES *mRuntimeServices;

// Stores the two service-table pointers of SystemTable unless a capture was already made.
void CaptureServiceContext(const EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS EFIAPI BoardDxeEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// ---- board identification (board_identify.cpp) ---------------------------------------------

// 0..7 from strap pads 0x0106000C..0x0106000E; 1 is the panel variant.
extern UINT8 BoardType;
// 0..3 from strap pads 0x0106000F..0x01060010.
extern UINT8 BoardRevision;
// Plain host-owned GPIO input, no termination, no interrupt routing: applied to every strap pad.
extern const PAD_CONFIG_RECORD StrapPadConfig;
// The board-information provider, cached once found; null until then.
extern BOARD_INFO_PROTOCOL *mBoardInfoProtocol;

inline constexpr UINT8 BoardTypePanel = 1;

#if !defined(BOARD_FIRMWARE)
// Host builds, where one program starts the driver many times: every module-wide value, and
// the driver's copy of the PCH library's caches, as a freshly loaded image holds them.
inline void BoardDxeResetState(void) {
  mBootServices = nullptr;
  mRuntimeServices = nullptr;
  mBoardInfoProtocol = nullptr;
  BoardType = 0;
  BoardRevision = 0;
  PchLibraryResetState();
}
#endif

BOARD_INFO_PROTOCOL *GetBoardInfoProtocol(void);
void IdentifyBoard(void);

// ---- stored-defaults patching (std_defaults_patch.cpp) -------------------------------------

// Case-insensitive for 'a'..'z' only; 0 when both strings are equal in that sense, otherwise
// the signed difference of the first differing (folded) characters.
INTN AsciiCompareNoCase(const CHAR8 *First, const CHAR8 *Second);
EFI_STATUS PatchDefaultsForPanelBoard(void);
EFI_STATUS PatchDefaultsForStandardBoard(void);

// ---- ready-to-boot fix-ups (ready_to_boot.cpp) ---------------------------------------------

struct USB2_PORT_TUNING {
  UINT32 Port;
  UINT32 Value;
};
inline constexpr UINTN Usb2PortTuningRows = 11;
extern const USB2_PORT_TUNING Usb2PortTuningTable[Usb2PortTuningRows];

VOID EFIAPI BoardReadyToBoot(EFI_EVENT Event, VOID *Context);

// ---- board hook protocol and MAC retrieval (board_hook_protocol.cpp, lan_mac_address.cpp) --

extern const BOARD_HOOK_PROTOCOL mBoardHookProtocol;

BOOLEAN EFIAPI BoardHookReturnFalse(VOID);
EFI_STATUS EFIAPI BoardHookReturnZero(VOID);
// Hook entry 4: the MAC of the first controller into FirstBuffer + 4, SecondBuffer[0] = 1, the
// MAC of the second controller into SecondBuffer + 1 (BOARD_HOOK_GET_LAN_MAC_ADDRESSES).
EFI_STATUS EFIAPI GetOnboardLanMacAddresses(UINT8 *FirstBuffer, UINT8 *SecondBuffer);
// Stores the six bytes at Mac when the controller at Locator is found and answers.
VOID ReadLanMacAddress(LAN_DEVICE_LOCATOR Locator, UINT8 *Mac);

} // extern "C"
