// How the readers and writers of the image formats report a refusal: a host_result::Status or
// Result<T> holding a Failure (a fault of the input, or a limit of ours), its message one line
// naming what and where. Callers that read on through nested structures put where they were in
// front of the message (Within); none reads the message to decide what happened.
#pragma once

#include <cstdint>
#include <string>

#include "host_result.h"
#include "host_text.h"

namespace format_error {

using host_result::Failure;
using host_result::Fault;
using host_result::Limit;
using host_result::Result;
using host_result::Status;

// The refusal of a nested read, with where it happened in front of its message; the kind and
// the offset stay as they were.
inline Failure Within(const std::string &where, Failure f) {
  f.message = where + f.message;
  return f;
}

// Bridge for the writers that still report through a message string: the message into `err`,
// false out.
inline bool Fail(std::string &err, std::string message) {
  err = std::move(message);
  return false;
}

// The same bridge from a refusal: true when `status` is a success, otherwise its message in
// `err`.
inline bool Ok(const Status &status, std::string &err) {
  if (status) {
    return true;
  }
  err = status.failure().message;
  return false;
}

// An offset or value as the messages print it: 0x1F40.
using host_text::Hex;

} // namespace format_error
