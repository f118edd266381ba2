// Host backend of the hardware access: the empty bus used while no virtual board is attached.
#include "hw_access.h"

static UINT32 EmptyBus(void *, HW_ACCESS_KIND Kind, UINT8 Width, UINT64, UINT32) {
  if (Kind == HwMmioRead || Kind == HwIoRead) {
    return Width == 32 ? 0xFFFFFFFFu : ((1u << Width) - 1u);
  }
  return 0;
}

HW_HOST_BACKEND gHwHostBackend = {EmptyBus, nullptr};
