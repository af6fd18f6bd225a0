// Lines on standard output. The main thread and the I/O thread both write
// them; each line goes out whole and is flushed as it is written, because
// people and tests read them through a pipe.
//
// While no ConsoleWriter lives, a line is written at once by the thread that
// writes it (tests and helper programs read them so). The engine's main makes
// one first thing: while it lives, lines go through a bounded buffer that a
// thread of its own writes (base/ConsoleBuffer.h), so that a reader that
// stops reading never stops the thread that reports.
#pragma once

#include <memory>
#include <string>

class ConsoleBuffer;

void ConsoleLine(const std::string& bytes);
// The text narrowed by truncation (ToNarrow).
void ConsoleLine(const std::wstring& text);

// The process's console writer: it owns the buffer and its writer thread.
// Make it before any thread that writes lines, with the signal mask its
// thread is to have; a second one while the first lives does nothing. Its
// end is the last thing the process does: ConsoleFinish, then lines are
// written at once again.
class ConsoleWriter {
 public:
  ConsoleWriter();
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

 private:
  std::unique_ptr<ConsoleBuffer> buffer;
};

// The process is about to end: writes what is buffered, waiting at most 1 s
// for the reader, and flushes standard output. Lines written after this
// while the writer lives are not written.
void ConsoleFinish();
