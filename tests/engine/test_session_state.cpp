// The session's value types alone: a traffic counter over the seconds, and
// the questions the engine asks of the session's state.
#include "engine/SessionState.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A step on a counter: add `n` (or count one with ++ when `increment`), roll
// the second over, or start again from a fresh value.
struct Step {
  enum Kind { kAdd, kIncrement, kRoll, kReset } kind;
  uint32_t n = 0;
};

TEST(SecondCounterTest, CountsRollsAndResets) {
  const Step roll{Step::kRoll}, inc{Step::kIncrement}, reset{Step::kReset};
  struct {
    const char* what;
    std::vector<Step> steps;
    uint32_t current, last;
  } cases[] = {
      {"a new counter is zero", {}, 0, 0},
      {"counts within the second", {{Step::kAdd, 3}, inc, {Step::kAdd, 4}}, 8, 0},
      {"a roll keeps the second's count as the last", {{Step::kAdd, 5}, roll}, 0, 5},
      {"counting after a roll leaves the last second alone", {{Step::kAdd, 5}, roll, inc, inc}, 2, 5},
      {"a quiet second rolls in as zero", {{Step::kAdd, 5}, roll, roll}, 0, 0},
      {"each roll takes only its own second", {{Step::kAdd, 5}, roll, {Step::kAdd, 9}, roll}, 0, 9},
      {"wraps around as the plain 32-bit count did", {{Step::kAdd, 0xFFFFFFFFu}, {Step::kAdd, 2}}, 1, 0},
      {"a reset forgets both", {{Step::kAdd, 5}, roll, {Step::kAdd, 6}, reset}, 0, 0},
      {"counts again after a reset", {{Step::kAdd, 5}, roll, reset, inc, roll}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SecondCounter counter;
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case Step::kAdd: counter += step.n; break;
        case Step::kIncrement: ++counter; break;
        case Step::kRoll: counter.Roll(); break;
        case Step::kReset: counter = SecondCounter(); break;
      }
    }
    EXPECT_EQ(counter.current, c.current);
    EXPECT_EQ(counter.last, c.last);
  }
}

// The server's name arrives in a message of its own after the login: until
// then the session is attached but not synchronised. The engine counts as
// attached only at exactly kAttached; the name is compared byte for byte.
TEST(SessionStateTest, AttachedSyncedAndLoggedIn) {
  struct {
    const char* what;
    int32_t attached;
    const wchar_t* serverName;  // nullptr: as a new session has it
    bool isAttached, isSynced, isLoggedIn;
  } cases[] = {
      {"a new session", SessionState::kNotAttached, nullptr, false, false, false},
      {"login accepted, no name yet", SessionState::kAttached, nullptr, true, false, false},
      {"login accepted and named", SessionState::kAttached, L"Syl 1", true, true, true},
      {"named but not attached", SessionState::kNotAttached, L"Syl 1", false, true, false},
      {"another value is not attached", 2, L"Syl 1", false, true, false},
      {"an empty name counts as a name", SessionState::kAttached, L"", true, true, true},
      {"the placeholder in other case is a name", SessionState::kAttached, L"unknown / error", true, true, true},
      {"the placeholder with a space more is a name", SessionState::kAttached, L"Unknown / Error ", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionState session;
    session.attached = c.attached;
    if (c.serverName) session.syncedServerName = c.serverName;
    EXPECT_EQ(session.IsAttached(), c.isAttached);
    EXPECT_EQ(session.IsSynced(), c.isSynced);
    EXPECT_EQ(session.IsLoggedIn(), c.isLoggedIn);
  }
}

}  // namespace
