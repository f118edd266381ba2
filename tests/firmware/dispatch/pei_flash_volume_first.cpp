// PEI test module, first in the a-priori list of the firmware's PEI volume (scenario "PEI in
// place from flash"). The firmware's PEI core walks its boot volume to the end before it looks
// at any other volume, and the boot volume's platform PEIM installs permanent memory, so a
// PEIM in another volume would always run after memory (and be copied there). This module
//   - finds the uncompressed volume that the test added to the flash's free space (by its
//     name) and announces it to the PEI core (firmware-volume information PPI);
//   - installs a security PPI that defers every PEIM of the other volumes until the core has
//     offered the first file of the flash volume: the core then reaches the flash volume on
//     its first pass, before memory, and runs the deferred PEIMs (memory init included) on its
//     next pass, in their own order;
//   - when permanent memory arrives, checks that the copy of a PEIM stored with a wrong
//     checksum at the end of the flash volume never ran, and powers the machine off.
// Built with DISPATCH_ONE_BOOT (pei_flash_volume_first_one_boot, scenario "all three modules in
// one boot", 32-bit PEI of the 64-bit firmware): the same announcement and deferral; at
// permanent memory it only checks that the flash volume ran before it, and the boot goes on.
#include "debug_console.h"
#include "dispatch_guids.h"
#include "pei_test_services.h"

// The flash of the q35 board ends at 4 GiB; the test images are at most 4 MiB.
static constexpr UINTN FlashSearchStart = 0xFFC00000;
static constexpr UINTN FlashSearchEnd = 0xFFFFFF00;

static EFI_FIRMWARE_VOLUME_HEADER *gFlashVolume = nullptr;
static bool gFlashVolumeReached = false;
static bool gMemoryWhenFlashVolumeReached = false;
static UINTN gDeferred = 0;

static EFI_FIRMWARE_VOLUME_HEADER *FindFlashVolume() {
  for (UINTN Address = FlashSearchStart; Address < FlashSearchEnd; Address += 8) {
    auto *Volume = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER *>(Address);
    if (Volume->Signature != EFI_FVH_SIGNATURE ||
        !EfiGuidEqual(Volume->FileSystemGuid, gEfiFirmwareFileSystem2Guid) ||
        Volume->ExtHeaderOffset == 0) {
      continue;
    }
    auto *Ext =
        reinterpret_cast<EFI_FIRMWARE_VOLUME_EXT_HEADER *>(Address + Volume->ExtHeaderOffset);
    if (EfiGuidEqual(Ext->FvName, gDispatchFlashVolumeName)) {
      return Volume;
    }
  }
  return nullptr;
}

static EFI_STATUS EFIAPI DeferUntilFlashVolume(const EFI_PEI_SERVICES **PeiServices,
                                               const EFI_PEI_SECURITY2_PPI *, UINT32,
                                               EFI_PEI_FV_HANDLE FvHandle, EFI_PEI_FILE_HANDLE,
                                               BOOLEAN *DeferExecution) {
  if (FvHandle == gFlashVolume) {
    if (!gFlashVolumeReached) {
      gFlashVolumeReached = true;
      gMemoryWhenFlashVolumeReached = PermanentMemoryInstalled(PeiServices);
    }
    *DeferExecution = FALSE;
  } else if (!gFlashVolumeReached) {
    ++gDeferred;
    *DeferExecution = TRUE;
  } else {
    *DeferExecution = FALSE;
  }
  return EFI_SUCCESS;
}

// The file's own walk over the flash volume (not the core's services, which stop at a file
// whose checksum is wrong): the bad file must be there, with a data checksum that does not
// add up.
static const EFI_FFS_FILE_HEADER *FindFileInVolume(const EFI_FIRMWARE_VOLUME_HEADER *Volume,
                                                   const EFI_GUID &Name) {
  UINTN Base = reinterpret_cast<UINTN>(Volume);
  auto *Ext =
      reinterpret_cast<const EFI_FIRMWARE_VOLUME_EXT_HEADER *>(Base + Volume->ExtHeaderOffset);
  UINTN Offset = (Volume->ExtHeaderOffset + Ext->ExtHeaderSize + 7) & ~static_cast<UINTN>(7);
  while (Offset + sizeof(EFI_FFS_FILE_HEADER) <= Volume->FvLength) {
    auto *File = reinterpret_cast<const EFI_FFS_FILE_HEADER *>(Base + Offset);
    UINT32 Size = FfsFileSize(File);
    if (Size == 0xFFFFFF || Size < sizeof(EFI_FFS_FILE_HEADER)) {
      return nullptr;
    }
    if (EfiGuidEqual(File->Name, Name)) {
      return File;
    }
    Offset = (Offset + Size + 7) & ~static_cast<UINTN>(7);
  }
  return nullptr;
}

