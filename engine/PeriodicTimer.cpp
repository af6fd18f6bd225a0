#include "engine/PeriodicTimer.h"

#include "app/CZuvApp.h"

#include <boost/asio/error.hpp>

#include <chrono>

PeriodicTimer::PeriodicTimer(uint32_t intervalMs_, std::function<void()> callback_)
    : timer(g_ioService),
      intervalMs(intervalMs_),
      running(false),
      callback(std::move(callback_)),
      self(std::make_shared<PeriodicTimer*>(this)) {}

PeriodicTimer::~PeriodicTimer() {
  self.reset();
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
  std::weak_ptr<PeriodicTimer*> weak = self;
  timer.async_wait([weak](const boost::system::error_code& ec) {
    if (std::shared_ptr<PeriodicTimer*> alive = weak.lock()) (*alive)->OnTick(ec);
  });
}

void PeriodicTimer::OnTick(const boost::system::error_code& ec) {
  if (ec) return;
  std::weak_ptr<PeriodicTimer*> weak = self;
  if (callback) callback();
  // The task may have destroyed this timer (it never should, but a dead
  // timer must not re-arm).
  if (weak.expired()) return;
  if (running) Arm();
}
