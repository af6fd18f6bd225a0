/*
 * Converts message bytes to wide text and back, in UTF-8 or ASCII mode, and splits text into ';'
 * fields. A received message becomes a _sylcommand by decoding and then splitting, which always
 * leaves at least one field.
 */
#include "links/sylvane/SylvaneText.h"

#include "base/TextHelpers.h"
#include "base/Utf8Units.h"

std::wstring DecodeSylvaneText(const std::string& bytes, bool utf8) {
  if (utf8) {
    std::wstring units;
    if (Utf8ToUnits(bytes, units)) return units;
    return ToWide(bytes);
  }
  for (unsigned char c : bytes) {
    if (c >= 0x80) return ToWide(bytes);
  }
  // Plain ASCII: the text ends at its first NUL, as a C string would.
  return ToWide(bytes.substr(0, bytes.find('\0')));
}

bool EncodeSylvaneText(const std::wstring& text, bool utf8, std::string& out) {
  out.clear();
  if (utf8) {
    out = UnitsToUtf8(text);
    return true;
  }
  for (wchar_t c : text) {
    if (c == L'\0') break;
    if (c < 0 || c > 0x7F) {
      out.clear();
      return false;
    }
    out.push_back(char(c));
  }
  return true;
}

std::vector<std::wstring> SplitSylvaneFields(const std::wstring& text) { return SplitAtEach(text, L';'); }

_sylcommand::_sylcommand(const std::string& bytes, bool utf8)
    : fields(SplitSylvaneFields(DecodeSylvaneText(bytes, utf8))) {}

_sylcommand::_sylcommand(std::vector<std::wstring> fields_) : fields(std::move(fields_)) {
  // This guarantees that fields[0] exists even when the caller passes no fields.
  if (fields.empty()) fields.emplace_back();
}
