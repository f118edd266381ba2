// Report lines of the stand-in modules, written to QEMU's debug console (I/O port 0x402), which
// every phase reaches with one instruction: before memory, in DXE and in SMM alike. The stock
// firmware prints nothing of its own there. scripts/run-in-firmware.sh reads the lines back:
//
//   R <section> <text>   a line of the report, under one of the report's sections
//   X <text>             something a stand-in did not expect: the run fails
//   M <marker>           progress of the boot (the policy started, the report is complete)
#pragma once

#include "uefi_base.h"

class ConsoleLine {
public:
  // Starts a line of kind 'R', 'X' or 'M'; a report line names its section.
  explicit ConsoleLine(char Kind, const char *Section = nullptr);
  ~ConsoleLine(); // ends the line
  ConsoleLine(const ConsoleLine &) = delete;
  ConsoleLine &operator=(const ConsoleLine &) = delete;

  ConsoleLine &Text(const char *Ascii);
  ConsoleLine &Wide(const CHAR16 *String, UINTN MaxChars);
  ConsoleLine &Ascii(const UINT8 *String, UINTN MaxChars); // stops at NUL
  ConsoleLine &Hex(UINT64 Value, UINTN Digits = 0);        // 0x prefix, at least Digits digits
  ConsoleLine &Dec(UINT64 Value);
  ConsoleLine &Status(UINT64 Status); // EFI_SUCCESS, EFI_NOT_FOUND, ... or its value
  ConsoleLine &Guid(const EFI_GUID &Guid);
};

// Powers the q35 machine off through its ACPI sleep control (S5), for a run that ends in PEI.
void ConsolePowerOff();
