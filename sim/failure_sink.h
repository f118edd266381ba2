// Where the fakes and the virtual board report a misuse they survive: a service called with the
// wrong This, a leaked or overrun pool buffer, an access the board rejects. A test binary routes
// it to its test framework (the running test fails); a tool such as board-sim keeps the default,
// which prints the message to stderr and goes on. The sink is process-wide and not thread-safe:
// the fakes run one boot at a time.
#pragma once

#include <functional>
#include <sstream>
#include <string>

using FailureSink = std::function<void(const std::string &message)>;

// Replaces the sink; an empty one restores the default. Returns the previous sink.
FailureSink SetFailureSink(FailureSink sink);

void ReportFailure(const std::string &message);

// Streams a message and reports it at the end of the statement:
//   FakeFailure() << "leaked " << what;
class FakeFailure {
public:
  FakeFailure() = default;
  FakeFailure(const FakeFailure &) = delete;
  FakeFailure &operator=(const FakeFailure &) = delete;
  ~FakeFailure() { ReportFailure(text_.str()); }

  template <class T> FakeFailure &operator<<(const T &value) {
    text_ << value;
    return *this;
  }

private:
  std::ostringstream text_;
};
