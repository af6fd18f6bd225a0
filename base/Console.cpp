#include "base/Console.h"

#include "base/TextHelpers.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex& ConsoleMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void ConsoleLine(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ConsoleLine(const std::wstring& text) { ConsoleLine(ToNarrow(text)); }

void ConsoleFlush() {
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  std::fflush(stdout);
}
