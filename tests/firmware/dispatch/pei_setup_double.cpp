// PEI test module in the flash volume, after board_pei (dependency: BOARD_PEI_HOOK_PPI).
// Installs a recording double of the read-only variable PPI that holds the chosen Setup, then
// BOARD_PEI_TRIGGER_PPI: the PEI core calls board_pei's early GPIO policy from its
// notification, inside that InstallPpi. Afterwards it reports the variable reads the policy
// made through the double and the statuses, and reinstalls the double's slot under a private
// GUID so that the PEIMs after it find the firmware's own variable PPI.
//
// The module runs in place from read-only flash: everything it writes lives in PEI pool memory
// or on the stack.
#include "board_interfaces.h"
#include "chosen_setup.h"
#include "debug_console.h"
#include "dispatch_guids.h"
#include "pei_test_services.h"

namespace {

struct VariableRead {
  CHAR16 Name[16];
  EFI_GUID Guid;
  bool AttributesWanted;
  UINTN SizeAtCall;
  UINTN SizeReturned;
  bool DataGiven;
  EFI_STATUS Status;
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This;
};

// The PPI interface comes first, so that the functions find their state from This.
struct VariableDouble {
  EFI_PEI_READ_ONLY_VARIABLE2_PPI Ppi;
  static constexpr UINTN ReadsMax = 4;
  UINTN Reads;
  VariableRead Read[ReadsMax];
  UINTN NextNameCalls;
  EFI_PEI_PPI_DESCRIPTOR Descriptor;
  EFI_PEI_PPI_DESCRIPTOR Trigger;
  EFI_PEI_PPI_DESCRIPTOR Retired;
};

bool IsSetup(const CHAR16 *Name) {
  static constexpr CHAR16 Setup[] = u"Setup";
  for (UINTN Index = 0; Index < sizeof(Setup) / sizeof(CHAR16); ++Index) {
    if (Name[Index] != Setup[Index]) {
      return false;
    }
  }
  return true;
}

#ifdef DISPATCH_SETUP_FROM_STORE
// Built as pei_setup_double_from_store: the double answers with the Setup that the machine's
// variable store holds, read in place from the flash where QEMU maps the store file, right
// below the 4 MiB code flash. The store is a firmware volume whose header length leads to the
// variable store header (28 bytes, its size at +16); authenticated variable records follow at
// 4-byte boundaries: StartId 0x55AA, State at +2 (0x3F added, 0x3E added and in transition to
// deleted), Attributes at +4, NameSize at +36, DataSize at +40, vendor GUID at +44, then the
// UTF-16 name and the data, 60 bytes after the record's start.
constexpr UINTN StoreFlashBase = 0xFFC00000;

UINT32 Load32(const volatile UINT8 *At) {
  return At[0] | (UINT32)At[1] << 8 | (UINT32)At[2] << 16 | (UINT32)At[3] << 24;
}

struct StoredVariable {
  const volatile UINT8 *Data;
  UINT32 Size;
  UINT32 Attributes;
};

bool RecordIsSetup(const volatile UINT8 *Record, UINT32 NameSize) {
  static constexpr CHAR16 Setup[] = u"Setup";
  if (NameSize != sizeof(Setup)) {
    return false;
  }
  for (UINTN Index = 0; Index < sizeof(Setup) / sizeof(CHAR16); ++Index) {
    const volatile UINT8 *Unit = Record + 60 + 2 * Index;
    if ((CHAR16)(Unit[0] | Unit[1] << 8) != Setup[Index]) {
      return false;
    }
  }
  const UINT8 *Guid = reinterpret_cast<const UINT8 *>(&gSetupVariableGuid);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    if (Record[44 + Index] != Guid[Index]) {
      return false;
    }
  }
  return true;
}

