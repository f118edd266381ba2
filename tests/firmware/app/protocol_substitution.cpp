/*
 * Swaps a test double in for whatever interface a GUID currently resolves to, and can swap it
 * back. Install either creates a new handle or reinstalls on the existing one; DisplacedInterface
 * records which, and Restore acts only when it is set.
 */
#include "protocol_substitution.h"

EFI_STATUS ProtocolSubstitution::Install() {
  VOID *Existing = nullptr;
  if (EFI_ERROR(BootServices->LocateProtocol(Guid, nullptr, &Existing))) {
    // A null handle asks the firmware to create a new one.
    Handle = nullptr;
    return BootServices->InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, Double);
  }

  // Find the handle that carries the interface LocateProtocol returned.
  static constexpr UINTN MaxHandles = 16;
  EFI_HANDLE Handles[MaxHandles];
  UINTN Size = sizeof(Handles);
  EFI_STATUS Status = LocateHandleService(BootServices)(ByProtocol, Guid, nullptr, &Size, Handles);
  // More than 16 handles end here with the firmware's buffer-too-small status, and nothing has
  // been replaced.
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < Size / sizeof(EFI_HANDLE); ++Index) {
    VOID *Interface = nullptr;
    // Several handles may carry the GUID, so the interface pointer decides which one
    // LocateProtocol answered from.
    if (!EFI_ERROR(BootServices->HandleProtocol(Handles[Index], Guid, &Interface)) &&
        Interface == Existing) {
      Status =
          ReinstallProtocolInterfaceService(BootServices)(Handles[Index], Guid, Existing, Double);
      // Recorded only on success, so Restore never tries to undo a swap that did not happen.
      if (!EFI_ERROR(Status)) {
        Handle = Handles[Index];
        DisplacedInterface = Existing;
      }
      return Status;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ProtocolSubstitution::Restore() {
  if (DisplacedInterface == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status =
      ReinstallProtocolInterfaceService(BootServices)(Handle, Guid, Double, DisplacedInterface);
  // After a failure the pointer stays, so Restore can be called again; after success a further
  // call does nothing.
  if (!EFI_ERROR(Status)) {
    DisplacedInterface = nullptr;
  }
  return Status;
}

void InstallDouble(ProtocolSubstitution &Substitution, const EFI_GUID *Guid, VOID *Double,
                   EFI_BOOT_SERVICES *BootServices, TestReport &Report) {
  Report.CheckStatus(Substitution.Install(), EFI_SUCCESS, "installed");
  if (Substitution.Displaced() != nullptr) {
    Report.Info(ReportLine()
                    .Text("firmware's own interface at ")
                    .Hex(reinterpret_cast<UINTN>(Substitution.Displaced()))
                    .Text(" swapped for the double"));
  }
  // Starts as null so that a lookup that finds nothing fails the comparison below.
  VOID *Found = nullptr;
  BootServices->LocateProtocol(Guid, nullptr, &Found);
  Report.Check(Found == Double, "LocateProtocol returns the double",
               ReportLine().Text("returns ").Hex(reinterpret_cast<UINTN>(Found)));
}
