// Runs a function when the scope it guards is left, also by an exception:
// for the marks and re-arms that must hold on every way out of a handler (a
// send batch that ends, a drain that goes on, a receive that waits again).
#pragma once

#include <utility>

template <typename Function>
class ScopeExit {
 public:
  explicit ScopeExit(Function function) : function_(std::move(function)) {}
  ~ScopeExit() { function_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Function function_;
};
