// The one live instance of a fake, and the thunks that reach it.
//
// Modules call the fakes through plain function pointers in service tables and protocol
// interfaces; such a pointer carries no object. Each fake class therefore has one live
// instance, the most recently constructed one that still exists (a test may nest a second fake
// inside the first; when it goes, the first is live again), and a thunk finds it there.
//
// A fake derives from LiveInstance<Fake> and names, for the failure when a module calls it with
// none alive, what its callers call:  static constexpr const char *kCalledAs = "PEI service";
// ServiceThunk<&Fake::Method> is a function with the method's parameters (and the table's
// calling convention) that forwards to the live instance; ThisThunk also takes the interface
// pointer the caller passed as This and checks that it is the fake's own.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>

#include "failure_sink.h"
#include "uefi_base.h"

template <class Fake> class LiveInstance {
public:
  // The live instance, or null.
  static Fake *Current() { return current_; }

  // The live instance; a call with none alive is a failure, and the process stops (the module
  // would go on with garbage).
  static Fake &Live() {
    if (current_ == nullptr) {
      ReportFailure(std::string(Fake::kCalledAs) + " called with no live " + Fake::kFakeName);
      std::abort();
    }
    return *current_;
  }

  LiveInstance(const LiveInstance &) = delete;
  LiveInstance &operator=(const LiveInstance &) = delete;

protected:
  LiveInstance() : previous_(current_) { current_ = static_cast<Fake *>(this); }
  ~LiveInstance() {
    if (current_ == static_cast<Fake *>(this)) {
      current_ = previous_;
    }
  }

private:
  static inline Fake *current_ = nullptr;
  Fake *previous_;
};

// A string usable as a template argument: ThisThunk<..., "SxDispatch2.Register">.
template <std::size_t N> struct ServiceName {
  constexpr ServiceName(const char (&text)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
      chars[i] = text[i];
    }
  }
  char chars[N];
};

template <auto Method> struct ServiceThunkOf;
template <class Fake, class R, class... Args, R (Fake::*Method)(Args...)>
struct ServiceThunkOf<Method> {
  static R EFIAPI Call(Args... args) { return (Fake::Live().*Method)(args...); }
};
template <auto Method> inline constexpr auto ServiceThunk = &ServiceThunkOf<Method>::Call;

template <auto Interface, auto Method, ServiceName Name> struct ThisThunkOf;
template <class Fake, class Protocol, class R, class... Args, Protocol *(Fake::*Interface)(),
          R (Fake::*Method)(Args...), ServiceName Name>
struct ThisThunkOf<Interface, Method, Name> {
  static R EFIAPI Call(const Protocol *This, Args... args) {
    Fake &fake = Fake::Live();
    if (This != (fake.*Interface)()) {
      FakeFailure() << Name.chars << " called with a This other than the protocol itself";
    }
    return (fake.*Method)(args...);
  }
};
template <auto Interface, auto Method, ServiceName Name>
inline constexpr auto ThisThunk = &ThisThunkOf<Interface, Method, Name>::Call;
