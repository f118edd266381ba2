// Linked into every test program: a misuse that the fakes or the virtual board report (a leaked
// buffer, a service called with the wrong This, an access no silicon would take) fails the
// running test, and EXPECT_NONFATAL_FAILURE can expect it.
#include <gtest/gtest.h>

#include "failure_sink.h"

namespace {

const bool kInstalled = [] {
  SetFailureSink([](const std::string &message) { ADD_FAILURE() << message; });
  return true;
}();

} // namespace
