#include "base/Console.h"

#include "base/ConsoleBuffer.h"
#include "base/TextHelpers.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace {

std::mutex& ConsoleMutex() {
  static std::mutex m;
  return m;
}

// Set once by StartConsoleWriter and never deleted: its writer thread may
// still wait for the reader while the process ends.
ConsoleBuffer* g_consoleBuffer = nullptr;

// How long the end of the process waits for a reader that does not read.
constexpr std::chrono::milliseconds kFinishWait(1000);

}  // namespace

void ConsoleLine(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  if (g_consoleBuffer) {
    g_consoleBuffer->Add(bytes);
    return;
  }
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ConsoleLine(const std::wstring& text) { ConsoleLine(ToNarrow(text)); }

void StartConsoleWriter() {
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  if (g_consoleBuffer) return;
  // The lines written so far are out; the writer's come after them.
  std::fflush(stdout);
  g_consoleBuffer = new ConsoleBuffer(fileno(stdout));
  g_consoleBuffer->Start();
}

void ConsoleFinish() {
  ConsoleBuffer* buffer;
  {
    std::lock_guard<std::mutex> lock(ConsoleMutex());
    buffer = g_consoleBuffer;
    std::fflush(stdout);
  }
  // Not under the lock: another thread's line must not wait for the reader.
  if (buffer) buffer->Stop(kFinishWait);
}
