// How the readers and writers of the image formats report a refusal: the message goes into the
// caller's error string (one line naming what and where), the function returns false.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace format_error {

inline bool Fail(std::string &err, std::string message) {
  err = std::move(message);
  return false;
}

// An offset or value as the messages print it: 0x1F40.
inline std::string Hex(uint64_t v) {
  char s[24];
  std::snprintf(s, sizeof s, "0x%llX", static_cast<unsigned long long>(v));
  return s;
}

} // namespace format_error
