// The message that the DXE doubles driver exchanges with the SMM doubles driver through
// EFI_SMM_COMMUNICATION_PROTOCOL (both 64-bit): the registrations the SMM doubles recorded,
// and the statuses of board_smm's callbacks when the SMM side calls them as a dispatcher would.
#pragma once

#include "smm_dispatch_recorder.h"

enum SmmDoublesCommand : UINT32 {
  SmmDoublesRead = 1,         // copy the recorded registrations
  SmmDoublesCallBoardSmm = 2, // call every registration made from board_smm's image, then copy
  // Ask the SMM core for the page of each handler registered with the function of the refused
  // S5 registration (AllocateAddress): EFI_NOT_FOUND means the page is in use, success that it
  // was free (the page is handed back at once). A page in use is also compared with the bytes
  // the handler began with when it was registered (in use by another image, they differ).
  // Then copy.
  SmmDoublesProbeHandlerPages = 3,
};

struct SmmDoublesMessage {
  UINT32 Command;
  UINT32 Handled;      // set by the SMI handler
  UINT64 BoardSmmBase; // board_smm's image in SMRAM, as the DXE side found it
  UINT64 BoardSmmSize;
  UINT64 SxDouble; // addresses of the two doubles in SMRAM
  UINT64 PowerButtonDouble;
  UINT32 Registrations;   // made so far (may exceed the records kept)
  UINT32 Refused;         // the double built to refuse an S5 registration refused one
  UINT64 RefusedFunction; // function and caller of the refused S5 registration
  UINT64 RefusedCaller;
  UINT64 RefusedStatus; // what the double returned for it
  SmmRegistration Registration[SmmRegistrationsMax];
};
