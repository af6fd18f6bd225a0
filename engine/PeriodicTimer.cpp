#include "engine/PeriodicTimer.h"

#include "app/CZuvApp.h"
#include "base/ThreadCheck.h"

#include <boost/asio/error.hpp>

#include <chrono>

PeriodicTimer::PeriodicTimer(uint32_t intervalMs_, std::function<void()> callback_)
    : timer(g_ioService), intervalMs(intervalMs_), running(false), callback(std::move(callback_)), alive(this) {}

PeriodicTimer::~PeriodicTimer() {
  alive.Revoke();
  callback = nullptr;
  // The timer's own destructor cancels a pending wait.
}

void PeriodicTimer::Start() {
  running = true;
  Arm();
}

void PeriodicTimer::Stop() {
  running = false;
  timer.cancel();
}

void PeriodicTimer::SetInterval(uint32_t intervalMs_) {
  intervalMs = intervalMs_;
  if (running) Arm();
}

void PeriodicTimer::Arm() {
  // Setting the expiry cancels a pending wait; its completion gets
  // operation_aborted and does nothing.
  timer.expires_after(std::chrono::milliseconds(intervalMs));
  timer.async_wait(alive.Bind<&PeriodicTimer::OnTick>());
}

void PeriodicTimer::OnTick(const boost::system::error_code& ec) {
  ZUV_CHECK_IO_THREAD();
  if (ec) return;
  const AliveGuard<PeriodicTimer>::Handle handle = alive.GetHandle();
  if (callback) callback();
  // The task may have destroyed this timer (it never should, but a dead
  // timer must not re-arm).
  if (handle.Expired()) return;
  if (running) Arm();
}
