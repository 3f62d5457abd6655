// Stopping runtime work whose result nobody waits for any more (a closed window, a deleted
// matter): a generation installs its caller's stop check for its thread, and the long steps
// below it (prompt rendering, each prefill layer, each token) ask it at safe points. The check
// lives in a thread-local pointer, so the template engine and the forward pass reach it without
// every call between them passing it along. Header-only: the template engine's fuzzer links
// that folder alone.
#pragma once

#include <functional>
#include <stdexcept>

namespace haldimere::runtime {

// Thrown at a safe point once the caller's stop check says so.
class Cancelled : public std::runtime_error {
  public:
    Cancelled() : std::runtime_error("The answer was stopped.") {}
};

// True when the caller no longer wants the result; called often, so it must be cheap.
using StopCheck = std::function<bool()>;

inline thread_local const StopCheck* currentStopCheck = nullptr;

// Makes `check` this thread's stop check while it lives (an empty one checks nothing); the
// previous one comes back afterwards.
class StopScope {
  public:
    explicit StopScope(const StopCheck& check) : previous_(currentStopCheck) {
        currentStopCheck = check ? &check : nullptr;
    }
    ~StopScope() { currentStopCheck = previous_; }
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

  private:
    const StopCheck* previous_;
};

// Throws Cancelled when this thread's stop check asks to stop.
inline void throwIfCancelled() {
    if (currentStopCheck && (*currentStopCheck)()) throw Cancelled();
}

} // namespace haldimere::runtime
