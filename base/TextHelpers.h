// Conversions between the program's wide text and 8-bit text, and the small
// value readers and writers that every subsystem shares.
//
// No character encoding is applied here: a character and a byte convert by
// their numeric value (8-bit text is ISO 8859-1).
#pragma once

#include <boost/format.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

std::string ToNarrow(const std::wstring& text);
std::wstring ToWide(const std::string& text);

// Whole-text decimal conversion to a signed 32-bit value (optional sign, digits
// only, in range), else `def`.
int ToInt(const std::wstring& text, int def);
int ToInt(const std::string& text, int def);

// The decimal number at the start of [begin, end) as atoi reads it: white
// space, an optional sign, then the digits up to the first other character;
// no digits give 0. Values beyond the range of int are held at its limits.
int LeadingInt(const char* begin, const char* end);

// The part of `text` without white space of the classic locale (space, tab,
// LF, VT, FF, CR) at either end; every other character, beyond ASCII too,
// counts. A view into `text`: it lives as long as the text does.
std::string_view Trimmed(std::string_view text);
std::wstring_view Trimmed(std::wstring_view text);
// Trimmed, and ASCII letters in lower case.
std::wstring TrimmedAsciiLower(const std::wstring& text);

// The ASCII digits 0 to 9, whatever the locale says.
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Letter case folded the ASCII way, as HTTP compares names and tokens.
bool EqualsNoCase(const std::string& a, const char* b);
std::string AsciiLower(std::string text);

// Every piece between separators, empty ones kept: n separators give n + 1
// fields, so "a;;b;" gives a, "", b, "" and an empty text one empty field.
std::vector<std::string> SplitAtEach(std::string_view text, char separator);
std::vector<std::wstring> SplitAtEach(std::wstring_view text, wchar_t separator);

// Leading hexadecimal digits; only the last eight digits of the run count.
uint32_t ParseHex(const char* text);
uint32_t ParseHex(const std::string& text);
uint32_t ParseHex(const std::wstring& text);

std::string UrlDecode(const std::string& text);
std::wstring UrlDecode(const std::wstring& text);
std::wstring UrlEncode(const std::wstring& text);
// The same for bytes (the UTF-8 of a text): UrlEncode's length, and its
// bytes appended to `out`.
std::size_t UrlEncodedLength(std::string_view bytes);
void AppendUrlEncoded(std::string& out, std::string_view bytes);

// Whole-text glob match, case-sensitive: '*' any run, '?' one byte.
bool WildcardMatch(const char* pattern, const char* text);

// Twelve upper-case hexadecimal digits, first byte first.
std::wstring FormatMac(const uint8_t mac[6]);
// The same for a MAC key: MAC byte 0 in the least significant byte.
std::wstring FormatMacKey(uint64_t key);
// Dotted decimal of the four bytes as they lie in memory.
std::wstring FormatIpv4(uint32_t address);

// Fills a positional format string. Localised texts come from a download and
// are used as format strings, so a broken format or a count of arguments that
// does not fit never throws: the format text comes back unchanged.
namespace detail {
template <typename Char>
inline void FeedFormat(boost::basic_format<Char>&) {}
template <typename Char, typename First, typename... Rest>
inline void FeedFormat(boost::basic_format<Char>& f, const First& first, const Rest&... rest) {
  f % first;
  FeedFormat(f, rest...);
}
}  // namespace detail

template <typename... Args>
std::wstring FormatText(const std::wstring& format, const Args&... args) {
  try {
    boost::wformat f(format);
    detail::FeedFormat(f, args...);
    return f.str();
  } catch (...) {
    return format;
  }
}

template <typename... Args>
std::string FormatText(const std::string& format, const Args&... args) {
  try {
    boost::format f(format);
    detail::FeedFormat(f, args...);
    return f.str();
  } catch (...) {
    return format;
  }
}
