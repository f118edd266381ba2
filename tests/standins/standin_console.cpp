/*
 * Gathers bytes written to the console port into lines, through the hardware backend that
 * CaptureConsole installs; call that before the code under test. Text waits in gPartial, unseen by
 * the getters, until a newline ends it.
 */
#include "standin_console.h"

#include "hw_access.h"

namespace {

std::vector<std::string> gLines;
std::string gPartial;

UINT32 Capture(void *, HW_ACCESS_KIND Kind, UINT8 Width, UINT64 Address, UINT32 Value) {
  if (Kind == HwIoWrite && Width == 8 && Address == 0x402) {
    if (Value == '\n') {
      gLines.push_back(gPartial);
      gPartial.clear();
    } else {
      gPartial += static_cast<char>(Value);
    }
    return 0;
  }
  // Other reads answer all ones; other writes are ignored.
  return Kind == HwIoRead || Kind == HwMmioRead ? 0xFFFFFFFFu : 0;
}

} // namespace

void CaptureConsole() {
  gLines.clear();
  gPartial.clear();
  gHwHostBackend = {Capture, nullptr};
}

const std::vector<std::string> &ConsoleLines() {
  return gLines;
}

std::vector<std::string> UnexpectedLines() {
  std::vector<std::string> Unexpected;
  for (const std::string &Line : gLines) {
    if (Line.rfind("X ", 0) == 0) {
      Unexpected.push_back(Line.substr(2));
    }
  }
  return Unexpected;
}
