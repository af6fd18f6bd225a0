// What the tests of the I/O thread's check at the entry points share
// (base/ThreadCheck.h): ways to reach an entry point off the I/O thread, and
// the line a failed check leaves. The tests run the reaching inside a death
// test: the check ends that process.
#pragma once

#include "app/CZuvApp.h"
#include "base/ThreadCheck.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace iothread {

inline const char* const kCaptureThread = "a capture thread";
inline const char* const kWhileTheIoThreadRuns = "a thread without a role while the I/O thread runs";

// Runs `work` on a new thread marked as a capture thread.
inline void OnCaptureThread(const std::function<void()>& work) {
  std::thread([&work] {
    ThreadRoleScope capture(ThreadRole::kCapture);
    work();
  }).join();
}

// Runs the I/O service's next ready handler on a capture thread.
inline void NextHandlerOnCaptureThread() {
  OnCaptureThread([] {
    g_ioService.restart();
    g_ioService.run_one_for(std::chrono::seconds(5));
  });
}

// Runs `work` on a new thread without a role while this thread runs as the
// I/O thread (as the test fixtures mark it).
inline void WhileTheIoThreadRuns(const std::function<void()>& work) {
  ThreadRoleScope io(ThreadRole::kIo);
  std::thread(work).join();
}

// What a failed check leaves on standard error for `function` (its
// qualified name) on `thread`. A completion made by AliveGuard names its
// member as Bind<&Class::Member>, one made by Wrap the function whose
// callable it wraps.
inline std::string CheckFailure(const std::string& function, const std::string& thread) {
  return "Error: [^\n]*" + function + "[(>][^\n]* runs on " + thread + ", not on the I/O thread\n";
}

// Makes the death tests of this test run in a process started anew (the
// reaching starts threads, which a forked test process must not meet). False
// when this build leaves the check out.
inline bool PrepareDeathTests() {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return kIoThreadChecks;
}
inline const char* const kNoChecks = "this build leaves the check out (CMake option ZUV_THREAD_CHECKS)";

}  // namespace iothread