bool FindStoredSetup(StoredVariable &Found) {
  const volatile UINT8 *Flash = reinterpret_cast<const volatile UINT8 *>(StoreFlashBase);
  if (Load32(Flash + 40) != 0x4856465F) { // "_FVH"
    return false;
  }
  const UINT32 HeaderLength = Flash[48] | Flash[49] << 8;
  const UINT32 StoreEnd = HeaderLength + Load32(Flash + HeaderLength + 16);
  bool Added = false;
  bool Any = false;
  for (UINT32 At = (HeaderLength + 28 + 3) & ~3u; At + 60 <= StoreEnd;) {
    const volatile UINT8 *Record = Flash + At;
    if ((Record[0] | Record[1] << 8) != 0x55AA) {
      break;
    }
    const UINT8 State = Record[2];
    const UINT32 NameSize = Load32(Record + 36);
    const UINT32 DataSize = Load32(Record + 40);
    if (NameSize > StoreEnd || DataSize > StoreEnd || At + 60 + NameSize + DataSize > StoreEnd) {
      break;
    }
    if ((State == 0x3F || (State == 0x3E && !Added)) && RecordIsSetup(Record, NameSize)) {
      Found = {Record + 60 + NameSize, DataSize, Load32(Record + 4)};
      Added = Added || State == 0x3F;
      Any = true;
    }
    At = (At + 60 + NameSize + DataSize + 3) & ~3u;
  }
  return Any;
}
#endif

EFI_STATUS EFIAPI DoubleGetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, const CHAR16 *Name,
                                    const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                                    VOID *Data) {
  auto *Double =
      reinterpret_cast<VariableDouble *>(const_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(This));
  VariableRead Read = {};
  UINTN Chars = 0;
  for (; Chars < 15 && Name != nullptr && Name[Chars] != 0; ++Chars) {
    Read.Name[Chars] = Name[Chars];
  }
  Read.Name[Chars] = 0;
  Read.Guid = Guid != nullptr ? *Guid : EFI_GUID{};
  Read.AttributesWanted = Attributes != nullptr;
  Read.SizeAtCall = DataSize != nullptr ? *DataSize : 0;
  Read.DataGiven = Data != nullptr;
  Read.This = This;

  EFI_STATUS Status = EFI_NOT_FOUND;
#ifdef DISPATCH_SETUP_FROM_STORE
  StoredVariable Stored = {};
  if (Name != nullptr && Guid != nullptr && DataSize != nullptr && IsSetup(Name) &&
      EfiGuidEqual(*Guid, gSetupVariableGuid) && FindStoredSetup(Stored)) {
    if (*DataSize < Stored.Size || Data == nullptr) {
      Status = EFI_BUFFER_TOO_SMALL;
    } else {
      UINT8 *Bytes = static_cast<UINT8 *>(Data);
      for (UINTN Index = 0; Index < Stored.Size; ++Index) {
        Bytes[Index] = Stored.Data[Index];
      }
      if (Attributes != nullptr) {
        *Attributes = Stored.Attributes;
      }
      Status = EFI_SUCCESS;
    }
    *DataSize = Stored.Size;
  }
#else
  if (Name != nullptr && Guid != nullptr && DataSize != nullptr && IsSetup(Name) &&
      EfiGuidEqual(*Guid, gSetupVariableGuid)) {
    if (*DataSize < ChosenSetupSize || Data == nullptr) {
      Status = EFI_BUFFER_TOO_SMALL;
    } else {
      UINT8 *Bytes = static_cast<UINT8 *>(Data);
      for (UINTN Index = 0; Index < ChosenSetupSize; ++Index) {
        Bytes[Index] = ChosenSetupByte(Index);
      }
      if (Attributes != nullptr) {
        *Attributes = 0x7; // non-volatile, boot-service and runtime access
      }
      Status = EFI_SUCCESS;
    }
    *DataSize = ChosenSetupSize;
  }
#endif
  Read.SizeReturned = DataSize != nullptr ? *DataSize : 0;
  Read.Status = Status;
  if (Double->Reads < VariableDouble::ReadsMax) {
    Double->Read[Double->Reads] = Read;
  }
  ++Double->Reads;
  return Status;
}

EFI_STATUS EFIAPI DoubleNextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This, UINTN *,
                                         CHAR16 *, EFI_GUID *) {
  auto *Double =
      reinterpret_cast<VariableDouble *>(const_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(This));
  ++Double->NextNameCalls;
  return EFI_NOT_FOUND;
}

