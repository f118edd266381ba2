// The three variables board_dxe reads and rewrites, stored in the firmware's real variable
// store with known contents before the driver runs, and compared afterwards with what the
// standard board variant at revision 0 must leave: byte 3574 of Setup set to 1 in the live
// variable and in the Setup record of StdDefaults, nothing else changed, attributes and sizes
// kept.
#pragma once

#include "test_report.h"
#include "uefi_app.h"

class BoardVariables {
public:
  BoardVariables(EFI_BOOT_SERVICES *BootServices, EFI_RUNTIME_SERVICES *RuntimeServices,
                 TestReport &Report)
      : BootServices(BootServices), RuntimeServices(RuntimeServices), Report(Report) {}

  // Stores Setup, StdDefaults and PNP0501_1_NV; one check per variable.
  void Store();
  // Reads them back and compares with the patched contents; checks per variable.
  void CheckPatchedForStandardBoard();

  // One of the variables: its identity, its stored form and what board_dxe must make of it.
  struct Variable {
    const char *Label;
    const CHAR16 *Name;
    const EFI_GUID *Guid;
    UINT32 Attributes;
    UINTN Size;
    void (*Build)(UINT8 *Data, bool Patched);
    UINTN PatchedOffset; // the byte that becomes 1; Size when nothing changes
  };

private:
  void CheckVariable(const Variable &Expected, UINT8 *Want, UINT8 *Seen);

  EFI_BOOT_SERVICES *BootServices;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  TestReport &Report;
};
