/*
 * Turns option text into numbers, PCI addresses, MAC addresses, status codes and pairs. The number
 * forms end in ParseDigits, which holds the rule that the whole text must be a value within a
 * limit. Compound forms are cut into views of the caller's text first, and fail as soon as one
 * piece fails. Those views are valid only while that text lives.
 */
#include "option_values.h"

#include <charconv>

#include "efi_text.h"

namespace board_sim {

namespace {

std::optional<uint64_t> ParseDigits(std::string_view text, int base, uint64_t max) {
  if (text.empty()) {
    return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops quietly at the first foreign character, so "12k" is caught by the end test. A
  // value too big for 64 bits sets the error instead.
  if (error != std::errc() || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

bool HasHexPrefix(std::string_view text) {
  // A bare "0x" does not count as a prefix; it goes on as plain digits and fails at the x.
  return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

} // namespace

std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t max) {
  if (HasHexPrefix(text)) {
    return ParseDigits(text.substr(2), 16, max);
  }
  return ParseDigits(text, 10, max);
}

std::optional<uint64_t> ParseHex(std::string_view text, uint64_t max) {
  return ParseDigits(HasHexPrefix(text) ? text.substr(2) : text, 16, max);
}

std::optional<Bdf> ParseBdf(std::string_view text) {
  std::size_t colon = text.find(':');
  // The dot is looked for after the colon, so the device length below cannot go negative. "0:31.6"
  // gives 0, 31 and 6.
  std::size_t dot = text.find('.', colon == std::string_view::npos ? 0 : colon);
  if (colon == std::string_view::npos || dot == std::string_view::npos) {
    return std::nullopt;
  }
  auto bus = ParseNumber(text.substr(0, colon), 255);
  auto device = ParseNumber(text.substr(colon + 1, dot - colon - 1), 31);
  auto function = ParseNumber(text.substr(dot + 1), 7);
  if (!bus || !device || !function) {
    return std::nullopt;
  }
  return Bdf{static_cast<uint8_t>(*bus), static_cast<uint8_t>(*device),
             static_cast<uint8_t>(*function)};
}

std::optional<std::array<uint8_t, 6>> ParseMac(std::string_view text) {
  char separator = text.find('-') != std::string_view::npos ? '-' : ':';
  std::vector<std::string_view> parts = Split(text, separator);
  if (parts.size() != 6) {
    return std::nullopt;
  }
  std::array<uint8_t, 6> mac{};
  for (std::size_t i = 0; i < 6; ++i) {
    // ParseDigits alone would take a single digit, so "0:1:2:3:4:5" has to be refused by length.
    if (parts[i].size() != 2) {
      return std::nullopt;
    }
    auto byte = ParseDigits(parts[i], 16, 0xFF);
    if (!byte) {
      return std::nullopt;
    }
    mac[i] = static_cast<uint8_t>(*byte);
  }
  return mac;
}

std::optional<EFI_STATUS> ParseStatus(std::string_view text) {
  if (auto number = ParseNumber(text, UINT64_MAX)) {
    return static_cast<EFI_STATUS>(*number);
  }
  std::string name(text);
  if (name.rfind("EFI_", 0) != 0) {
    name = "EFI_" + name;
  }
  // The names are the fake firmware's own (StatusText); every error and warning code that has
  // a name there is accepted.
  for (EFI_STATUS code = 0; code < 64; ++code) {
    // Each code is tried plain, as a warning or success, and then with the error bit that EFIERR
    // sets.
    for (EFI_STATUS status : {code, EFIERR(code)}) {
      if (StatusText(status) == name) {
        return status;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::string_view, std::string_view>> SplitPair(std::string_view text) {
  std::size_t at = text.find('=');
  // "a=b=c" gives "a" and "b=c".
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) {
    return std::nullopt;
  }
  return std::make_pair(text.substr(0, at), text.substr(at + 1));
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  if (text.empty()) {
    return parts;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    // A separator at the end leaves an empty last part: "a," gives "a" and "".
    parts.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) {
      return parts;
    }
    start = at + 1;
  }
}

} // namespace board_sim
