// GUIDs that the dispatch test modules share: the files of the board modules (as
// firmware/module_files.txt gives them), the files and volume that the test adds, and the
// private interfaces between the test modules. tests/firmware/dispatch/test_modules.txt
// gives the same file GUIDs to the image tool.
#pragma once

#include "uefi_base.h"

// ---- Board module files (firmware/module_files.txt) -------------------------------------------

inline constexpr EFI_GUID gBoardPeiFileGuid = {
    0xE3CBCFD7, 0xD611, 0x4EE8, {0x9D, 0xD5, 0x01, 0x85, 0xDE, 0x19, 0xE0, 0x17}};
inline constexpr EFI_GUID gBoardDxeFileGuid = {
    0x3F653D20, 0xEE9C, 0x404D, {0xA6, 0x57, 0x15, 0x8A, 0xC2, 0xD5, 0xB6, 0x18}};
inline constexpr EFI_GUID gBoardSmmFileGuid = {
    0x2AE18FDA, 0x72DC, 0x4CC0, {0x88, 0xAD, 0x3E, 0xC4, 0x92, 0x11, 0xEC, 0x88}};

// ---- What the test adds to the flash image --------------------------------------------------

// Name of the uncompressed volume that holds board_pei and the PEI test modules in the flash's
// free space (fwimage add-volume --name).
inline constexpr EFI_GUID gDispatchFlashVolumeName = {
    0x5D0C7A41, 0x93E2, 0x4B6F, {0xA0, 0x1C, 0x7E, 0x25, 0xB8, 0x4F, 0x61, 0xD9}};

// The copy of the marker PEIM that goes into the flash volume with a wrong data checksum.
inline constexpr EFI_GUID gBadChecksumPeimFileGuid = {
    0x0B7E51C2, 0x6A4D, 0x4E08, {0x9F, 0x33, 0xC2, 0x81, 0x5D, 0x7A, 0x0E, 0x64}};

// ---- Private interfaces between the test modules ---------------------------------------------

// Installed by the marker PEIM if it ever runs.
inline constexpr EFI_GUID gBadChecksumPeimRanPpiGuid = {
    0x6F2C8B19, 0x0D47, 0x4A3E, {0x8B, 0x61, 0x2E, 0x9A, 0xC4, 0x05, 0x73, 0xB8}};

// The slot of the read-only variable PPI double once the policy has read Setup through it: the
// double is reinstalled under this GUID, so that later modules find the firmware's own PPI.
inline constexpr EFI_GUID gRetiredVariableDoublePpiGuid = {
    0xA3D95E7C, 0x52B1, 0x4C80, {0x96, 0x0E, 0x4B, 0xF7, 0x21, 0xC8, 0x3D, 0x5A}};

// Published by the DXE doubles driver; the driver that runs right after board_dxe calls it.
inline constexpr EFI_GUID gDispatchTestProtocolGuid = {
    0xC41F7A3B, 0x18D6, 0x4E95, {0xB2, 0x7C, 0x60, 0x3E, 0x9D, 0x45, 0xA8, 0x12}};

// Boot counter of the DXE scenario (variable "BoardDispatchBoot" under this GUID).
inline constexpr EFI_GUID gDispatchTestVariableGuid = {
    0x2E8B64D0, 0x7F1A, 0x4C3D, {0x95, 0xA2, 0xD1, 0x08, 0x6B, 0xE4, 0x3F, 0x77}};

// SMI handler of the SMM doubles driver, reached through EFI_SMM_COMMUNICATION_PROTOCOL.
inline constexpr EFI_GUID gSmmDispatchDoublesCommGuid = {
    0x8A61D3F5, 0xC20E, 0x4B7A, {0x8E, 0x14, 0x3F, 0xD9, 0x57, 0x0B, 0xA6, 0xC2}};
