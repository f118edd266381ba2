/*
 * Describes the host-built DXE and SMM drivers as images by turning section boundary symbols from
 * the linker script into address ranges, one for code and one for data.
 */
#include "host_module_images.h"

#include <cstdint>

// Defined by host_module_images.ld.
extern "C" {
// Only the addresses of these symbols carry meaning; as arrays their names yield them directly.
extern const char __board_dxe_text_start[], __board_dxe_text_end[];
extern const char __board_dxe_data_start[], __board_dxe_data_end[];
extern const char __board_smm_text_start[], __board_smm_text_end[];
extern const char __board_smm_data_start[], __board_smm_data_end[];
}

namespace boot {

namespace {

// The end is exclusive: 0x1000 to 0x1800 gives start 0x1000 and size 0x800.
ImageExtent::Range Range(const char *start, const char *end, const char *label) {
  const auto first = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(start));
  return {first, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(end)) - first, label};
}

} // namespace

ImageExtent HostDxeImage() {
  return {"board_dxe (host build)",
          {Range(__board_dxe_text_start, __board_dxe_text_end, "image code"),
           Range(__board_dxe_data_start, __board_dxe_data_end, "image data")}};
}

ImageExtent HostSmmImage() {
  return {"board_smm (host build)",
          {Range(__board_smm_text_start, __board_smm_text_end, "image code"),
           Range(__board_smm_data_start, __board_smm_data_end, "image data")}};
}

} // namespace boot
