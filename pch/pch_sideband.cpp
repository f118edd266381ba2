// Sideband register writes through the P2SB bridge's mailbox.
#include "hw_access.h"
#include "pci_config.h"
#include "pch_library.h"

namespace {

// P2SB bridge, bus 0 device 31 function 1.
constexpr UINTN P2sbBase = PciConfigAddress(0, 31, 1);
static_assert(P2sbBase == 0xE00F9000);
constexpr UINTN P2sbVendorId = P2sbBase + 0x00;        // 16-bit; all ones while hidden
constexpr UINTN P2sbMessageAddress = P2sbBase + 0xD0;  // 32-bit: port 24..31, offset 0..15
constexpr UINTN P2sbMessageData = P2sbBase + 0xD4;     // 32-bit
constexpr UINTN P2sbMessageStatus = P2sbBase + 0xD8;   // 16-bit status and command
constexpr UINTN P2sbMessageRouting = P2sbBase + 0xDA;  // 16-bit
constexpr UINTN P2sbExtendedAddress = P2sbBase + 0xDC; // 32-bit: offset bits 16..47
constexpr UINTN P2sbHideControl = P2sbBase + 0xE1;     // 8-bit: 1 hidden, 0 visible

constexpr UINT16 StatusBusy = 1u << 0; // read: busy; write 1: start
constexpr UINT16 StatusCarried = 0x7F; // bits 0..6 carried back, bit 7 written 0
constexpr UINT16 OpcodeRegisterWrite = 0x13 << 8;
constexpr UINT16 RoutingWord = 0xF000;
constexpr UINT32 MaxBusyReads = 0x0FFFFFFF; // bound of each wait, in status reads
constexpr UINT8 ResponsePending = 4;

// Reads the status word until the busy bit clears, at most MaxBusyReads times, without delay.
// Returns false when it is still set at the last read; LastStatus is the last word read.
bool WaitWhileBusy(UINT16 *LastStatus) {
  for (UINT32 Reads = 0; Reads < MaxBusyReads; ++Reads) {
    UINT16 Status = MmioRead16(P2sbMessageStatus);
    *LastStatus = Status;
    if ((Status & StatusBusy) == 0) {
      return true;
    }
  }
  return false;
}

} // namespace

PCHAPI EFI_STATUS PchSidebandWrite(UINT32 Port, UINT64 Offset, const UINT32 *Data,
                                   UINT8 *Response) {
  // A hidden bridge is made visible for the message and hidden again afterwards, on every path.
  bool Hidden = MmioRead16(P2sbVendorId) == 0xFFFF;
  if (Hidden) {
    MmioWrite8(P2sbHideControl, 0);
  }

  EFI_STATUS Result;
  UINT16 Status = 0;
  if (!WaitWhileBusy(&Status)) {
    Result = EFI_DEVICE_ERROR; // the mailbox never became free: nothing composed
  } else {
    MmioWrite32(P2sbMessageAddress, (Port << 24) | (UINT32)(Offset & 0xFFFF));
    *Response = ResponsePending;
    MmioWrite32(P2sbExtendedAddress, (UINT32)(Offset >> 16));
    Status = MmioRead16(P2sbMessageStatus);
    MmioWrite16(P2sbMessageStatus, (UINT16)((Status & StatusCarried) | OpcodeRegisterWrite));
    MmioWrite16(P2sbMessageRouting, RoutingWord);
    MmioWrite32(P2sbMessageData, *Data);
    Status = MmioRead16(P2sbMessageStatus);
    MmioWrite16(P2sbMessageStatus, (UINT16)(Status | StatusBusy));
    if (!WaitWhileBusy(&Status)) {
      Result = EFI_DEVICE_ERROR; // the response byte stays pending
    } else {
      UINT8 Completion = (UINT8)((Status >> 1) & 3);
      *Response = Completion;
      Result = Completion == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
    }
  }

  if (Hidden) {
    MmioWrite8(P2sbHideControl, 1);
  }
  return Result;
}
