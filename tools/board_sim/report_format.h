// The readable report of a boot, and its JSON form with the same content.
#pragma once

#include <string>

#include "boot_report.h"

namespace board_sim {

// Sections in this order: PCH, board, pads, variables, USB2 registers, SMBIOS, MAC addresses,
// resets, SMI registrations, statuses; with `trace`, the hardware access log by step.
std::string ReportText(const BootReport &report, bool trace);

std::string ReportJson(const BootReport &report, bool trace);

} // namespace board_sim
