// Parsers for the values of board-sim's options. Each takes the whole text and accepts it only
// when all of it is a value; on failure it returns nullopt and the caller names the problem.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "uefi_base.h"

namespace board_sim {

// Decimal, or hexadecimal with 0x; at most `max`.
std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t max);
// Hexadecimal with or without 0x; at most `max`.
std::optional<uint64_t> ParseHex(std::string_view text, uint64_t max);

// "BUS:DEV.FN" with decimal (or 0x) numbers: bus 0..255, device 0..31, function 0..7.
struct Bdf {
  uint8_t Bus = 0, Device = 0, Function = 0;
};
std::optional<Bdf> ParseBdf(std::string_view text);
// The 16-bit PCI address form a device locator uses: bus << 8 | device << 3 | function.
inline uint16_t LocatorOf(const Bdf &b) {
  return static_cast<uint16_t>(b.Bus << 8 | b.Device << 3 | b.Function);
}

// Six hexadecimal bytes separated by ':' or '-'.
std::optional<std::array<uint8_t, 6>> ParseMac(std::string_view text);

// A status name as the fake firmware prints it ("EFI_NOT_FOUND", also without "EFI_"), or a
// number.
std::optional<EFI_STATUS> ParseStatus(std::string_view text);

// Splits "KEY=VALUE" at the first '='; nullopt when there is none or either side is empty.
std::optional<std::pair<std::string_view, std::string_view>> SplitPair(std::string_view text);

// Splits at every `separator`; an empty text gives no parts.
std::vector<std::string_view> Split(std::string_view text, char separator);

} // namespace board_sim
