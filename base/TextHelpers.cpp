/*
 * Converts between wide and 8-bit text by numeric value, parses decimal and hexadecimal numbers,
 * trims and splits text, handles the web UI's URL escapes, matches globs and formats MAC and IPv4
 * addresses. No function keeps state between calls. Wide and narrow overloads mostly share one
 * template or forward through ToNarrow. HexValue feeds ParseHex, which UrlDecode uses for its
 * escapes, and UrlEscape is the one table behind UrlEncode, UrlEncodedLength and AppendUrlEncoded,
 * so their lengths agree.
 */
#include "base/TextHelpers.h"

#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

namespace {

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool EqualsNoCase(const std::string& a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string AsciiLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string ToNarrow(const std::wstring& text) {
  std::string out(text.size(), '\0');
  // Each character keeps only its low 8 bits: U+0141 becomes the byte 0x41.
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(static_cast<uint32_t>(text[i]) & 0xFF);
  return out;
}

std::wstring ToWide(const std::string& text) {
  std::wstring out(text.size(), L'\0');
  // Bytes are read unsigned, so 0xE9 becomes U+00E9 rather than a negative wchar_t.
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
  return out;
}

int ToInt(const std::wstring& text, int def) {
  int value = 0;
  // Any text that is not a sign and digits within range fails the conversion, and def comes back.
  if (boost::conversion::try_lexical_convert(text, value)) return value;
  return def;
}

int ToInt(const std::string& text, int def) {
  int value = 0;
  if (boost::conversion::try_lexical_convert(text, value)) return value;
  return def;
}

int LeadingInt(const char* begin, const char* end) {
  const char* p = begin;
  while (p != end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) ++p;
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  int64_t value = 0;
  for (; p != end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Holding at INT_MAX + 1 keeps the int64 from overflowing and still lets "-2147483648" give
    // INT_MIN; "99999999999" gives INT_MAX.
    if (value > static_cast<int64_t>(INT_MAX) + 1) value = static_cast<int64_t>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  return static_cast<int>(std::max<int64_t>(INT_MIN, std::min<int64_t>(INT_MAX, value)));
}

namespace {

template <typename Char>
std::basic_string_view<Char> TrimmedText(std::basic_string_view<Char> text) {
  auto isSpace = [](Char c) { return c == Char(' ') || (c >= Char('\t') && c <= Char('\r')); };
  std::size_t begin = 0, end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

template <typename Char>
std::vector<std::basic_string<Char>> SplitText(std::basic_string_view<Char> text, Char separator) {
  std::vector<std::basic_string<Char>> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    // The last field runs to the end, so a trailing separator adds one empty field.
    if (end == text.npos) {
      fields.emplace_back(text.substr(start));
      return fields;
    }
    fields.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::string_view Trimmed(std::string_view text) { return TrimmedText(text); }

std::wstring_view Trimmed(std::wstring_view text) { return TrimmedText(text); }

std::vector<std::string> SplitAtEach(std::string_view text, char separator) { return SplitText(text, separator); }

std::vector<std::wstring> SplitAtEach(std::wstring_view text, wchar_t separator) { return SplitText(text, separator); }

std::wstring TrimmedAsciiLower(const std::wstring& text) {
  std::wstring out(Trimmed(text));
  for (wchar_t& c : out) {
    if (c >= L'A' && c <= L'Z') c = wchar_t(c - L'A' + L'a');
  }
  return out;
}

uint32_t ParseHex(const char* text) {
  // Any run length is accepted; shifting keeps the last eight digits.
  uint32_t value = 0;
  if (!text) return 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    int digit = HexValue(*p);
    if (digit < 0) break;
    // Past eight digits the shift drops the oldest one: "123456789" gives 0x23456789.
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  return value;
}

uint32_t ParseHex(const std::string& text) {
  // Stops at an embedded zero like the zero-terminated form.
  return ParseHex(text.c_str());
}

// Wide characters are cut to their low byte first, so U+0131 reads as the digit '1'.
uint32_t ParseHex(const std::wstring& text) { return ParseHex(ToNarrow(text)); }

namespace {
template <typename String>
String UrlDecodeImpl(const String& text) {
  String out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = text[i];
    if (c == '%') {
      // Up to two characters follow; whatever they are, they are consumed.
      String digits = text.substr(i + 1, 2);
      out.push_back(static_cast<typename String::value_type>(ParseHex(digits)));
      i += digits.size();
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}
}  // namespace

std::string UrlDecode(const std::string& text) { return UrlDecodeImpl(text); }
std::wstring UrlDecode(const std::wstring& text) { return UrlDecodeImpl(text); }

namespace {

// The escape of one character that the web UI's poll answer encodes, or null.
const char* UrlEscape(uint32_t c) {
  switch (c) {
    case ' ': return "%20";
    case '%': return "%25";
    case '/': return "%2F";
    case '<': return "%3C";
    case '=': return "%3D";
    case '>': return "%3E";
    default: return nullptr;
  }
}

}  // namespace

std::wstring UrlEncode(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    // Each escape is exactly three characters; only the six listed values are escaped.
    if (const char* escape = UrlEscape(uint32_t(c))) {
      out.append(escape, escape + 3);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::size_t UrlEncodedLength(std::string_view bytes) {
  std::size_t length = bytes.size();
  for (char c : bytes) {
    // Each escaped byte grows from one to three, adding two.
    if (UrlEscape(static_cast<unsigned char>(c))) length += 2;
  }
  return length;
}

void AppendUrlEncoded(std::string& out, std::string_view bytes) {
  // plain marks where the uncopied run begins; runs go out whole between escapes.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char* escape = UrlEscape(static_cast<unsigned char>(bytes[i]));
    if (!escape) continue;
    out.append(bytes.data() + plain, i - plain);
    out.append(escape, 3);
    plain = i + 1;
  }
  out.append(bytes.data() + plain, bytes.size() - plain);
}

bool WildcardMatch(const char* pattern, const char* text) {
  const char* p = pattern;
  const char* t = text;
  // Before the first '*' the pattern must match position by position, with no backtracking.
  while (*t && *p != '*') {
    if (*p != *t && *p != '?') return false;
    ++p;
    ++t;
  }
  const char* starPattern = nullptr;
  const char* starText = nullptr;
  while (*t) {
    if (*p == '*') {
      ++p;
      if (!*p) return true;
      starPattern = p;
      starText = t + 1;
    } else if (*p == *t || *p == '?') {
      ++p;
      ++t;
    } else {
      // On a mismatch the last '*' takes one more text byte and matching restarts after it: for
      // "*b" against "abb" the star takes "a", then "ab", and the final "b" matches.
      if (!starPattern) return false;
      p = starPattern;
      t = starText++;
    }
  }
  while (*p == '*') ++p;
  // Once the text is used up, only trailing stars may remain, and the loop before skipped them.
  return !*p;
}

std::wstring FormatMac(const uint8_t mac[6]) {
  return (boost::wformat(L"%02X%02X%02X%02X%02X%02X") % unsigned(mac[0]) % unsigned(mac[1]) % unsigned(mac[2]) %
          unsigned(mac[3]) % unsigned(mac[4]) % unsigned(mac[5]))
      .str();
}

std::wstring FormatMacKey(uint64_t key) {
  uint8_t mac[6];
  // Byte i of the MAC comes from bits 8i to 8i+7, so key 0x060504030201 gives "010203040506".
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(key >> (8 * i));
  return FormatMac(mac);
}

std::wstring FormatIpv4(uint32_t address) {
  // The bytes are read in memory order, so the result follows how the caller stored the address,
  // not its numeric value.
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&address);
  return (boost::wformat(L"%i.%i.%i.%i") % unsigned(b[0]) % unsigned(b[1]) % unsigned(b[2]) % unsigned(b[3])).str();
}
