// PCH identification from the LPC bridge's device id.
#include "hw_access.h"
#include "pci_config.h"
#include "pch_library.h"

// LPC bridge, bus 0 device 31 function 0: its device id, register 0x02.
static constexpr UINTN LpcDeviceIdAddress = PciConfigAddress(0, 31, 0, 0x02);
static_assert(LpcDeviceIdAddress == 0xE00F8002);

UINT32 mPchSeriesCache = PchSeriesUnknown;
UINT32 mPchKnownCache = PchNotKnown;

// LP series device ids.
static constexpr UINT16 LpDeviceIds[] = {0x9D40, 0x9D41, 0x9D42, 0x9D43, 0x9D46, 0x9D48};

static PCH_SERIES SeriesOfDeviceId(UINT16 DeviceId) {
  // H series: 0xA140..0xA14B and 0xA14D..0xA151 (0xA14C is not one of them).
  if ((DeviceId >= 0xA140 && DeviceId <= 0xA14B) || (DeviceId >= 0xA14D && DeviceId <= 0xA151)) {
    return PchSeriesH;
  }
  for (UINT16 LpDeviceId : LpDeviceIds) {
    if (DeviceId == LpDeviceId) {
      return PchSeriesLp;
    }
  }
  return PchSeriesUnknown;
}

// The caches are read once and the result is returned from the local value, never re-read
// after the store: where the module runs from flash the store is lost, and the answer must not
// depend on it.
PCHAPI PCH_SERIES PchDetectSeries(void) {
  UINT32 Cached = mPchSeriesCache;
  if (Cached != PchSeriesUnknown) {
    return Cached;
  }
  PCH_SERIES Series = SeriesOfDeviceId(MmioRead16(LpcDeviceIdAddress));
  mPchSeriesCache = Series;
  return Series;
}

PCHAPI UINT32 PchIsKnown(void) {
  UINT32 Cached = mPchKnownCache;
  if (Cached != PchNotKnown) {
    return Cached;
  }
  UINT32 Known =
      SeriesOfDeviceId(MmioRead16(LpcDeviceIdAddress)) == PchSeriesUnknown ? PchNotKnown : PchKnown;
  mPchKnownCache = Known;
  return Known;
}