void ReportReads(const VariableDouble &Double, TestReport &Report) {
  Report.CheckValue(Double.Reads, 1, "policy read one variable");
  if (Double.Reads == 0) {
    return;
  }
  const VariableRead &Read = Double.Read[0];
  Report.Info(ReportLine()
                  .Text("GetVariable(\"")
                  .Wide(Read.Name, 15)
                  .Text("\", {")
                  .Hex(Read.Guid.Data1)
                  .Text("-...}, size ")
                  .Dec(Read.SizeAtCall)
                  .Text(") = ")
                  .Hex(Read.Status));
  Report.Check(IsSetup(Read.Name) && EfiGuidEqual(Read.Guid, gSetupVariableGuid),
               "read \"Setup\" under the Setup GUID");
  Report.CheckValue(Read.SizeAtCall, ChosenSetupSize, "read with a 3856-byte buffer");
  Report.Check(Read.DataGiven && !Read.AttributesWanted, "data buffer given, no attributes asked");
  Report.Check(Read.This == &Double.Ppi, "read through the double that LocatePpi returned");
  Report.CheckStatus(Read.Status, EFI_SUCCESS, "double answered EFI_SUCCESS");
  Report.CheckValue(Double.NextNameCalls, 0, "no variable-name walk");
}

} // namespace

extern "C" EFI_STATUS EFIAPI PeiSetupDoubleEntry(EFI_PEI_FILE_HANDLE,
                                                 const EFI_PEI_SERVICES **PeiServices) {
  TestReport Report(DebugConsoleSink());
  Report.SetSubject("pei-policy");
  Report.Info(ReportLine()
                  .Text("permanent memory ")
                  .Text(PermanentMemoryInstalled(PeiServices) ? "installed" : "not yet installed")
                  .Text(", test module at ")
                  .Hex(reinterpret_cast<UINTN>(&PeiSetupDoubleEntry)));

#ifdef DISPATCH_SETUP_FROM_STORE
  StoredVariable Stored = {};
  if (FindStoredSetup(Stored)) {
    Report.Info(ReportLine()
                    .Text("Setup in the flash store: ")
                    .Dec(Stored.Size)
                    .Text(" bytes, byte 978 = ")
                    .Dec(Stored.Size > SetupPadRequestByte ? Stored.Data[SetupPadRequestByte] : 0));
  } else {
    Report.Info(ReportLine().Text("Setup in the flash store: none"));
  }
#endif
  VariableDouble *Double = nullptr;
  EFI_STATUS Status =
      (*PeiServices)
          ->AllocatePool(PeiServices, sizeof(VariableDouble), reinterpret_cast<VOID **>(&Double));
  if (!Report.CheckStatus(Status, EFI_SUCCESS, "pool for the variable double")) {
    return Status;
  }
  *Double = {};
  Double->Ppi.GetVariable = DoubleGetVariable;
  Double->Ppi.NextVariableName = DoubleNextVariableName;
  Double->Descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                        &gEfiPeiReadOnlyVariable2PpiGuid, &Double->Ppi};
  Double->Trigger = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                     &gBoardPeiTriggerPpiGuid, Double};
  Double->Retired = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                     &gRetiredVariableDoublePpiGuid, &Double->Ppi};

  VOID *Existing = nullptr;
  Report.CheckStatus(
      (*PeiServices)
          ->LocatePpi(PeiServices, &gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, &Existing),
      EFI_NOT_FOUND, "no variable PPI of the firmware yet");
  Report.CheckStatus((*PeiServices)->InstallPpi(PeiServices, &Double->Descriptor), EFI_SUCCESS,
                     "variable PPI double installed");
  UINTN ReadsBefore = Double->Reads;
  Status = (*PeiServices)->InstallPpi(PeiServices, &Double->Trigger);
  Report.CheckStatus(Status, EFI_SUCCESS, "trigger PPI installed");
  // The policy is a callback notification: the core calls it inside InstallPpi, and this line
  // is reached only once it has returned.
  Report.Check(
      ReadsBefore == 0 && Double->Reads != 0, "policy ran in the core's notification and returned",
      ReportLine().Text("reads before ").Dec(ReadsBefore).Text(", after ").Dec(Double->Reads));
  ReportReads(*Double, Report);

  Report.CheckStatus(
      (*PeiServices)->ReInstallPpi(PeiServices, &Double->Descriptor, &Double->Retired), EFI_SUCCESS,
      "double withdrawn for the firmware's own PPI");
  Report.SetSubject(nullptr);
  return EFI_SUCCESS;
}
