/*
 * Builds a report line character by character on port 0x402: the constructor writes the kind and
 * optional section, the chained methods append text, and the destructor writes the newline.
 * Nothing is held back between calls, so a line stays open exactly as long as its object: a
 * temporary ends it with the full statement, a named object at the end of its scope. A second line
 * must therefore start after the first object is gone. The power-off routine stands apart and uses
 * only the chipset's I/O ports.
 */
#include "console.h"

#include "hw_access.h"

static constexpr UINT16 DebugConsolePort = 0x402;

static void Put(char Char) {
  IoWrite8(DebugConsolePort, static_cast<UINT8>(Char));
}

ConsoleLine::ConsoleLine(char Kind, const char *Section) {
  Put(Kind);
  Put(' ');
  if (Section != nullptr) {
    Text(Section);
    Put(' ');
  }
}

ConsoleLine::~ConsoleLine() {
  Put('\n');
}

ConsoleLine &ConsoleLine::Text(const char *Ascii) {
  for (; *Ascii != 0; ++Ascii) {
    Put(*Ascii);
  }
  return *this;
}

ConsoleLine &ConsoleLine::Wide(const CHAR16 *String, UINTN MaxChars) {
  // A null string adds nothing. Characters outside printable ASCII become '?', so a newline inside
  // the data cannot split the report line.
  for (UINTN Index = 0; String != nullptr && Index < MaxChars && String[Index] != 0; ++Index) {
    CHAR16 Char = String[Index];
    Put(Char >= 0x20 && Char < 0x7F ? static_cast<char>(Char) : '?');
  }
  return *this;
}

ConsoleLine &ConsoleLine::Ascii(const UINT8 *String, UINTN MaxChars) {
  for (UINTN Index = 0; String != nullptr && Index < MaxChars && String[Index] != 0; ++Index) {
    UINT8 Char = String[Index];
    Put(Char >= 0x20 && Char < 0x7F ? static_cast<char>(Char) : '?');
  }
  return *this;
}

ConsoleLine &ConsoleLine::Hex(UINT64 Value, UINTN Digits) {
  static constexpr char HexDigits[] = "0123456789ABCDEF";
  char Buffer[16];
  UINTN Count = 0;
  // Digits arrive lowest first, are collected and then written backwards: Hex(0x2A, 4) stores A,
  // 2, 0, 0 and prints 0x002A. Testing after the first digit lets zero print as one digit.
  do {
    Buffer[Count++] = HexDigits[Value & 0xF];
    Value >>= 4;
  } while (Value != 0 && Count < 16);
  while (Count < Digits && Count < 16) {
    Buffer[Count++] = '0';
  }
  Put('0');
  Put('x');
  while (Count != 0) {
    Put(Buffer[--Count]);
  }
  return *this;
}

ConsoleLine &ConsoleLine::Dec(UINT64 Value) {
  // Native-width division (the 32-bit images link no 64-bit division routine): wider values
  // are written in hexadecimal.
  if (Value != static_cast<UINTN>(Value)) {
    return Hex(Value);
  }
  UINTN Native = static_cast<UINTN>(Value);
  char Buffer[20];
  UINTN Count = 0;
  do {
    Buffer[Count++] = static_cast<char>('0' + Native % 10);
    Native /= 10;
  } while (Native != 0);
  while (Count != 0) {
    Put(Buffer[--Count]);
  }
  return *this;
}

ConsoleLine &ConsoleLine::Status(UINT64 Status) {
  static constexpr UINT64 ErrorBit = static_cast<UINT64>(1) << (sizeof(UINTN) * 8 - 1);
  struct Name {
    UINT64 Code;
    const char *Text;
  };
  static constexpr Name Names[] = {
      {0, "EFI_SUCCESS"},           {1, "EFI_LOAD_ERROR"},
      {2, "EFI_INVALID_PARAMETER"}, {3, "EFI_UNSUPPORTED"},
      {5, "EFI_BUFFER_TOO_SMALL"},  {7, "EFI_DEVICE_ERROR"},
      {9, "EFI_OUT_OF_RESOURCES"},  {14, "EFI_NOT_FOUND"},
      {15, "EFI_ACCESS_DENIED"},    {21, "EFI_SECURITY_VIOLATION"},
  };
  // The mask keeps the native width. In a 32-bit image 0xFFFFFFFF8000000E becomes 0x8000000E,
  // which matches EFI_NOT_FOUND.
  UINT64 Native = Status & (ErrorBit | (ErrorBit - 1));
  for (const Name &Known : Names) {
    if (Native == (Known.Code == 0 ? 0 : (ErrorBit | Known.Code))) {
      return Text(Known.Text);
    }
  }
  return Hex(Native);
}

ConsoleLine &ConsoleLine::Guid(const EFI_GUID &Guid) {
  static constexpr char HexDigits[] = "0123456789ABCDEF";
  auto Digits = [](UINT32 Value, UINTN Count) {
    for (UINTN Shift = Count * 4; Shift != 0; Shift -= 4) {
      Put(HexDigits[(Value >> (Shift - 4)) & 0xF]);
    }
  };
  Digits(Guid.Data1, 8);
  Put('-');
  Digits(Guid.Data2, 4);
  Put('-');
  Digits(Guid.Data3, 4);
  Put('-');
  for (UINTN Index = 0; Index < 8; ++Index) {
    if (Index == 2) {
      Put('-');
    }
    Digits(Guid.Data4[Index], 2);
  }
  return *this;
}

// LPC bridge (bus 0, device 31, function 0) of the q35 board: power-management base at 0x40
// (bits 15..7); PM1 control at base + 4, where SLP_EN (bit 13) with sleep type 0 is the
// soft-off state on this board.
static constexpr UINT32 LpcPmBaseConfig = 0x8000F840;
static constexpr UINT16 Pm1ControlOffset = 4;
static constexpr UINT16 SleepEnableSoftOff = 0x2000;

void ConsolePowerOff() {
  IoWrite32(0xCF8, LpcPmBaseConfig);
  // The low seven bits are not part of the base: 0x0601 read here gives base 0x0600 and port
  // 0x604.
  UINT16 Base = static_cast<UINT16>(IoRead8(0xCFC) | (IoRead8(0xCFD) << 8)) & 0xFF80;
  UINT16 Port = static_cast<UINT16>(Base + Pm1ControlOffset);
  __asm__ __volatile__("outw %w0, %w1" : : "a"(SleepEnableSoftOff), "Nd"(Port) : "memory");
  // An interrupt can end a halt, so the loop halts again and the function never returns.
  for (;;) {
    __asm__ __volatile__("hlt");
  }
}
