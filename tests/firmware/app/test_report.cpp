/*
 * Formats and counts test results and sends each finished line to a sink callback. ReportLine is a
 * bounded text builder whose methods return the line itself, so pieces can be chained. CheckStatus
 * and CheckValue turn a comparison into a Check, which updates the counters and prints; Info
 * prints without counting, and Summary writes the totals.
 */
#include "test_report.h"

void ReportLine::Put(CHAR16 Char) {
  // Text beyond the capacity is dropped without notice. The NUL is rewritten after each character,
  // so Buffer needs one element more than Capacity.
  if (Length < Capacity) {
    Buffer[Length++] = Char;
    Buffer[Length] = 0;
  }
}

ReportLine &ReportLine::Text(const char *Ascii) {
  while (*Ascii != 0) {
    // Going through UINT8 keeps a char above 0x7F from being sign-extended.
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
  // Skips leading zeros but stops at the last digit, so 0 prints as 0x0 and 27 as 0x1B.
  while (Shift > 0 && ((Value >> Shift) & 0xF) == 0) {
    Shift -= 4;
  }
  for (; Shift >= 0; Shift -= 4) {
    UINT8 Nibble = (Value >> Shift) & 0xF;
    Put(static_cast<CHAR16>(Nibble < 10 ? u'0' + Nibble : u'A' + Nibble - 10));
  }
  return *this;
}

// By subtraction of powers of ten: 32-bit modules have no 64-bit division routine.
ReportLine &ReportLine::Dec(UINT64 Value) {
  // The largest 64-bit value has 20 digits, and 10^19, the highest power needed, still fits.
  static constexpr UINTN Digits = 20;
  UINT64 Powers[Digits];
  Powers[0] = 1;
  for (UINTN Index = 1; Index < Digits; ++Index) {
    Powers[Index] = Powers[Index - 1] * 10;
  }
  UINTN Top = Digits - 1;
  while (Top > 0 && Powers[Top] > Value) {
    --Top;
  }
  // Counts down from Top to 0 with an unsigned index. For 305, Top is 2 and the subtractions give
  // 3, 0 and 5.
  for (UINTN Index = Top + 1; Index-- > 0;) {
    UINT8 Digit = 0;
    while (Value >= Powers[Index]) {
      Value -= Powers[Index];
      ++Digit;
    }
    Put(static_cast<CHAR16>(u'0' + Digit));
  }
  return *this;
}

void TestReport::Print(const char *Tag, const char *Name, const CHAR16 *Detail) {
  ReportLine Line;
  Line.Text(Tag).Text(" ");
  // An empty name marks an Info line, which gets neither the subject nor the separating colon.
  if (Subject != nullptr && Name[0] != 0) {
    Line.Text(Subject).Text(": ");
  }
  Line.Text(Name);
  if (Detail != nullptr && Detail[0] != 0) {
    Line.Text(Name[0] != 0 ? ": " : "").Wide(Detail, 78);
  }
  Sink.Write(Sink.Context, Line.Chars());
}

bool TestReport::Check(bool Passed, const char *Name) {
  return Check(Passed, Name, ReportLine());
}

// Detail is printed for a failure only. The result is returned so that a caller can stop when a
// later step depends on it.
bool TestReport::Check(bool Passed, const char *Name, const ReportLine &Detail) {
  ++CheckCount;
  if (!Passed) {
    ++FailureCount;
  }
  Print(Passed ? "[PASS]" : "[FAIL]", Name, Passed ? nullptr : Detail.Chars());
  return Passed;
}

bool TestReport::CheckStatus(EFI_STATUS Seen, EFI_STATUS Expected, const char *Name) {
  // The temporary line lives until Check returns, so passing on the chained reference is valid.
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
  // Goes straight to the sink, so the totals never carry a subject.
  Sink.Write(Sink.Context, Line.Chars());
}
