// Report of the firmware tests: one line per check, read back by the test driver from the
// serial console (shell test application) or the debug console (test modules dispatched by the
// firmware itself).
//
//   [PASS] <check>
//   [FAIL] <check>: <what was seen>
//   [INFO] <observation that is not a check>
//   [DONE] <checks> checks, <failures> failed
//
// Lines stay below 80 columns so that no console wraps them.
#pragma once

#include "uefi_base.h"

// A console line under construction: 8-bit text, numbers and UTF-16 strings appended in turn.
class ReportLine {
public:
  ReportLine &Text(const char *Ascii);
  ReportLine &Wide(const CHAR16 *String, UINTN MaxChars);
  ReportLine &Hex(UINT64 Value);
  ReportLine &Dec(UINT64 Value);

  const CHAR16 *Chars() const { return Buffer; }

private:
  void Put(CHAR16 Char);

  static constexpr UINTN Capacity = 78;
  CHAR16 Buffer[Capacity + 1] = {};
  UINTN Length = 0;
};

// Where finished lines go: Write receives one line without its line end.
struct ReportSink {
  void (*Write)(void *Context, const CHAR16 *Line);
  void *Context;
};

class TestReport {
public:
  explicit TestReport(ReportSink Sink) : Sink(Sink) {}

  // Records a check; on failure the detail line tells what was seen instead.
  bool Check(bool Passed, const char *Name);
  bool Check(bool Passed, const char *Name, const ReportLine &Detail);
  // Status checks print the status seen when it differs.
  bool CheckStatus(EFI_STATUS Seen, EFI_STATUS Expected, const char *Name);
  bool CheckValue(UINT64 Seen, UINT64 Expected, const char *Name);

  // Names of the following checks start with "<Subject>: " until the subject is cleared
  // (nullptr).
  void SetSubject(const char *Name) { Subject = Name; }

  void Info(const ReportLine &Line);
  void Summary();

  UINTN Failures() const { return FailureCount; }

private:
  void Print(const char *Tag, const char *Name, const CHAR16 *Detail);

  ReportSink Sink;
  const char *Subject = nullptr;
  UINTN CheckCount = 0;
  UINTN FailureCount = 0;
};
