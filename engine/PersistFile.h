// The text of the persist file "zuvEnginePersist.txt": a header line, then
// one record per line, each field followed by ";". Records are split at
// white space and fields at ";", so a field's own white space, ";" and "%"
// are written as %XX; other text is UTF-8 (from the program's UTF-16 units).
#pragma once

#include <string>
#include <vector>

// Key 1, key 2, then the value fields.
using PersistRecord = std::vector<std::wstring>;

extern const char kPersistHeader[];       // "ZUV_ENGINE_PERSIST"
extern const wchar_t kPersistFileName[];  // "zuvEnginePersist.txt", in the configuration directory

// Appends the records of a persist file's bytes to `records`; nothing when
// the first token is not the header. A token of fewer than three fields is
// skipped; one empty last field is removed.
void ParsePersistText(const std::string& bytes, std::vector<PersistRecord>& records);

// One record line: every field encoded and followed by ";", then "\n".
std::string FormatPersistRecord(const PersistRecord& record);

// The whole file's bytes: the header line, then every record of more than
// two fields (shorter ones are dropped).
std::string FormatPersistText(const std::vector<PersistRecord>& records);

// Stores `value` under the two keys (lower-cased) in `records`: one trailing
// ";" of the value is removed and the rest split at ";". The first record of
// those keys is replaced where it stands and later ones go; without one the
// record is appended. An empty value deletes the records of those keys.
// Records of two fields or fewer are dropped.
void ApplyPersistValue(std::vector<PersistRecord>& records, const std::wstring& key1, const std::wstring& key2,
                       const std::wstring& value);

// The value fields of every record under the two keys (lower-cased), in
// order, each followed by ";"; empty when there is none.
std::wstring FindPersistValue(const std::vector<PersistRecord>& records, const std::wstring& key1,
                              const std::wstring& key2);

// A ';'-separated value as the list of its fields (empty fields kept).
std::vector<std::wstring> SplitPersistValue(const std::wstring& value);

// A..Z to a..z; every other character stays.
std::wstring PersistKey(const std::wstring& key);
