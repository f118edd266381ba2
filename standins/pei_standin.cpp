// Stand-in PEIM, in the firmware's PEI volume after board_pei (dependency: BOARD_PEI_HOOK_PPI,
// which board_pei's entry installs). The stock firmware has nothing that installs
// BOARD_PEI_TRIGGER_PPI, so this module does, once the firmware's own read-only variable PPI
// exists. For the report it
//   - locates the hook PPI (board_pei's entry ran), finds board_pei's TE image in the volumes
//     the PEI core knows and says where it runs (in place, or in a copy the PEI core made in
//     memory), and calls the hook entries;
//   - puts a recording front in the place of the firmware's variable PPI for the time of the
//     trigger: every read the policy makes is reported with its status and passed on to the
//     firmware's PPI, which answers from the real variable store;
//   - reports whether the policy's notification returned. When the policy asks for a platform
//     reset, the machine resets inside it and the last line is the Setup read.
//
// It runs from the PEI volume before permanent memory: its state lives in PEI pool memory.
#include "board_interfaces.h"
#include "board_pei_image.h"
#include "console.h"

namespace {

struct VariableFront {
  EFI_PEI_READ_ONLY_VARIABLE2_PPI Ppi; // first: the functions find their state from This
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI *Firmware;
  EFI_PEI_PPI_DESCRIPTOR *FirmwareDescriptor;
  EFI_PEI_PPI_DESCRIPTOR FrontDescriptor;
  EFI_PEI_PPI_DESCRIPTOR Trigger;
  EFI_PEI_NOTIFY_DESCRIPTOR WhenVariablesExist;
  UINTN Reads;
};

bool IsName(const CHAR16 *Name, const CHAR16 *Wanted) {
  UINTN Index = 0;
  for (; Wanted[Index] != 0; ++Index) {
    if (Name[Index] != Wanted[Index]) {
      return false;
    }
  }
  return Name[Index] == 0;
}

EFI_STATUS EFIAPI FrontGetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, const CHAR16 *Name,
                                   const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                                   VOID *Data) {
  auto *Front =
      reinterpret_cast<VariableFront *>(const_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(This));
  ++Front->Reads;
  UINTN SizeAtCall = DataSize != nullptr ? *DataSize : 0;
  EFI_STATUS Status =
      Front->Firmware->GetVariable(Front->Firmware, Name, Guid, Attributes, DataSize, Data);
  bool Setup = Name != nullptr && Guid != nullptr && IsName(Name, u"Setup") &&
               EfiGuidEqual(*Guid, gSetupVariableGuid);
  {
    ConsoleLine Line('R', "pei");
    Line.Text("  GetVariable(\"").Wide(Name, 32).Text("\"");
    if (Guid != nullptr) {
      Line.Text(", {").Guid(*Guid).Text("}");
    }
    Line.Text(", ").Dec(SizeAtCall).Text(" bytes) -> ").Status(Status);
    if (Setup && Status == EFI_SUCCESS && Data != nullptr && *DataSize > 3573) {
      const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
      Line.Text(": byte 978 = ").Hex(Bytes[978], 2).Text(", byte 3573 = ").Hex(Bytes[3573], 2);
    }
  }
  if (!Setup) {
    ConsoleLine('X').Text("the PEI policy read a variable other than Setup");
  }
  return Status;
}

EFI_STATUS EFIAPI FrontNextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *, UINTN *, CHAR16 *,
                                        EFI_GUID *) {
  ConsoleLine('X').Text("the PEI policy walked the variable names");
  return EFI_NOT_FOUND;
}

// Runs the policy: the front takes the firmware variable PPI's place, the trigger is installed
// (the PEI core calls board_pei's notification inside InstallPpi), the firmware's PPI is put
// back.
void RunPolicy(const EFI_PEI_SERVICES **PeiServices, VariableFront *Front) {
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
  VOID *Ppi = nullptr;
  EFI_STATUS Status =
      (*PeiServices)
          ->LocatePpi(PeiServices, &gEfiPeiReadOnlyVariable2PpiGuid, 0, &Descriptor, &Ppi);
  if (EFI_ERROR(Status)) {
    ConsoleLine('X').Text("no variable PPI to put the front in front of: ").Status(Status);
    return;
  }
  Front->Firmware = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(Ppi);
  Front->FirmwareDescriptor = Descriptor;
  Status = (*PeiServices)->ReInstallPpi(PeiServices, Descriptor, &Front->FrontDescriptor);
  if (EFI_ERROR(Status)) {
    ConsoleLine('X').Text("the recording front was not installed: ").Status(Status);
    return;
  }
  ConsoleLine('R', "pei")
      .Text("policy: BOARD_PEI_TRIGGER_PPI installed by the stand-in, reads "
            "through the firmware's variable PPI at ")
      .Hex(reinterpret_cast<UINTN>(Ppi));
  ConsoleLine('M').Text("policy-started");
  Status = (*PeiServices)->InstallPpi(PeiServices, &Front->Trigger);
  // Reached only once the policy's notification has returned without a reset.
  ConsoleLine('M').Text("policy-returned");
  ConsoleLine('R', "reset")
      .Text("  PEI policy: notification returned; no reset (InstallPpi -> ")
      .Status(Status)
      .Text(", ")
      .Dec(Front->Reads)
      .Text(" variable read)");
  if (Front->Reads != 1) {
    ConsoleLine('X').Text("the PEI policy made ").Dec(Front->Reads).Text(" variable reads, not 1");
  }
  Status = (*PeiServices)->ReInstallPpi(PeiServices, &Front->FrontDescriptor, Descriptor);
  if (EFI_ERROR(Status)) {
    ConsoleLine('X').Text("the firmware's variable PPI was not put back: ").Status(Status);
  }
}

