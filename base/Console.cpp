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

// The buffer of the ConsoleWriter that lives (not owning). A writer thread
// that still waits for the reader when the buffer goes keeps what it needs
// (ConsoleBuffer::Stop).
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

ConsoleWriter::ConsoleWriter() {
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  if (g_consoleBuffer) return;
  // The lines written so far are out; the writer's come after them.
  std::fflush(stdout);
  buffer = std::make_unique<ConsoleBuffer>(fileno(stdout));
  buffer->Start();
  g_consoleBuffer = buffer.get();
}

ConsoleWriter::~ConsoleWriter() {
  if (!buffer) return;
  ConsoleFinish();
  // Nothing names the buffer once it goes (after the lock).
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  g_consoleBuffer = nullptr;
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
