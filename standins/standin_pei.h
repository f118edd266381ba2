// PEI helpers of the stand-in PEIM: board_pei's TE image in the volumes the PEI core knows.
#pragma once

#include "dispatch_guids.h"
#include "pei_test_services.h"

// The volume that holds the file named File, or nullptr.
inline EFI_PEI_FV_HANDLE VolumeOf(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID &File) {
  for (UINTN Instance = 0; Instance < 64; ++Instance) {
    EFI_PEI_FV_HANDLE Volume = nullptr;
    if (EFI_ERROR(FfsFindNextVolumeService(*PeiServices)(PeiServices, Instance, &Volume))) {
      return nullptr;
    }
    EFI_PEI_FILE_HANDLE Found = nullptr;
    if (!EFI_ERROR(FfsFindFileByNameService(*PeiServices)(&File, Volume, &Found))) {
      return Volume;
    }
  }
  return nullptr;
}

// The TE image header of the file named File, or nullptr.
inline const EFI_TE_IMAGE_HEADER *FindTeImageOfFile(const EFI_PEI_SERVICES **PeiServices,
                                                    const EFI_GUID &File) {
  EFI_PEI_FV_HANDLE Volume = VolumeOf(PeiServices, File);
  EFI_PEI_FILE_HANDLE Found = nullptr;
  VOID *Section = nullptr;
  if (Volume == nullptr ||
      EFI_ERROR(FfsFindFileByNameService(*PeiServices)(&File, Volume, &Found)) ||
      EFI_ERROR(
          FfsFindSectionDataService(*PeiServices)(PeiServices, EFI_SECTION_TE, Found, &Section))) {
    return nullptr;
  }
  return static_cast<const EFI_TE_IMAGE_HEADER *>(Section);
}

// End of the image's last section, relative to its image base.
inline UINTN TeImageExtent(const EFI_TE_IMAGE_HEADER *Te) {
  auto *Sections = reinterpret_cast<const EFI_IMAGE_SECTION_HEADER *>(Te + 1);
  UINTN Extent = 0;
  for (UINTN Index = 0; Index < Te->NumberOfSections; ++Index) {
    UINTN End = Sections[Index].VirtualAddress + Sections[Index].VirtualSize;
    Extent = End > Extent ? End : Extent;
  }
  return Extent;
}
