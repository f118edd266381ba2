#include "test_report.h"

void ReportLine::Put(CHAR16 Char) {
  if (Length < Capacity) {
    Buffer[Length++] = Char;
    Buffer[Length] = 0;
  }
}

ReportLine &ReportLine::Text(const char *Ascii) {
  while (*Ascii != 0) {
    Put(static_cast<CHAR16>(static_cast<UINT8>(*Ascii++)));
  }
  return *this;
}

// Characters outside printable ASCII are shown as '?', so that a wrong string cannot upset
// the console.
ReportLine &ReportLine::Wide(const CHAR16 *String, UINTN MaxChars) {
  for (UINTN Index = 0; Index < MaxChars && String[Index] != 0; ++Index) {
    CHAR16 Char = String[Index];
    Put(Char >= 0x20 && Char < 0x7F ? Char : u'?');
  }
  return *this;
}

ReportLine &ReportLine::Hex(UINT64 Value) {
  Text("0x");
  int Shift = 60;
  while (Shift > 0 && ((Value >> Shift) & 0xF) == 0) {
    Shift -= 4;
  }
  for (; Shift >= 0; Shift -= 4) {
    UINT8 Nibble = (Value >> Shift) & 0xF;
    Put(static_cast<CHAR16>(Nibble < 10 ? u'0' + Nibble : u'A' + Nibble - 10));
  }
  return *this;
}

ReportLine &ReportLine::Dec(UINT64 Value) {
  CHAR16 Digits[20];
  UINTN Count = 0;
  do {
    Digits[Count++] = static_cast<CHAR16>(u'0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count != 0) {
    Put(Digits[--Count]);
  }
  return *this;
}

void TestReport::Print(const char *Tag, const char *Name, const CHAR16 *Detail) {
  ReportLine Line;
  Line.Text(Tag).Text(" ");
  if (Subject != nullptr && Name[0] != 0) {
    Line.Text(Subject).Text(": ");
  }
  Line.Text(Name);
  if (Detail != nullptr && Detail[0] != 0) {
    Line.Text(Name[0] != 0 ? ": " : "").Wide(Detail, 78);
  }
  Console->OutputString(Console, Line.Chars());
  Console->OutputString(Console, u"\r\n");
}

bool TestReport::Check(bool Passed, const char *Name) {
  return Check(Passed, Name, ReportLine());
}

bool TestReport::Check(bool Passed, const char *Name, const ReportLine &Detail) {
  ++CheckCount;
  if (!Passed) {
    ++FailureCount;
  }
  Print(Passed ? "[PASS]" : "[FAIL]", Name, Passed ? nullptr : Detail.Chars());
  return Passed;
}

bool TestReport::CheckStatus(EFI_STATUS Seen, EFI_STATUS Expected, const char *Name) {
  return Check(Seen == Expected, Name, ReportLine().Text("status ").Hex(Seen));
}

bool TestReport::CheckValue(UINT64 Seen, UINT64 Expected, const char *Name) {
  return Check(Seen == Expected, Name,
               ReportLine().Text("got ").Hex(Seen).Text(", want ").Hex(Expected));
}

void TestReport::Info(const ReportLine &Line) {
  Print("[INFO]", "", Line.Chars());
}

void TestReport::Summary() {
  ReportLine Line;
  Line.Text("[DONE] ").Dec(CheckCount).Text(" checks, ").Dec(FailureCount).Text(" failed");
  Console->OutputString(Console, Line.Chars());
  Console->OutputString(Console, u"\r\n");
}
