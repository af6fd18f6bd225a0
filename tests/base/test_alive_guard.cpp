// The guard through which completions find out whether their object lives.
#include "base/AliveGuard.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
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
  auto bound = owner->alive.Bind(&Owner::OnEvent);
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

}  // namespace