EFI_STATUS EFIAPI WhenVariablesExist(const EFI_PEI_SERVICES **PeiServices,
                                     const EFI_PEI_NOTIFY_DESCRIPTOR *Notify, VOID *) {
  auto *Front = reinterpret_cast<VariableFront *>(reinterpret_cast<UINTN>(Notify) -
                                                  offsetof(VariableFront, WhenVariablesExist));
  RunPolicy(PeiServices, Front);
  return EFI_SUCCESS;
}

void ReportBoardPei(const EFI_PEI_SERVICES **PeiServices, const BOARD_PEI_HOOK_PPI *Hook) {
  BoardPeiImage Image = {};
  if (!FindBoardPeiImage(PeiServices, Image)) {
    ConsoleLine('X').Text("board_pei's TE image is in no volume the PEI core knows");
    return;
  }
  ConsoleLine('R', "pei")
      .Text("board_pei: TE image at ")
      .Hex(Image.VolumeBase)
      .Text(" in a volume at ")
      .Hex(Image.Volume)
      .Text(Image.VolumeBase >= 0xFF000000 ? " (flash)" : " (memory)");
  // Where the entry ran: the table's place in the volume's image, moved by as much as the
  // image that runs (none in place; a copy the PEI core made after memory moved all of it).
  const UINTN *Table = reinterpret_cast<const UINTN *>(Hook);
  UINTN Offset = 0;
  UINTN Delta = 0;
  ConsoleLine Line('R', "pei");
  Line.Text("board_pei's entry ran: BOARD_PEI_HOOK_PPI located, table at ")
      .Hex(reinterpret_cast<UINTN>(Table));
  if (!FindTableInVolumeCopy(Image, Table, Offset, Delta)) {
    Line.Text(" (not board_pei's)");
    ConsoleLine('X').Text("the hook PPI's table is not board_pei's, in place or relocated");
    return;
  }
  UINTN RunBase = Image.LinkBase + Delta;
  if (RunBase == Image.VolumeBase) {
    Line.Text(" (in the image: runs in place)");
  } else {
    Line.Text(" (in a copy at ").Hex(RunBase).Text(" that the PEI core made)");
  }
}

void CallHookEntries(const BOARD_PEI_HOOK_PPI *Hook) {
  const UINTN *Entries = reinterpret_cast<const UINTN *>(Hook);
  for (UINTN Index = 0; Index < 10; ++Index) {
    ConsoleLine Line('R', "status");
    Line.Text("    entry ").Dec(Index).Text(": ");
    if (Entries[Index] == 0) {
      Line.Text("null");
    } else if (Index == 0 || Index == 4) {
      BOARD_PEI_HOOK_QUERY Query = Index == 0 ? Hook->Entry0 : Hook->Entry4;
      Line.Text(Query() ? "TRUE" : "FALSE");
    } else if (Index == 3) {
      UINT8 Bytes[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
      UINT8 Flag[2] = {0xEE, 0xEE};
      EFI_STATUS Status = Hook->Entry3(nullptr, nullptr, Bytes, Flag);
      Line.Status(Status).Text(", bytes");
      for (UINT8 Byte : Bytes) {
        Line.Text(" ").Hex(Byte, 2);
      }
      Line.Text(", flag ").Hex(Flag[0], 2).Text(" ").Hex(Flag[1], 2);
    } else {
      Line.Text("set (not called)");
    }
  }
}

} // namespace

extern "C" EFI_STATUS EFIAPI StandinPeiEntry(EFI_PEI_FILE_HANDLE,
                                             const EFI_PEI_SERVICES **PeiServices) {
  ConsoleLine('M').Text("pei-standin");
  BOARD_PEI_HOOK_PPI *Hook = nullptr;
  EFI_STATUS Status = (*PeiServices)
                          ->LocatePpi(PeiServices, &gBoardPeiHookPpiGuid, 0, nullptr,
                                      reinterpret_cast<VOID **>(&Hook));
  if (EFI_ERROR(Status) || Hook == nullptr) {
    ConsoleLine('X').Text("BOARD_PEI_HOOK_PPI not found: ").Status(Status);
    return EFI_SUCCESS;
  }
  ReportBoardPei(PeiServices, Hook);
  ConsoleLine('R', "status").Text("  PEI hook PPI");
  CallHookEntries(Hook);

  VariableFront *Front = nullptr;
  Status =
      (*PeiServices)
          ->AllocatePool(PeiServices, sizeof(VariableFront), reinterpret_cast<VOID **>(&Front));
  if (EFI_ERROR(Status)) {
    ConsoleLine('X').Text("no pool for the variable front: ").Status(Status);
    return Status;
  }
  *Front = {};
  Front->Ppi.GetVariable = FrontGetVariable;
  Front->Ppi.NextVariableName = FrontNextVariableName;
  Front->FrontDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                            &gEfiPeiReadOnlyVariable2PpiGuid, &Front->Ppi};
  Front->Trigger = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                    &gBoardPeiTriggerPpiGuid, Front};
  Front->WhenVariablesExist = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK |
                                   EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                               &gEfiPeiReadOnlyVariable2PpiGuid, WhenVariablesExist};
  VOID *Variables = nullptr;
  if (!EFI_ERROR(
          (*PeiServices)
              ->LocatePpi(PeiServices, &gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, &Variables))) {
    RunPolicy(PeiServices, Front);
    return EFI_SUCCESS;
  }
  Status = (*PeiServices)->NotifyPpi(PeiServices, &Front->WhenVariablesExist);
  if (EFI_ERROR(Status)) {
    ConsoleLine('X').Text("notification for the variable PPI refused: ").Status(Status);
  }
  return EFI_SUCCESS;
}
