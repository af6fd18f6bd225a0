/*
 * Converts between the persist file's bytes and its records, and edits records by their two keys.
 * Parsing splits the bytes into whitespace-separated tokens and each token into ';' fields,
 * undoing %XX escapes and UTF-8, and formatting does the reverse. Writes and lookups both
 * lower-case keys with PersistKey, so a value stored under "Foo" is found under "FOO".
 */
#include "engine/PersistFile.h"

#include "base/TextHelpers.h"
#include "base/Utf8Units.h"

#include <cctype>
#include <cstdint>

const char kPersistHeader[] = "ZUV_ENGINE_PERSIST";
const wchar_t kPersistFileName[] = L"zuvEnginePersist.txt";

namespace {

bool IsSeparator(unsigned char c) { return std::isspace(c) != 0; }

// White space and control bytes (the reader splits records there), the field
// separator and the escape byte itself.
bool NeedsEscape(unsigned char c) { return c < 0x21 || c == 0x7F || c == ';' || c == '%'; }

// Value of one hex digit in either case; -1 tells DecodeField that no escape starts here.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// UTF-16 units of UTF-8 bytes; bytes that are not UTF-8 are taken one
// character each (ISO 8859-1).
std::wstring FromUtf8(const std::string& bytes) {
  std::wstring units;
  if (Utf8ToUnits(bytes, units)) return units;
  return ToWide(bytes);
}

// Escapes the UTF-8 bytes, high nibble first: "a b;" becomes "a%20b%3B". Bytes of multi-byte
// characters are all 0x80 or above, so they pass through unescaped.
std::string EncodeField(const std::wstring& field) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : UnitsToUtf8(field)) {
    if (NeedsEscape(c)) {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

// A '%' is an escape only when two hex digits follow inside the field, so "50%" and "%G1" decode
// to themselves. Bytes are collected first and converted once, so the escaped bytes of one
// character join again.
std::wstring DecodeField(const std::string& field) {
  std::string bytes;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '%' && i + 2 < field.size() && HexValue(field[i + 1]) >= 0 && HexValue(field[i + 2]) >= 0) {
      bytes.push_back(char(HexValue(field[i + 1]) * 16 + HexValue(field[i + 2])));
      i += 2;
    } else {
      bytes.push_back(field[i]);
    }
  }
  return FromUtf8(bytes);
}

}  // namespace

// The whole text is tokenised first, so spaces or tabs separate records as well as newlines.
void ParsePersistText(const std::string& bytes, std::vector<PersistRecord>& records) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < bytes.size()) {
    while (i < bytes.size() && IsSeparator(static_cast<unsigned char>(bytes[i]))) ++i;
    size_t start = i;
    while (i < bytes.size() && !IsSeparator(static_cast<unsigned char>(bytes[i]))) ++i;
    if (i > start) tokens.emplace_back(bytes, start, i - start);
  }
  if (tokens.empty() || tokens[0] != kPersistHeader) return;
  for (size_t t = 1; t < tokens.size(); ++t) {
    std::vector<std::string> parts = SplitAtEach(tokens[t], ';');
    // "a;b;" splits into three parts and is kept, ending as a record of only its two keys.
    if (parts.size() < 3) continue;
    // Only one empty field goes: "a;b;c;;" keeps c and one empty value field.
    if (parts.back().empty()) parts.pop_back();
    PersistRecord record;
    for (const std::string& part : parts) record.push_back(DecodeField(part));
    records.push_back(std::move(record));
  }
}

// Every field, the last included, ends in ';', which is why parsing drops one empty last field.
std::string FormatPersistRecord(const PersistRecord& record) {
  std::string line;
  for (const std::wstring& field : record) {
    line += EncodeField(field);
    line += ';';
  }
  line += '\n';
  return line;
}

std::string FormatPersistText(const std::vector<PersistRecord>& records) {
  std::string out = std::string(kPersistHeader) + "\n";
  for (const PersistRecord& record : records) {
    if (record.size() > 2) out += FormatPersistRecord(record);
  }
  return out;
}

void ApplyPersistValue(std::vector<PersistRecord>& records, const std::wstring& key1, const std::wstring& key2,
                       const std::wstring& value) {
  std::wstring text = value;
  // "x;y;" stores x and y, "x;;" stores x and an empty field, and ";" stores nothing, which
  // deletes.
  if (!text.empty() && text.back() == L';') text.pop_back();
  PersistRecord replacement{PersistKey(key1), PersistKey(key2)};
  if (!text.empty()) {
    for (std::wstring& field : SplitPersistValue(text)) replacement.push_back(std::move(field));
  }
  std::vector<PersistRecord> out;
  out.reserve(records.size() + 1);
  bool found = false;
  for (PersistRecord& record : records) {
    if (record.size() <= 2) continue;
    if (record[0] == replacement[0] && record[1] == replacement[1]) {
      // The record is replaced where it stands; a second record of the same
      // keys would only repeat the value, so it goes.
      if (!found && replacement.size() > 2) out.push_back(replacement);
      found = true;
    } else {
      out.push_back(std::move(record));
    }
  }
  if (!found && replacement.size() > 2) out.push_back(std::move(replacement));
  records = std::move(out);
}

std::wstring FindPersistValue(const std::vector<PersistRecord>& records, const std::wstring& key1,
                              const std::wstring& key2) {
  const std::wstring k1 = PersistKey(key1), k2 = PersistKey(key2);
  std::wstring value;
  for (const PersistRecord& record : records) {
    if (record.size() < 2 || record[0] != k1 || record[1] != k2) continue;
    // Matching records are concatenated: {k1,k2,x,y} and {k1,k2,z} give "x;y;z;", which
    // ApplyPersistValue would store back as x, y, z.
    for (size_t i = 2; i < record.size(); ++i) value += record[i] + L";";
  }
  return value;
}

std::vector<std::wstring> SplitPersistValue(const std::wstring& value) { return SplitAtEach(value, L';'); }

// Only ASCII letters change; other letters keep their case.
std::wstring PersistKey(const std::wstring& key) {
  std::wstring lower = key;
  for (wchar_t& c : lower) {
    if (c >= L'A' && c <= L'Z') c = wchar_t(c - L'A' + L'a');
  }
  return lower;
}
