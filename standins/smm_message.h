// What the DXE stand-in and the SMM dispatcher stand-ins exchange through
// EFI_SMM_COMMUNICATION_PROTOCOL: the registrations recorded, and the statuses of the handlers
// when the SMM side calls them as the dispatcher of their event would.
#pragma once

#include "smm_dispatch_recorder.h"

// {3D7E21A9-6B04-4F5C-8E19-A2C4D06B7F35}: the SMI handler of the dispatcher stand-ins.
inline constexpr EFI_GUID gStandinSmmCommGuid = {
    0x3D7E21A9, 0x6B04, 0x4F5C, {0x8E, 0x19, 0xA2, 0xC4, 0xD0, 0x6B, 0x7F, 0x35}};

enum StandinSmmCommand : UINT32 {
  StandinSmmRead = 1,  // copy the registrations
  StandinSmmRaise = 2, // call every handler registered from [ImageBase, +ImageSize), then copy
};

struct StandinSmmMessage {
  UINT32 Command;
  UINT32 Handled;
  UINT64 ImageBase;
  UINT64 ImageSize;
  UINT32 Registrations; // made so far (may exceed the records kept)
  UINT32 Reserved;
  SmmRegistration Registration[SmmRegistrationsMax];
};
