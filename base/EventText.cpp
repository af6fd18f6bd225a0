#include "base/EventText.h"

#include "base/TextHelpers.h"

#include <cstdint>

std::wstring EventText(const std::wstring& text) {
  std::wstring out = text;
  for (wchar_t& c : out) {
    if (c == L'\0' || c == L'\x01') c = L'?';
  }
  return out;
}

std::string EventText(std::string bytes) {
  for (char& c : bytes) {
    if (c == '\0' || c == '\x01') c = '?';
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
