// The DXE and the SMM driver's host build as images: the address ranges their code and data
// occupy in a program linked with host_module_images.ld (CMake target board_host_images), for
// the unload model of the fake firmware (sim/image_unload.h).
#pragma once

#include "image_extent.h"

namespace boot {

ImageExtent HostDxeImage();
ImageExtent HostSmmImage();

} // namespace boot
