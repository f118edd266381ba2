// A pad's registers in words: mode, buffers, levels, routing, ownership and locks.
#pragma once

#include <string>

#include "boot_report.h"

namespace board_sim {

// "GPIO, input only, output low, input high, host software owned"
std::string PadConfigText(const PadState &pad);

// "DW0 0x00000102 DW1 0x00000000  " followed by PadConfigText.
std::string PadStateText(const PadState &pad);

} // namespace board_sim
