// Lines on standard output. The main thread and the I/O thread both write
// them; each line goes out whole and is flushed at once, because people and
// tests read them through a pipe.
#pragma once

#include <string>

void ConsoleLine(const std::string& bytes);
// The text narrowed by truncation (ToNarrow).
void ConsoleLine(const std::wstring& text);
// Flushes standard output; used before the process ends without unwinding.
void ConsoleFlush();
