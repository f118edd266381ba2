#include "pad_text.h"

#include "host_text.h"

namespace board_sim {

namespace {

// DW0 of a pad.
constexpr uint32_t kDw0TxState = 1u << 0;
constexpr uint32_t kDw0RxState = 1u << 1;
constexpr uint32_t kDw0TxDisable = 1u << 8;
constexpr uint32_t kDw0RxDisable = 1u << 9;
constexpr unsigned kDw0ModeShift = 10; // 3 bits: 0 GPIO, else a native function
constexpr uint32_t kDw0ModeMask = 7;
constexpr uint32_t kDw0RouteNmi = 1u << 17;
constexpr uint32_t kDw0RouteSmi = 1u << 18;
constexpr uint32_t kDw0RouteSci = 1u << 19;
constexpr uint32_t kDw0RouteApic = 1u << 20;
constexpr uint32_t kDw0RxInvert = 1u << 23;
constexpr unsigned kDw0TriggerShift = 25; // 2 bits
constexpr uint32_t kDw0RawOverride = 1u << 28;
constexpr unsigned kDw0ResetShift = 30; // 2 bits
// DW1 of a pad.
constexpr unsigned kDw1TermShift = 10; // 4 bits
constexpr uint32_t kDw1TermMask = 0xF;
constexpr uint32_t kDw1Tolerance = 1u << 25;

} // namespace

std::string PadConfigText(const PadState &p) {
  std::string t;
  auto add = [&](const std::string &part) { t += (t.empty() ? "" : ", ") + part; };
  uint32_t mode = p.Dw0 >> kDw0ModeShift & kDw0ModeMask;
  add(mode == 0 ? "GPIO" : "native function " + std::to_string(mode));
  bool tx = (p.Dw0 & kDw0TxDisable) == 0;
  bool rx = (p.Dw0 & kDw0RxDisable) == 0;
  add(tx && rx ? "input and output" : rx ? "input only" : tx ? "output only" : "buffers off");
  add(std::string("output ") + (p.Dw0 & kDw0TxState ? "high" : "low"));
  add(std::string("input ") + (p.Dw0 & kDw0RxState ? "high" : "low"));
  if (p.Dw0 & kDw0RxInvert) {
    add("input inverted");
  }
  const struct {
    uint32_t bit;
    const char *name;
  } routes[] = {{kDw0RouteNmi, "NMI"},
                {kDw0RouteSmi, "SMI"},
                {kDw0RouteSci, "SCI"},
                {kDw0RouteApic, "I/O APIC"}};
  for (const auto &r : routes) {
    if (p.Dw0 & r.bit) {
      add(std::string("routed to ") + r.name);
    }
  }
  if (uint32_t trigger = p.Dw0 >> kDw0TriggerShift & 3) {
    add("trigger " + std::to_string(trigger));
  }
  if (p.Dw0 & kDw0RawOverride) {
    add("raw input override");
  }
  add("reset config " + std::to_string(p.Dw0 >> kDw0ResetShift & 3));
  if (uint32_t term = p.Dw1 >> kDw1TermShift & kDw1TermMask) {
    add("termination " + std::to_string(term));
  }
  if (p.Dw1 & kDw1Tolerance) {
    add("tolerance select");
  }
  if (p.Ownership != 0) {
    add("owned by agent " + std::to_string(p.Ownership));
  }
  if (p.HostSoftwareOwned) {
    add("host software owned");
  }
  if (p.GpeEnabled) {
    add("GPE enabled");
  }
  if (p.CfgLocked) {
    add("configuration locked");
  }
  if (p.TxLocked) {
    add("output locked");
  }
  return t;
}

std::string PadStateText(const PadState &p) {
  return "DW0 " + host_text::Hex(p.Dw0, 8) + " DW1 " + host_text::Hex(p.Dw1, 8) + "  " +
         PadConfigText(p);
}

} // namespace board_sim
