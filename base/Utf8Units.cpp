#include "base/Utf8Units.h"

#include <utf8.h>

#include <cstdint>
#include <iterator>

bool Utf8ToUnits(const std::string& bytes, std::wstring& units) {
  units.clear();
  if (!utf8::is_valid(bytes.begin(), bytes.end())) return false;
  std::u16string wide;
  wide.reserve(bytes.size());
  utf8::unchecked::utf8to16(bytes.begin(), bytes.end(), std::back_inserter(wide));
  units.assign(wide.begin(), wide.end());
  return true;
}

namespace {

template <typename Unit>
void AppendUnitsAsUtf8(std::string& out, const Unit* text, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    uint32_t unit = uint32_t(text[i]) & 0xFFFF;
    uint32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count) {
      uint32_t next = uint32_t(text[i + 1]) & 0xFFFF;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        cp = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    utf8::unchecked::append(cp, std::back_inserter(out));
  }
}

}  // namespace

std::string UnitsToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  AppendUnitsAsUtf8(out, text.data(), text.size());
  return out;
}

void AppendUtf8(std::string& out, const char16_t* units, std::size_t count) { AppendUnitsAsUtf8(out, units, count); }

std::size_t Utf8CutLength(std::string_view bytes, std::size_t limit) {
  if (bytes.size() <= limit) return bytes.size();
  // bytes[cut] is the first byte left out: when it continues a sequence, the
  // sequence started inside the kept part and goes too. A well-formed
  // sequence has at most three continuation bytes.
  std::size_t cut = limit;
  for (int steps = 0; steps < 3 && cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80; ++steps) --cut;
  return cut;
}

std::size_t UnitsCutLength(const std::wstring& units, std::size_t limit) {
  if (units.size() <= limit) return units.size();
  // The last unit kept opens a pair whose second half would be left out:
  // it goes too.
  if (limit > 0) {
    const uint32_t last = static_cast<uint32_t>(units[limit - 1]) & 0xFFFF;
    if (last >= 0xD800 && last <= 0xDBFF) return limit - 1;
  }
  return limit;
}

namespace {

template <typename Unit>
std::size_t Utf8LengthOf(const Unit* text, std::size_t count) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const uint32_t unit = uint32_t(text[i]) & 0xFFFF;
    if (unit < 0x80) {
      length += 1;
    } else if (unit < 0x800) {
      length += 2;
    } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count && (uint32_t(text[i + 1]) & 0xFFFF) >= 0xDC00 &&
               (uint32_t(text[i + 1]) & 0xFFFF) <= 0xDFFF) {
      length += 4;
      ++i;
    } else {
      // Other units of the BMP, and a lone surrogate written as U+FFFD.
      length += 3;
    }
  }
  return length;
}

}  // namespace

std::size_t Utf8Length(const std::wstring& text) { return Utf8LengthOf(text.data(), text.size()); }

std::size_t Utf8Length(const char16_t* units, std::size_t count) { return Utf8LengthOf(units, count); }
