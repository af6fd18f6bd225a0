/*
 * Now reads the steady clock; Steady returns one instance built on first call.
 */
#include "base/EngineClock.h"

EngineClock::~EngineClock() = default;

SteadyTime EngineClock::Now() const { return std::chrono::steady_clock::now(); }

EngineClock* EngineClock::Steady() {
  static EngineClock clock;
  return &clock;
}