static UINT8 DataChecksumSum(const EFI_FFS_FILE_HEADER *File) {
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(File);
  UINT8 Sum = File->FileChecksum;
  for (UINT32 Index = sizeof(EFI_FFS_FILE_HEADER); Index < FfsFileSize(File); ++Index) {
    Sum = static_cast<UINT8>(Sum + Bytes[Index]);
  }
  return Sum;
}

static EFI_STATUS EFIAPI AtPermanentMemory(const EFI_PEI_SERVICES **PeiServices,
                                           const EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  TestReport Report(DebugConsoleSink());
  Report.SetSubject("pei-flash");
  Report.Info(
      ReportLine().Text("PEIMs of other volumes deferred until the flash volume: ").Dec(gDeferred));
  Report.Check(gFlashVolumeReached && !gMemoryWhenFlashVolumeReached,
               "flash volume dispatched before permanent memory",
               ReportLine()
                   .Text("reached ")
                   .Dec(gFlashVolumeReached)
                   .Text(", memory then ")
                   .Dec(gMemoryWhenFlashVolumeReached));

#ifdef DISPATCH_ONE_BOOT
  // The scenario of all three modules in one boot goes on into DXE; its flash volume holds no
  // file with a wrong checksum.
  Report.SetSubject(nullptr);
  return EFI_SUCCESS;
#endif
  Report.SetSubject("bad-file");
  const EFI_FFS_FILE_HEADER *Bad = FindFileInVolume(gFlashVolume, gBadChecksumPeimFileGuid);
  Report.Check(Bad != nullptr && (Bad->Attributes & FFS_ATTRIB_CHECKSUM) != 0 &&
                   DataChecksumSum(Bad) != 0,
               "marker PEIM in the flash volume with a wrong data checksum",
               ReportLine().Text("file at ").Hex(reinterpret_cast<UINTN>(Bad)));
  VOID *Ran = nullptr;
  EFI_STATUS Status =
      (*PeiServices)->LocatePpi(PeiServices, &gBadChecksumPeimRanPpiGuid, 0, nullptr, &Ran);
  Report.CheckStatus(Status, EFI_NOT_FOUND, "PEIM with a wrong checksum was not dispatched");

  Report.SetSubject(nullptr);
  Report.Info(ReportLine().Text("[END] pei-flash: powering off"));
  AcpiPowerOff();
  return EFI_SUCCESS;
}

static EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI gVolumeInfo = {};
static EFI_PEI_SECURITY2_PPI gSecurity = {DeferUntilFlashVolume};
static EFI_PEI_PPI_DESCRIPTOR gPpis[2] = {};
static EFI_PEI_NOTIFY_DESCRIPTOR gMemoryNotify = {};

extern "C" EFI_STATUS EFIAPI PeiFlashVolumeFirstEntry(EFI_PEI_FILE_HANDLE,
                                                      const EFI_PEI_SERVICES **PeiServices) {
  TestReport Report(DebugConsoleSink());
  Report.SetSubject("pei-flash");
  Report.Check(!PermanentMemoryInstalled(PeiServices), "announcer runs before permanent memory");
  gFlashVolume = FindFlashVolume();
  if (!Report.Check(gFlashVolume != nullptr, "test volume found in flash")) {
    return EFI_NOT_FOUND;
  }
  Report.Info(ReportLine()
                  .Text("flash volume at ")
                  .Hex(reinterpret_cast<UINTN>(gFlashVolume))
                  .Text(", ")
                  .Hex(gFlashVolume->FvLength)
                  .Text(" bytes"));

  gVolumeInfo.FvFormat = gEfiFirmwareFileSystem2Guid;
  gVolumeInfo.FvInfo = gFlashVolume;
  gVolumeInfo.FvInfoSize = static_cast<UINT32>(gFlashVolume->FvLength);
  gPpis[0] = {EFI_PEI_PPI_DESCRIPTOR_PPI, &gEfiPeiFirmwareVolumeInfo2PpiGuid, &gVolumeInfo};
  gPpis[1] = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
              &gEfiPeiSecurity2PpiGuid, &gSecurity};
  Report.CheckStatus((*PeiServices)->InstallPpi(PeiServices, gPpis), EFI_SUCCESS,
                     "volume announced, security PPI installed");

  gMemoryNotify = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                   &gEfiPeiMemoryDiscoveredPpiGuid, AtPermanentMemory};
  Report.CheckStatus((*PeiServices)->NotifyPpi(PeiServices, &gMemoryNotify), EFI_SUCCESS,
                     "notification for permanent memory registered");
  return EFI_SUCCESS;
}
