// UTF-8 and the program's UTF-16 text. Wherever the program converts to or
// from UTF-8 (UI datagrams and events, the persist file, the localisation
// document) its wide strings hold UTF-16 code units, one per wide character:
// a character above U+FFFF is two surrogate units.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 bytes as UTF-16 units. False, with `units` emptied, when the bytes
// are not well-formed UTF-8 (stray or missing continuation bytes, overlong
// forms, encoded surrogates, values above U+10FFFF).
bool Utf8ToUnits(const std::string& bytes, std::wstring& units);

// UTF-8 of the low 16 bits of each wide character read as a UTF-16 unit; a
// high surrogate followed by a low one is one character. A surrogate that is
// half of no pair is written as U+FFFD, so a broken line still goes out whole.
std::string UnitsToUtf8(const std::wstring& text);
// The same for `count` UTF-16 units, appended to `out`.
void AppendUtf8(std::string& out, const char16_t* units, std::size_t count);

// The length of the longest start of `bytes` that is at most `limit` bytes
// long and does not end inside a UTF-8 sequence; used where a line must be
// cut to fit a frame or a receive buffer.
std::size_t Utf8CutLength(std::string_view bytes, std::size_t limit);

// The length of the longest start of `units` that is at most `limit` units
// long and does not end between the two halves of a surrogate pair.
std::size_t UnitsCutLength(const std::wstring& units, std::size_t limit);

// The length in bytes of UnitsToUtf8(text), without building it; also of
// `count` UTF-16 units.
std::size_t Utf8Length(const std::wstring& text);
std::size_t Utf8Length(const char16_t* units, std::size_t count);
