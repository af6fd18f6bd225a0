#pragma once

#include <string>

// Text from a peer or a server made fit for a UI event line: each U+0000 and
// U+0001 becomes '?'. The web UI's poll answer ends each event with 0x01, so
// one inside a text would end the event there and make the rest another
// event; a NUL ends a line for a UI that reads it as a C string. Other
// control characters stay (chat texts carry line feeds on purpose).
std::wstring EventText(const std::wstring& text);
// Bytes (of UTF-8 or of a narrow line) passed by value are changed in place.
std::string EventText(std::string bytes);
// The same for a narrow event line, each character cut to its low 8 bits: a
// character above U+00FF whose low byte is a control character or ';' also
// becomes '?', as the cut would otherwise add a field to the line or end it.
std::string NarrowEventText(const std::wstring& text);
