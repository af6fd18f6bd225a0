// A task run every `intervalMs` milliseconds on the I/O thread (g_ioService;
// each tick checks that it runs there, base/ThreadCheck.h).
//
// The next expiry is set after the task has returned, so a period is the
// interval plus the task's own time and late ticks never pile up. Setting a
// new expiry cancels the wait that was pending, so Start or SetInterval called
// from inside the task still leaves exactly one wait pending. A wait that
// completes with an error (a cancelled one included) runs nothing.
#pragma once

#include "base/AliveGuard.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

class PeriodicTimer {
 public:
  PeriodicTimer(uint32_t intervalMs, std::function<void()> callback);
  PeriodicTimer(std::chrono::milliseconds interval, std::function<void()> callback)
      : PeriodicTimer(ToMs(interval), std::move(callback)) {}
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // Runs the task one interval from now, and every interval after that.
  // On a running timer it restarts the period from now.
  void Start();
  // Cancels the pending wait. A completion that was already queued when Stop
  // ran still runs the task once, then the timer stays idle.
  void Stop();
  // Stores the interval; on a running timer the period restarts from now
  // with the new interval.
  void SetInterval(uint32_t intervalMs);
  void SetInterval(std::chrono::milliseconds interval) { SetInterval(ToMs(interval)); }

  bool IsRunning() const { return running; }
  uint32_t Interval() const { return intervalMs; }

 private:
  static uint32_t ToMs(std::chrono::milliseconds interval) { return uint32_t(interval.count()); }
  void Arm();
  void OnTick(const boost::system::error_code& ec);

  boost::asio::steady_timer timer;
  uint32_t intervalMs;
  bool running;
  std::function<void()> callback;
  // A completion that runs after the timer was destroyed does nothing.
  AliveGuard<PeriodicTimer> alive;
};
