// The threads' roles and the rule of the I/O thread (base/ThreadCheck.h):
// which thread may run what is meant for the I/O thread, and the line a
// check that fails leaves before the process ends. The checks at the entry
// points themselves: tests/engine/test_io_thread_check.cpp and
// tests/ui/test_io_thread_check.cpp.
#include "base/ThreadCheck.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

namespace {

// Runs `work` on a new thread of `role` while (when `ioThreadElsewhere`)
// another thread runs as the I/O thread.
void OnThreadOf(ThreadRole role, bool ioThreadElsewhere, const std::function<void()>& work) {
  std::promise<void> marked, done;
  std::thread io;
  if (ioThreadElsewhere) {
    io = std::thread([&] {
      ThreadRoleScope scope(ThreadRole::kIo);
      marked.set_value();
      done.get_future().wait();
    });
    marked.get_future().wait();
  }
  std::thread([&] {
    ThreadRoleScope scope(role);
    work();
  }).join();
  if (ioThreadElsewhere) {
    done.set_value();
    io.join();
  }
}

TEST(ThreadCheckTest, OnlyTheIoThreadOrAThreadWithoutARoleWhileThereIsNone) {
  const struct {
    ThreadRole role;
    bool ioThreadElsewhere;
    bool allowed;
  } cases[] = {
      {ThreadRole::kIo, false, true},
      // A test's main thread, which runs the I/O service itself.
      {ThreadRole::kNone, false, true},
      {ThreadRole::kNone, true, false},
      {ThreadRole::kCapture, false, false},
      {ThreadRole::kCapture, true, false},
      {ThreadRole::kConsoleWriter, false, false},
      {ThreadRole::kDatabaseWorker, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ThreadRoleName(c.role)) + (c.ioThreadElsewhere ? ", the I/O thread elsewhere" : ""));
    bool allowed = !c.allowed;
    OnThreadOf(c.role, c.ioThreadElsewhere, [&] { allowed = OnIoThread(); });
    EXPECT_EQ(allowed, c.allowed);
  }
  // Once the I/O thread has ended, a thread without a role may again.
  EXPECT_EQ(ThisThreadRole(), ThreadRole::kNone);
  EXPECT_TRUE(OnIoThread());
}

TEST(ThreadCheckTest, AScopeGivesTheThreadItsEarlierRoleBack) {
  {
    ThreadRoleScope capture(ThreadRole::kCapture);
    {
      ThreadRoleScope io(ThreadRole::kIo);
      EXPECT_EQ(ThisThreadRole(), ThreadRole::kIo);
    }
    EXPECT_EQ(ThisThreadRole(), ThreadRole::kCapture);
  }
  EXPECT_EQ(ThisThreadRole(), ThreadRole::kNone);
}

void MeantForTheIoThread() { ZUV_CHECK_IO_THREAD(); }

// A failed check names the function and the thread it ran on, so that the
// test that tripped it shows what broke.
TEST(ThreadCheckDeathTest, AFailedCheckNamesTheFunctionAndTheThread) {
  ASSERT_TRUE(kIoThreadChecks) << "this build leaves the check out (CMake option ZUV_THREAD_CHECKS)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    ThreadRole role;
    bool ioThreadElsewhere;
    const char* thread;
  } cases[] = {
      {ThreadRole::kCapture, false, "a capture thread"},
      {ThreadRole::kConsoleWriter, false, "the console writer"},
      {ThreadRole::kDatabaseWorker, false, "the database worker"},
      {ThreadRole::kNone, true, "a thread without a role while the I/O thread runs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    EXPECT_DEATH(
        OnThreadOf(c.role, c.ioThreadElsewhere, MeantForTheIoThread),
        std::string("Error: void .*MeantForTheIoThread\\(\\) runs on ") + c.thread + ", not on the I/O thread\n");
  }
  // Where the check passes, nothing happens.
  OnThreadOf(ThreadRole::kIo, false, MeantForTheIoThread);
  MeantForTheIoThread();
}

}  // namespace
