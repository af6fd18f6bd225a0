// The guard through which completions find out whether their object lives.
#include "base/AliveGuard.h"

#include "base/ThreadCheck.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Owner {
  Owner() : alive(this) {}
  void OnEvent(const std::string& what, int n) { seen.push_back(what + ":" + std::to_string(n)); }
  std::vector<std::string> seen;
  AliveGuard<Owner> alive;
};

TEST(AliveGuard, HandlesReachTheOwnerUntilRevokedOrRenewed) {
  auto owner = std::make_unique<Owner>();
  AliveGuard<Owner>::Handle first = owner->alive.GetHandle();
  EXPECT_EQ(first.Get(), owner.get());
  EXPECT_FALSE(first.Expired());
  EXPECT_EQ(AliveGuard<Owner>::Handle().Get(), nullptr);  // a handle of no guard

  // Renew: what was given out goes dead, a new handle works.
  owner->alive.Renew();
  EXPECT_EQ(first.Get(), nullptr);
  EXPECT_TRUE(first.Expired());
  AliveGuard<Owner>::Handle second = owner->alive.GetHandle();
  EXPECT_EQ(second.Get(), owner.get());

  // Revoke: every handle goes dead, also one taken afterwards.
  owner->alive.Revoke();
  EXPECT_EQ(second.Get(), nullptr);
  EXPECT_EQ(owner->alive.GetHandle().Get(), nullptr);

  // The guard's end ends its handles too.
  auto other = std::make_unique<Owner>();
  AliveGuard<Owner>::Handle third = other->alive.GetHandle();
  other.reset();
  EXPECT_TRUE(third.Expired());
}

TEST(AliveGuard, CompletionsRunOnlyWhileTheOwnerLives) {
  boost::asio::io_context io;
  auto owner = std::make_unique<Owner>();
  auto bound = owner->alive.Bind<&Owner::OnEvent>();
  int extra = 7;
  auto wrapped = owner->alive.Wrap([extra](Owner& o, int n) { o.OnEvent("wrapped", n + extra); });
  bound(std::string("bound"), 1);
  wrapped(2);
  EXPECT_EQ(owner->seen, (std::vector<std::string>{"bound:1", "wrapped:9"}));

  // Queued on the I/O service, due after the owner was deleted: nothing
  // runs (ASan would report a use of the freed owner).
  boost::asio::steady_timer timer(io, std::chrono::milliseconds(1));
  timer.async_wait(owner->alive.Wrap([](Owner& o, const boost::system::error_code&) { o.OnEvent("late", 0); }));
  boost::asio::post(io, owner->alive.Wrap([](Owner& o) { o.OnEvent("posted", 0); }));
  owner.reset();
  io.run();
  bound(std::string("bound"), 3);
  wrapped(4);
}

// What Bind and Wrap make runs on the I/O thread: run on any other thread
// it ends the process, naming the member it would call (Bind) or the
// function that made the callable (Wrap), whether the owner lives or not.
TEST(AliveGuardDeathTest, ACompletionOffTheIoThreadEndsTheProcess) {
  ASSERT_TRUE(kIoThreadChecks) << "this build leaves the check out (CMake option ZUV_THREAD_CHECKS)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto owner = std::make_unique<Owner>();
  auto bound = owner->alive.Bind<&Owner::OnEvent>();
  auto wrapped = owner->alive.Wrap([](Owner& o, int n) { o.OnEvent("wrapped", n); });
  auto gone = std::make_unique<Owner>();
  auto boundToGone = gone->alive.Bind<&Owner::OnEvent>();
  gone.reset();
  const struct {
    const char* name;
    ThreadRole role;
    std::function<void()> complete;
    const char* line;
  } cases[] = {
      {"Bind", ThreadRole::kCapture, [&] { bound(std::string("x"), 1); },
       "Error: [^\n]*Bind<&[^\n]*Owner::OnEvent>[^\n]* runs on a capture thread, not on the I/O thread\n"},
      {"Wrap", ThreadRole::kDatabaseWorker, [&] { wrapped(1); },
       "Error: [^\n]*ACompletionOffTheIoThreadEndsTheProcess[^\n]* runs on the database worker, not on the I/O "
       "thread\n"},
      {"Bind, owner gone", ThreadRole::kConsoleWriter, [&] { boundToGone(std::string("x"), 1); },
       "Error: [^\n]*Bind<&[^\n]*Owner::OnEvent>[^\n]* runs on the console writer, not on the I/O thread\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(std::thread([&] {
                   ThreadRoleScope role(c.role);
                   c.complete();
                 }).join(),
                 c.line);
  }
  // On the I/O thread they run as before.
  std::thread([&] {
    ThreadRoleScope role(ThreadRole::kIo);
    bound(std::string("bound"), 1);
    wrapped(2);
  }).join();
  EXPECT_EQ(owner->seen, (std::vector<std::string>{"bound:1", "wrapped:2"}));
}

}  // namespace
