// How the readers and writers of the image formats report a refusal: the message goes into the
// caller's error string (one line naming what and where), the function returns false.
#pragma once

#include <cstdint>
#include <string>

#include "host_text.h"

namespace format_error {

inline bool Fail(std::string &err, std::string message) {
  err = std::move(message);
  return false;
}

// An offset or value as the messages print it: 0x1F40.
using host_text::Hex;

} // namespace format_error
