// The fields of a GPIO pad's two configuration registers, DW0 and DW1, as the silicon lays
// them out: the virtual board gives them behaviour and board-sim's report names them.
//
// Written here apart from the PCH access library's view of the same registers
// (pch/gpio_registers.h, pch/gpio_pad_config.cpp) on purpose: the board is what checks the
// library, so it does not take the library's word for where a bit lies.
#pragma once

#include <cstdint>

namespace sim::pad_fields {

// DW0.
inline constexpr uint32_t kDw0TxState = 1u << 0; // the pad's output state
inline constexpr uint32_t kDw0RxState = 1u << 1; // the pad's input state: the wiring, read-only
inline constexpr uint32_t kDw0TxDisable = 1u << 8;
inline constexpr uint32_t kDw0RxDisable = 1u << 9;
inline constexpr unsigned kDw0ModeShift = 10; // 3 bits: 0 GPIO, else a native function
inline constexpr uint32_t kDw0ModeMask = 7;
inline constexpr uint32_t kDw0RouteNmi = 1u << 17;
inline constexpr uint32_t kDw0RouteSmi = 1u << 18;
inline constexpr uint32_t kDw0RouteSci = 1u << 19;
inline constexpr uint32_t kDw0RouteApic = 1u << 20;
inline constexpr uint32_t kDw0RxInvert = 1u << 23;
inline constexpr unsigned kDw0TriggerShift = 25; // 2 bits
inline constexpr uint32_t kDw0RawOverride = 1u << 28;
inline constexpr unsigned kDw0ResetShift = 30; // 2 bits

// DW1.
inline constexpr unsigned kDw1TermShift = 10; // 4 bits
inline constexpr uint32_t kDw1TermMask = 0xF;
inline constexpr uint32_t kDw1Tolerance = 1u << 25;

} // namespace sim::pad_fields
