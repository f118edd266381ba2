// Making LocateProtocol return a test double for a GUID. With no interface under the GUID yet,
// the double goes onto a new handle. A firmware may already carry an interface of its own under
// that GUID; LocateProtocol would keep returning that one, so the double takes its place on the
// same handle (ReinstallProtocolInterface) until Restore puts the firmware's interface back.
#pragma once

#include "test_report.h"
#include "uefi_app.h"

class ProtocolSubstitution {
public:
  ProtocolSubstitution(EFI_BOOT_SERVICES *BootServices, const EFI_GUID *Guid, VOID *Double)
      : BootServices(BootServices), Guid(Guid), Double(Double) {}

  EFI_STATUS Install();
  // The firmware's interface that the double replaced, or nullptr.
  VOID *Displaced() const { return DisplacedInterface; }
  // Puts a displaced interface back; nothing to do for a double on its own handle.
  EFI_STATUS Restore();

private:
  EFI_BOOT_SERVICES *BootServices;
  const EFI_GUID *Guid;
  VOID *Double;
  EFI_HANDLE Handle = nullptr;
  VOID *DisplacedInterface = nullptr;
};

// Puts a double in place and checks that LocateProtocol now answers with it.
void InstallDouble(ProtocolSubstitution &Substitution, const EFI_GUID *Guid, VOID *Double,
                   EFI_BOOT_SERVICES *BootServices, TestReport &Report);
