// Loading a driver image that lies next to the test application on the same volume.
#pragma once

#include "uefi_app.h"

// LoadImage of the file Path (root-relative, e.g. u"\\board_dxe.efi") on the device the
// application itself was loaded from: the device's path with a file-path node appended, so
// that the firmware reads the file through its own file-system driver.
EFI_STATUS LoadImageBesideSelf(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Self, const CHAR16 *Path,
                               EFI_HANDLE *Image);

// The loaded-image record of an image handle, or nullptr.
EFI_LOADED_IMAGE_PROTOCOL *LoadedImageOf(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Image);

// True when [Address, Address + Size) lies inside the loaded image.
bool InsideImage(const EFI_LOADED_IMAGE_PROTOCOL *Image, const VOID *Address, UINTN Size);
