// Lets a completion find out whether the object that started it still lives.
//
// A timer wait, socket operation or post queued on the I/O thread may
// complete after its object was deleted. The object owns an AliveGuard; its
// completions hold a Handle of the guard and reach the object only through
// it, so one that comes due after the object is gone does nothing:
//
//   timer.async_wait(alive.Bind<&PeriodicTimer::OnTick>());
//   auto done = alive.Wrap([bytes](SylvaneConnection& c, const error_code& ec, std::size_t) { c.OnWrite(ec); });
//
// The handles go dead when the guard is destroyed or revoked (owners revoke
// first thing in their destructor, so nothing reaches a half-destroyed
// object). Renew revokes the handles given out so far and starts a new set,
// for an owner that abandons its pending operations and goes on (the
// completions of an abandoned socket find nothing, those of the new one do).
//
// A handle does not keep its object alive: it only tells whether the owner
// has revoked it. Handles are checked on the I/O thread, where the owner is
// deleted; a handle may be taken on another thread while the owner is sure
// to live (a capture thread posting to the I/O thread before the adapter
// joins it).
//
// Every owner's completions run on the I/O thread, so what Bind and Wrap
// make checks that it runs there (ZUV_CHECK_IO_THREAD, base/ThreadCheck.h)
// before it looks at its handle, wherever it was made. A failed check names
// the member (Bind) or the function that made the callable (Wrap). No
// owner's completion runs on another thread so far; one that must would need
// a variant without the check, named so.
#pragma once

#include "base/ThreadCheck.h"

#include <memory>
#include <utility>

template <typename T>
class AliveGuard {
 public:
  class Handle {
   public:
    Handle() = default;
    // The owner, or null once it is gone (or revoked the handle).
    T* Get() const {
      std::shared_ptr<T* const> token = weak.lock();
      return token ? *token : nullptr;
    }
    bool Expired() const { return weak.expired(); }

   private:
    friend class AliveGuard;
    explicit Handle(std::weak_ptr<T* const> token) : weak(std::move(token)) {}
    std::weak_ptr<T* const> weak;
  };

  explicit AliveGuard(T* owner) : token(std::make_shared<T* const>(owner)) {}
  AliveGuard(const AliveGuard&) = delete;
  AliveGuard& operator=(const AliveGuard&) = delete;

  Handle GetHandle() const { return Handle(token); }
  // Every handle given out goes dead, and so do the ones given out later.
  void Revoke() { token.reset(); }
  // The handles given out so far go dead; new ones work. Not after Revoke.
  void Renew() {
    if (token) token = std::make_shared<T* const>(*token);
  }

  // A completion handler that calls the owner's `Member` with the
  // completion's arguments while the owner lives, and otherwise does nothing.
  // The member is a template argument so that a failed check names it.
  template <auto Member>
  auto Bind() const {
    return [handle = GetHandle()](auto&&... args) {
      ZUV_CHECK_IO_THREAD();
      if (T* object = handle.Get()) (object->*Member)(std::forward<decltype(args)>(args)...);
    };
  }
  // The same for a callable that takes the owner first (for a completion
  // that keeps more than the owner, such as the buffer of a write).
  template <typename Function>
  auto Wrap(Function function) const {
    return [handle = GetHandle(), function = std::move(function)](auto&&... args) mutable {
      ZUV_CHECK_IO_THREAD();
      if (T* object = handle.Get()) function(*object, std::forward<decltype(args)>(args)...);
    };
  }

 private:
  // The token alone: the guard is no larger than a shared_ptr, so the
  // owners (the engine's six timers among them) keep their size.
  std::shared_ptr<T* const> token;
};
