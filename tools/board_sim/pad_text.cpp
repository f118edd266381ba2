/*
 * Puts the register words and ownership flags of a pad into one comma-separated line. Mode,
 * buffers, levels and reset config are always printed; the other parts appear only when their bit
 * or field is nonzero. Numeric fields without a name here are printed as raw numbers.
 */
#include "pad_text.h"

#include "host_text.h"
#include "pad_fields.h"

namespace board_sim {

using namespace sim::pad_fields;

std::string PadConfigText(const PadState &p) {
  std::string t;
  auto add = [&](const std::string &part) { t += (t.empty() ? "" : ", ") + part; };
  // Shift binds tighter than the mask, so this takes the field down to bit 0 and then cuts it to
  // its width.
  uint32_t mode = p.Dw0 >> kDw0ModeShift & kDw0ModeMask;
  add(mode == 0 ? "GPIO" : "native function " + std::to_string(mode));
  // The register bits disable the buffers, so a clear bit means the direction is on.
  bool tx = (p.Dw0 & kDw0TxDisable) == 0;
  bool rx = (p.Dw0 & kDw0RxDisable) == 0;
  add(tx && rx ? "input and output" : rx ? "input only" : tx ? "output only" : "buffers off");
  // Both level bits are printed even when the matching buffer is off.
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
