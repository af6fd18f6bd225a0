#include "base/EventText.h"

#include "base/TextHelpers.h"

#include <cstdint>
#include <cstring>

std::wstring EventText(const std::wstring& text) {
  std::wstring out = text;
  for (wchar_t& c : out) {
    if (c == L'\0' || c == L'\x01') c = L'?';
  }
  return out;
}

std::string EventText(std::string bytes) {
  // A line may be a database answer of megabytes, changed on the I/O thread:
  // the library's search runs through it many bytes at a time.
  for (const char wanted : {'\0', '\x01'}) {
    char* at = bytes.data();
    char* const end = at + bytes.size();
    while ((at = static_cast<char*>(std::memchr(at, wanted, std::size_t(end - at)))) != nullptr) *at++ = '?';
  }
  return bytes;
}

std::string NarrowEventText(const std::wstring& text) {
  std::string out = EventText(ToNarrow(text));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<uint32_t>(text[i]) <= 0xFF) continue;
    unsigned char b = static_cast<unsigned char>(out[i]);
    if (b < 0x20 || b == 0x7F || b == ';') out[i] = '?';
  }
  return out;
}
