// Report lines of the dispatch test modules: written to QEMU's debug console (I/O port 0x402,
// -debugcon), which every phase can reach with one instruction, before memory and in SMM
// alike. The firmware images under test print nothing of their own there.
#pragma once

#include "../app/test_report.h"

ReportSink DebugConsoleSink();

// Powers the machine off through the ACPI sleep control of the q35 board's LPC bridge (S5):
// the end of a scenario that finishes in PEI, where no reset service exists. Usable once the
// firmware has set the power-management base (after its platform PEIM has run).
void AcpiPowerOff();
