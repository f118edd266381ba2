// Shared fixture of the PCH library tests: a virtual board with an H-series PCH, fresh
// identification caches, and the access log written as short strings.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_text.h"
#include "pch_library.h"
#include "virtual_board.h"

namespace pchtest {

inline constexpr uint16_t kH = 0xA145;
inline constexpr uint16_t kLp = 0x9D43;
inline constexpr uint16_t kNeither = 0xA14C;

// "R32 FDAE0050" for reads (value omitted), "W32 FDAE0708=00000100" for writes; I/O ports get
// an "IO" prefix.
inline std::string Short(const sim::Access &a) {
  const bool read = a.Kind == HwMmioRead || a.Kind == HwIoRead;
  const bool io = a.Kind == HwIoRead || a.Kind == HwIoWrite;
  std::string text = std::string(io ? "IO" : "") + (read ? "R" : "W") + std::to_string(a.Width) +
                     " " + host_text::HexDigits(a.Address, 8);
  if (!read) {
    text += "=" + host_text::HexDigits(a.Value, a.Width / 4);
  }
  return text;
}

class PchTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetCaches();
    board.SetLpcDeviceId(kH);
  }
  static void ResetCaches() { PchLibraryResetState(); }
  // Runs the identification once so that the caches hold a definite answer, then clears the
  // log: what follows is the operation's own accesses.
  void WarmCachesAndClearLog() {
    PchIsKnown();
    PchDetectSeries();
    board.ClearLog();
  }
  std::vector<std::string> Trace() const {
    std::vector<std::string> out;
    for (const auto &a : board.Log()) {
      out.push_back(Short(a));
    }
    return out;
  }
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    for (const auto &a : board.Log()) {
      if (a.Kind == HwMmioWrite || a.Kind == HwIoWrite) {
        out.push_back(Short(a));
      }
    }
    return out;
  }

  sim::VirtualBoard board;
};

} // namespace pchtest
