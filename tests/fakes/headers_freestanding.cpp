// Compiled (not run) for both image targets: the interface headers need nothing beyond a
// freestanding compiler, and their layout checks hold at that target's width.
#include "board_interfaces.h"
#include "pi_pei.h"
#include "pi_smm.h"
#include "uefi_dxe.h"

static_assert(sizeof(EFI_STATUS) == sizeof(void *));
static_assert(EFI_ERROR(EFI_NOT_FOUND) && !EFI_ERROR(EFI_WARN_BUFFER_TOO_SMALL));
