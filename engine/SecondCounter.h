// One of the engine's traffic counters: what it counted in the current
// second, and what it had counted when the last second ended. The one-second
// timer rolls every counter (CZuvEngine::RollCounters); the UI's metrics read
// only `last`, so they always show whole seconds. A counter starts at zero,
// and a new session starts its counters again from there (the session's
// state is reset by assignment, engine/SessionState.h).
//
// Frame paths count through ++ and +=: as cheap as the plain integer.
#pragma once

#include <cstdint>

struct SecondCounter {
  uint32_t current = 0;
  uint32_t last = 0;

  SecondCounter& operator++() {
    ++current;
    return *this;
  }
  SecondCounter& operator+=(uint32_t n) {
    current += n;
    return *this;
  }
  // The second ends: its count becomes the last second's, and the count of
  // the new second starts from 0.
  void Roll() {
    last = current;
    current = 0;
  }
};
