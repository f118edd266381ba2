// PEI test module after board_pei (dependency: BOARD_PEI_HOOK_PPI): finds the hook PPI with
// LocatePpi, checks its descriptor and its 40-byte table, and calls its entries.
//
// Where board_pei runs is read from the running table itself: the table is searched in the
// board_pei file's image in its volume, and every entry must have moved by exactly as much as
// the table (relocated together) and stay inside the image. A module executed in place has
// not moved from its volume copy; one the core copied to memory has.
//
// May run in place from read-only flash: it writes nothing but its stack.
#include "board_interfaces.h"
#include "board_pei_image.h"
#include "debug_console.h"
#include "dispatch_guids.h"

namespace {

constexpr UINTN HookEntries = BoardPeiHookEntries;

void CheckEntries(const BOARD_PEI_HOOK_PPI *Hook, TestReport &Report) {
  Report.Check(Hook->Entry0() == FALSE, "entry 0 answers FALSE");
  Report.Check(Hook->Entry4() == FALSE, "entry 4 answers FALSE");
  UINT8 Bytes[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  UINT8 Flag = 0xEE;
  EFI_STATUS Status = Hook->Entry3(nullptr, nullptr, Bytes, &Flag);
  Report.CheckStatus(Status, EFI_SUCCESS, "entry 3 returns EFI_SUCCESS");
  Report.Check(Bytes[0] == 0x94 && Bytes[1] == 0x08 && Bytes[2] == 0x01 && Bytes[3] == 0x01 &&
                   Bytes[4] == 0xEE && Bytes[7] == 0xEE && Flag == 1,
               "entry 3 writes 94 08 01 01 and flag 1, nothing more",
               ReportLine()
                   .Hex(Bytes[0])
                   .Text(" ")
                   .Hex(Bytes[1])
                   .Text(" ")
                   .Hex(Bytes[2])
                   .Text(" ")
                   .Hex(Bytes[3])
                   .Text(" ")
                   .Hex(Bytes[4])
                   .Text(" flag ")
                   .Hex(Flag));
}

} // namespace

extern "C" EFI_STATUS EFIAPI PeiHookCheckEntry(EFI_PEI_FILE_HANDLE,
                                               const EFI_PEI_SERVICES **PeiServices) {
  TestReport Report(DebugConsoleSink());
  Report.SetSubject("pei-hook");
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
  VOID *Ppi = nullptr;
  EFI_STATUS Status =
      (*PeiServices)->LocatePpi(PeiServices, &gBoardPeiHookPpiGuid, 0, &Descriptor, &Ppi);
  if (!Report.CheckStatus(Status, EFI_SUCCESS, "LocatePpi finds BOARD_PEI_HOOK_PPI")) {
    return EFI_SUCCESS;
  }
  Report.CheckValue(Descriptor->Flags, 0x80000010, "descriptor flags PPI | TERMINATE_LIST");
  Report.Check(Descriptor->Guid != nullptr && EfiGuidEqual(*Descriptor->Guid, gBoardPeiHookPpiGuid),
               "descriptor names the hook PPI GUID");
  Report.Check(Descriptor->Ppi == Ppi && Ppi != nullptr, "descriptor carries the table");

  BoardPeiImage Image = {};
  if (!Report.Check(FindBoardPeiImage(PeiServices, Image), "board_pei's TE image in a volume")) {
    return EFI_SUCCESS;
  }
  const UINTN *Table = static_cast<const UINTN *>(Ppi);
  UINTN Offset = 0;
  UINTN Delta = 0;
  bool Found = FindTableInVolumeCopy(Image, Table, Offset, Delta);
  Report.Check(Found, "table is board_pei's, entries relocated with it",
               ReportLine().Text("table at ").Hex(reinterpret_cast<UINTN>(Table)));
  if (!Found) {
    return EFI_SUCCESS;
  }
  UINTN RunBase = Image.LinkBase + Delta;
  UINTN Outside = 0;
  for (UINTN Entry = 0; Entry < HookEntries; ++Entry) {
    Outside += Table[Entry] != 0 && Table[Entry] - RunBase >= Image.Extent;
  }
  Report.Check(Outside == 0, "table entries point into the module");
  Report.Check(Table[0] != 0 && Table[3] != 0 && Table[4] == Table[0] && Table[1] == 0 &&
                   Table[2] == 0 && Table[5] == 0 && Table[6] == 0 && Table[7] == 0 &&
                   Table[8] == 0 && Table[9] == 0,
               "entries 0, 3, 4 set (0 = 4), the other seven null");
  UINTN DescriptorAt = reinterpret_cast<UINTN>(Descriptor);
  Report.Check(DescriptorAt - RunBase >= Image.Extent, "descriptor outside the image (pool)");

  ReportLine Where;
  if (RunBase == Image.VolumeBase) {
    Where.Text("board_pei runs in place at ").Hex(RunBase);
  } else {
    Where.Text("board_pei runs from a copy at ").Hex(RunBase);
  }
  Report.Info(Where.Text(RunBase >= 0xFF000000 ? " (flash)" : " (RAM)"));
  Report.Info(ReportLine()
                  .Text("volume copy at ")
                  .Hex(Image.VolumeBase)
                  .Text(", image base ")
                  .Hex(Image.LinkBase)
                  .Text(", table at +")
                  .Hex(Offset));
  CheckEntries(static_cast<const BOARD_PEI_HOOK_PPI *>(Ppi), Report);
  return EFI_SUCCESS;
}
