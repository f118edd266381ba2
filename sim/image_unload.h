// The unload model of the fake firmware: what a PI core does with a driver whose entry returns
// an error, and the search for anything that still points into the image afterwards.
//
// DXE and SMM: the core unloads the image and releases its memory. Whatever the driver left
// with the firmware or with another module keeps pointing into memory that is free from then
// on. FindLeftovers searches the fakes for such pointers:
//   - an installed protocol whose interface lies in the image, or whose table (for the
//     interfaces whose layout the fakes know) holds a function in the image;
//   - an open event whose notification function or context lies in the image;
//   - an active SMI registration (sleep state or power button) whose handler or context lies in
//     the image;
//   - a string handed to BOARD_INFO_PROTOCOL that its provider keeps by pointer;
//   - a PPI or a PEI notification whose descriptor, interface or function lies in the image.
// Unload() reports each one (as a test failure, or on stderr in a tool), then marks the image
// unloaded in the FakeDxe: a later call of the firmware into it (event notification, SMI
// dispatch) is reported as a call into freed memory and not made.
//
// PEI: the PEI core does not unload a PEIM whose entry returns an error. The PEIM is marked
// dispatched whatever its entry returned and is not started again; it runs in place from its
// firmware volume (or from the copy the core made of it in memory), which stays as it is, and
// the PPIs and notifications it installed stay in the database. The models therefore keep a
// failed PEIM where it is and search nothing (FakePei, the emulator's PEI services).
#pragma once

#include <string>
#include <vector>

#include "image_extent.h"
#include "uefi_base.h"

class FakeDxe;
class FakeSmm;
class FakeBoardInfo;
class FakePei;

namespace sim {

// One pointer into the image that outlives it.
struct Leftover {
  std::string what;  // "S3 handler", "protocol 6B58... interface", ...
  std::string where; // "image+0x106C"
  std::string state; // "remains registered", "remains installed", "is still held by ..."

  // "S3 handler at image+0x106C remains registered after the entry returned
  // EFI_DEVICE_ERROR; the firmware unloads the image"
  std::string Message(EFI_STATUS entry_status) const;
};

// The fakes one boot consists of; any may be null (not searched).
struct FirmwareFakes {
  FakeDxe *dxe = nullptr;
  FakeSmm *smm = nullptr;
  FakeBoardInfo *board_info = nullptr;
  FakePei *pei = nullptr;
};

std::vector<Leftover> FindLeftovers(const ImageExtent &image, const FirmwareFakes &fakes);

// What the core does after a DXE or SMM entry returned `entry_status`: nothing on success; on
// an error the leftovers are searched and each reported, and the image is marked unloaded in
// `fakes.dxe`. Returns the leftovers found.
std::vector<Leftover> UnloadAfterEntry(const ImageExtent &image, const FirmwareFakes &fakes,
                                       EFI_STATUS entry_status);

} // namespace sim
