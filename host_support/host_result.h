// How the host libraries (image formats, emulator, boot layer, the simulator's parsers) report
// that they could not do what was asked: a function returns Result<T>, which holds either the
// value or one Failure. A Failure says what kind of refusal it is, in one line what was wrong,
// and where, when the input has a place to point at. Exits, exit codes and printing happen only
// at a tool's edge (its main); no library throws for bad input, and no caller reads a message's
// text to decide what happened.
//
// Why a value and not an exception: most callers walk untrusted images and must go on after a
// refusal (a listing shows what it could read and the first fault), so a refusal is an ordinary
// outcome there, checked where it happens. Why not bool plus a message: the kind and the place
// are typed, and a result cannot be used without looking at it first.
//
// The fakes' failure sink is not an error path: it reports test failures (a module that called
// a service wrongly), and stays as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace host_result {

enum class FailureKind {
  kFault, // the input is malformed, inconsistent or not what the caller asked for
  kLimit, // the input may be sound, but reading it further would pass a bound we set
};

struct Failure {
  FailureKind kind = FailureKind::kFault;
  std::string message;            // one line: what was wrong, in the input's own terms
  std::optional<uint64_t> offset; // where in the input, when there is a place to point at

  bool IsLimit() const { return kind == FailureKind::kLimit; }
};

inline Failure Fault(std::string message, std::optional<uint64_t> offset = std::nullopt) {
  return Failure{FailureKind::kFault, std::move(message), offset};
}

inline Failure Limit(std::string message, std::optional<uint64_t> offset = std::nullopt) {
  return Failure{FailureKind::kLimit, std::move(message), offset};
}

template <typename T> class [[nodiscard]] Result {
public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only after ok(): the value.
  T &value() & { return std::get<0>(state_); }
  const T &value() const & { return std::get<0>(state_); }
  T &&value() && { return std::get<0>(std::move(state_)); }
  T &operator*() & { return value(); }
  const T &operator*() const & { return value(); }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }

  // Only after !ok(): the refusal.
  const Failure &failure() const { return std::get<1>(state_); }
  Failure &&TakeFailure() { return std::get<1>(std::move(state_)); }

private:
  std::variant<T, Failure> state_;
};

// A result with no value: success, or one Failure.
template <> class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)) {}

  bool ok() const { return !failure_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Failure &failure() const { return *failure_; }
  Failure &&TakeFailure() { return std::move(*failure_); }

private:
  std::optional<Failure> failure_;
};

using Status = Result<void>;

} // namespace host_result
