// The engine's source of "now". Every duration the engine measures (silent
// contacts, idle vectors, ping round trips, start-up hold-offs) is taken on
// the steady clock, which does not jump when the wall clock is set; tests put
// a clock of their own in CZuvEngine::clock to step through time.
#pragma once

#include <chrono>
#include <optional>

using SteadyTime = std::chrono::steady_clock::time_point;
// A moment that may be unset (nothing happened yet).
using SteadyStamp = std::optional<SteadyTime>;

class EngineClock {
 public:
  virtual ~EngineClock();
  virtual SteadyTime Now() const;

  // The process-wide steady clock.
  static EngineClock* Steady();
};

// Whole milliseconds from `from` to `to` (negative when `to` is earlier).
inline long long ElapsedMs(SteadyTime from, SteadyTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}
