/*
 * Holds the process-wide failure handler in a function-local static, so a report made during
 * another file's static initialisation already finds the printing default.
 */
#include "failure_sink.h"

#include <cstdio>
#include <utility>

namespace {

void PrintFailure(const std::string &message) {
  std::fprintf(stderr, "failure: %s\n", message.c_str());
}

FailureSink &Sink() {
  static FailureSink sink = PrintFailure;
  return sink;
}

} // namespace

FailureSink SetFailureSink(FailureSink sink) {
  // An empty std::function would throw when called, so the default replaces it.
  FailureSink previous = std::exchange(Sink(), sink ? std::move(sink) : FailureSink(PrintFailure));
  return previous;
}

void ReportFailure(const std::string &message) {
  Sink()(message);
}
