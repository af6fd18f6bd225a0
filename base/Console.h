// Lines on standard output. The main thread and the I/O thread both write
// them; each line goes out whole and is flushed as it is written, because
// people and tests read them through a pipe.
//
// Until StartConsoleWriter, a line is written at once by the thread that
// writes it (tests and helper programs read them so). The engine starts the
// writer first thing: from then on lines go through a bounded buffer that a
// thread of its own writes (base/ConsoleBuffer.h), so that a reader that
// stops reading never stops the thread that reports.
#pragma once

#include <string>

void ConsoleLine(const std::string& bytes);
// The text narrowed by truncation (ToNarrow).
void ConsoleLine(const std::wstring& text);

// Lines from here on go through the buffer and its writer thread. Start it
// before any thread that writes lines, with the signal mask its thread is to
// have.
void StartConsoleWriter();
// The process is about to end: writes what is buffered, waiting at most 1 s
// for the reader, and flushes standard output. Lines written after this are
// not written.
void ConsoleFinish();
