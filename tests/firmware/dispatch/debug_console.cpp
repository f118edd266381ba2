#include "debug_console.h"

#include "hw_access.h"

static constexpr UINT16 DebugConsolePort = 0x402;

static void WriteToDebugConsole(void *, const CHAR16 *Line) {
  for (; *Line != 0; ++Line) {
    IoWrite8(DebugConsolePort, *Line < 0x80 ? static_cast<UINT8>(*Line) : '?');
  }
  IoWrite8(DebugConsolePort, '\n');
}

ReportSink DebugConsoleSink() {
  return ReportSink{WriteToDebugConsole, nullptr};
}

// LPC bridge (bus 0, device 31, function 0) of the q35 board: power-management base at 0x40
// (bits 15..7), ACPI decode enable at 0x44 bit 7; PM1 control at base + 4, where SLP_EN
// (bit 13) with sleep type 0 is the soft-off state on this board.
static constexpr UINT32 LpcPmBaseConfig = 0x8000F840;
static constexpr UINT16 Pm1ControlOffset = 4;
static constexpr UINT16 SleepEnableSoftOff = 0x2000;

static void IoWrite16(UINT16 Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

void AcpiPowerOff() {
  IoWrite32(0xCF8, LpcPmBaseConfig);
  UINT16 Base = static_cast<UINT16>(IoRead8(0xCFC) | (IoRead8(0xCFD) << 8)) & 0xFF80;
  IoWrite16(static_cast<UINT16>(Base + Pm1ControlOffset), SleepEnableSoftOff);
  for (;;) {
    __asm__ __volatile__("hlt");
  }
}
