#include "base/JsEscape.h"

std::wstring JsEscape(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    switch (c) {
      case L'\'':
      case L'\\':
      case L'"':
        out.push_back(L'\\');
        out.push_back(c);
        break;
      // A raw line break (or the two JavaScript line separators) would end the
      // string literal the text is placed in.
      case L'\r': out += L"\\r"; break;
      case L'\n': out += L"\\n"; break;
      case 0x2028: out += L"\\u2028"; break;
      case 0x2029: out += L"\\u2029"; break;
      default: out.push_back(c);
    }
  }
  return out;
}
