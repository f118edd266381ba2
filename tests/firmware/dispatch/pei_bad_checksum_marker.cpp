// PEI test module that must never run: the test stores it at the end of the flash volume with a
// wrong data checksum. Should the PEI core dispatch it all the same, it says so and leaves a
// PPI behind for the check that runs when permanent memory arrives.
#include "debug_console.h"
#include "dispatch_guids.h"
#include "pi_pei.h"

static constexpr EFI_PEI_PPI_DESCRIPTOR RanDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gBadChecksumPeimRanPpiGuid,
    const_cast<EFI_GUID *>(&gBadChecksumPeimRanPpiGuid)};

extern "C" EFI_STATUS EFIAPI PeiBadChecksumMarkerEntry(EFI_PEI_FILE_HANDLE,
                                                       const EFI_PEI_SERVICES **PeiServices) {
  TestReport Report(DebugConsoleSink());
  Report.Check(false, "bad-file: PEIM with a wrong checksum was dispatched");
  (*PeiServices)->InstallPpi(PeiServices, &RanDescriptor);
  return EFI_SUCCESS;
}
