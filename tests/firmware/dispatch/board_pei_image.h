// board_pei's TE image in the volumes that the PEI core knows, and where its hook table runs:
// in place in that volume, or in a copy that the PEI core made in memory. Used by the dispatch
// test PEIM that checks the hook PPI and by the stand-in PEIM of scripts/run-in-firmware.sh.
// Test code only.
#pragma once

#include "dispatch_guids.h"
#include "pei_test_services.h"

inline constexpr UINTN BoardPeiHookEntries = 10;

struct BoardPeiImage {
  UINTN Volume;     // the volume that holds board_pei's file
  UINTN VolumeBase; // where the image would run if executed in place from its volume
  UINTN LinkBase;   // the image base recorded in the TE header
  UINTN Extent;     // end of the last section, relative to the base
  UINTN FirstSection;
};

// The first volume the PEI core knows that holds board_pei's file, and its TE image there.
inline bool FindBoardPeiImage(const EFI_PEI_SERVICES **PeiServices, BoardPeiImage &Image) {
  for (UINTN Instance = 0; Instance < 64; ++Instance) {
    EFI_PEI_FV_HANDLE Volume = nullptr;
    if (EFI_ERROR(FfsFindNextVolumeService(*PeiServices)(PeiServices, Instance, &Volume))) {
      return false;
    }
    EFI_PEI_FILE_HANDLE File = nullptr;
    if (EFI_ERROR(FfsFindFileByNameService(*PeiServices)(&gBoardPeiFileGuid, Volume, &File))) {
      continue;
    }
    VOID *Section = nullptr;
    if (EFI_ERROR(
            FfsFindSectionDataService(*PeiServices)(PeiServices, EFI_SECTION_TE, File, &Section))) {
      return false;
    }
    auto *Te = static_cast<const EFI_TE_IMAGE_HEADER *>(Section);
    auto *Sections = reinterpret_cast<const EFI_IMAGE_SECTION_HEADER *>(Te + 1);
    Image.Volume = reinterpret_cast<UINTN>(Volume);
    Image.VolumeBase = reinterpret_cast<UINTN>(Te) - (Te->StrippedSize - sizeof(*Te));
    Image.LinkBase = static_cast<UINTN>(Te->ImageBase);
    Image.Extent = 0;
    Image.FirstSection = ~static_cast<UINTN>(0);
    for (UINTN Index = 0; Index < Te->NumberOfSections; ++Index) {
      UINTN End = Sections[Index].VirtualAddress + Sections[Index].VirtualSize;
      Image.Extent = End > Image.Extent ? End : Image.Extent;
      if (Sections[Index].VirtualAddress < Image.FirstSection) {
        Image.FirstSection = Sections[Index].VirtualAddress;
      }
    }
    return true;
  }
  return false;
}

// Finds the table's place in the volume copy: the offset at which the copy holds the same
// empty entries and link-time values that differ from the running ones by exactly as much as
// the table's running address differs from its link-time address. Returns that difference
// through Delta: the running image's base is LinkBase + Delta.
inline bool FindTableInVolumeCopy(const BoardPeiImage &Image, const UINTN *Table, UINTN &Offset,
                                  UINTN &Delta) {
  for (UINTN Rva = Image.FirstSection; Rva + BoardPeiHookEntries * sizeof(UINTN) <= Image.Extent;
       Rva += sizeof(UINTN)) {
    const UINTN *Copy = reinterpret_cast<const UINTN *>(Image.VolumeBase + Rva);
    UINTN Moved = reinterpret_cast<UINTN>(Table) - (Image.LinkBase + Rva);
    bool Match = true;
    for (UINTN Entry = 0; Entry < BoardPeiHookEntries && Match; ++Entry) {
      Match = Table[Entry] == 0 ? Copy[Entry] == 0 : Copy[Entry] + Moved == Table[Entry];
    }
    if (Match) {
      Offset = Rva;
      Delta = Moved;
      return true;
    }
  }
  return false;
}
