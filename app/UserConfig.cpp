#include "app/UserConfig.h"

#include "app/CZuvApp.h"
#include "app/LocalisedTexts.h"
#include "app/UserConfigOptions.h"
#include "base/Console.h"
#include "base/Files.h"
#include "base/TextHelpers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

UserConfig* g_config = nullptr;

const wchar_t* const UserConfig::kDefaultServerHost = L"vendor.zuvengine.invalid";

UserConfig::UserConfig() = default;

UserConfig::~UserConfig() = default;

void UserConfig::InitPaths() {
  try {
    std::string home;
    if (const char* env = std::getenv("HOME")) {
      home = env;
    } else if (const passwd* pw = getpwuid(getuid())) {
      if (pw->pw_dir) home = pw->pw_dir;
    }
    if (home.size() < 3) {
      configDir = L"./";
    } else {
      configDir = ToWide(home.substr(0, 200)) + L"/.mirel/";
    }
    ConsoleLine("Config directory: " + ToNarrow(configDir));
    // Only the owner may read the directory: the file holds passwords.
    mkdir(ToNarrow(configDir).c_str(), 0700);
  } catch (...) {
    configDir = L"./";
  }
  configFile = configDir + L"zuvUserConfig.txt";
}

namespace {

// The file's own white space: only these are trimmed from a line, a key and
// a value.
std::string_view TrimmedFileText(std::string_view text) {
  const char* const blanks = " \t\r\n";
  const std::size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return std::string_view();
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// The section of the engine's settings; "[ZuvUserConfig.]" names it too.
constexpr std::string_view kSection = "ZuvUserConfig";

// An editor may put a byte-order mark in front of the first line.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The words of a flag, in any case; an empty value is set.
bool ConvertFlag(std::string_view text, uint8_t& value) {
  const std::string word = AsciiLower(std::string(text));
  if (word.empty() || word == "1" || word == "true" || word == "yes" || word == "on") {
    value = 1;
    return true;
  }
  if (word == "0" || word == "false" || word == "no" || word == "off") {
    value = 0;
    return true;
  }
  return false;
}

// A whole decimal number: an optional sign, then digits only. Values past
// 2^40 either way are held there, beyond every key's range, so a long run
// of digits is a number out of range rather than no number.
bool WholeNumber(std::string_view text, int64_t& value) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  constexpr int64_t kHeld = int64_t(1) << 40;
  value = 0;
  for (char c : text) {
    if (!IsDigit(static_cast<unsigned char>(c))) return false;
    value = std::min(kHeld, value * 10 + (c - '0'));
  }
  if (negative) value = -value;
  return true;
}

// The values a number setting may take: what its field holds, and for a
// port what a port can be. A value outside is not stored (a negative count
// would turn into a huge one, a port of 70000 into no listening socket).
struct NumberRange {
  int64_t lowest;
  int64_t highest;
};

NumberRange RangeOf(SettingKind kind) {
  switch (kind) {
    case SettingKind::kInt: return {INT32_MIN, INT32_MAX};
    case SettingKind::kPort: return {0, 65535};
    default: return {0, UINT32_MAX};
  }
}

std::wstring TextField(std::string_view value) { return value == "!" ? std::wstring() : ToWide(std::string(value)); }

// Stores a setting's value given as file text. Nothing is stored, and the
// reason is in `why`, when the text does not convert to the setting's kind.
bool StoreSetting(const Setting& o, std::string_view value, UserConfig& config, std::string* why = nullptr) {
  const SettingField& f = o.field;
  switch (f.kind) {
    case SettingKind::kText:
    case SettingKind::kSecret:
      if (f.text != nullptr) config.*f.text = TextField(value);  // no field: read and not used
      return true;
    case SettingKind::kLanguage:
      config.*f.text = value == "!" ? std::wstring(L"en") : ToWide(std::string(value));
      return true;
    case SettingKind::kFlag:
      if (ConvertFlag(value, config.*f.flag)) return true;
      break;
    case SettingKind::kInt:
    case SettingKind::kUnsigned:
    case SettingKind::kPort: {
      int64_t number = 0;
      if (!WholeNumber(value, number)) break;
      const NumberRange range = RangeOf(f.kind);
      if (number < range.lowest || number > range.highest) {
        if (why) {
          *why = "the value of " + std::string(o.key) + " is outside " + std::to_string(range.lowest) + " to " +
                 std::to_string(range.highest);
        }
        return false;
      }
      if (f.kind == SettingKind::kInt) {
        config.*f.integer = int32_t(number);
      } else {
        config.*f.number = uint32_t(number);
      }
      return true;
    }
  }
  if (why) *why = "the value of " + std::string(o.key) + " does not convert";
  return false;
}

// One console line for a line of the file that was skipped. It names the
// file and the line, never what the line holds: a mistyped line may be a
// password.
void ReportSkippedLine(const std::string& path, std::size_t number, const std::string& reason) {
  const std::string what = path + ", line " + std::to_string(number) + ": " + reason + "; the line is skipped";
  const std::wstring format = g_strings["ID_ERROR_11"];
  if (format.empty()) {
    ConsoleLine("Error reading the configuration file: " + what);
  } else {
    ConsoleLine(FormatText(format, ToWide(what)));
  }
}

// The file's lines, as any editor may have saved them: after a byte-order
// mark or none, each ended by LF, CR LF or a lone CR (the last one may have
// no end).
std::vector<std::string_view> FileLines(std::string_view text) {
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
    lines.push_back(text.substr(0, end));
    std::size_t next = end + 1;
    if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++next;
    text.remove_prefix(std::min(next, text.size()));
  }
  return lines;
}

// Reads the file's text line by line into `config`, as people write such a
// file by hand: keys before any section line are the engine's own, blanks
// inside a section line's brackets do not count, and '#' starts a comment
// only as the first character of a line that is not blank (a password may
// hold one). Each line stands on its own: a line that is no setting,
// section, comment or blank, a value that does not convert or lies outside
// its key's range, an unknown key, a key given a second time, or a key under
// another section is skipped and reported, and every other line still
// counts, so one typo cannot reset the settings that guard the engine (the
// web password, remote access). Every setting that no line gave takes its
// value for a missing key. True when no line was skipped.
bool ReadSettings(const std::string& text, const std::string& path, UserConfig& config) {
  for (const Setting& o : kSettings) {
    if (o.missing != nullptr) StoreSetting(o, o.missing, config);
  }
  std::set<const Setting*> given;
  bool ours = true;
  bool clean = true;
  std::size_t number = 0;
  auto skip = [&](const std::string& reason) {
    ReportSkippedLine(path, number, reason);
    clean = false;
  };
  for (std::string_view line : FileLines(text)) {
    ++number;
    line = TrimmedFileText(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string_view name = TrimmedFileText(line.substr(1, line.size() - 2));
      if (!name.empty() && name.back() == '.') name.remove_suffix(1);
      ours = name == kSection;
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      skip("not a key=value line");
      continue;
    }
    if (!ours) {
      skip("a key of another section than [" + std::string(kSection) + "]");
      continue;
    }
    // Keys compare with case. An unknown key is named by the line only: it
    // may be a mistyped value.
    const std::string_view key = TrimmedFileText(line.substr(0, equals));
    const Setting* setting = nullptr;
    for (const Setting& o : kSettings) {
      if (key == o.key) setting = &o;
    }
    if (setting == nullptr) {
      skip("unknown key");
      continue;
    }
    // Written into every file for other programs, never read.
    if (setting->missing == nullptr) continue;
    std::string why;
    if (given.count(setting) != 0) {
      skip(std::string(setting->key) + " is given a second time");
    } else if (!StoreSetting(*setting, TrimmedFileText(line.substr(equals + 1)), config, &why)) {
      skip(why);
    } else {
      given.insert(setting);
    }
  }
  return clean;
}

// A setting's value as the file writes it.
std::wstring FileValue(const UserConfig& config, const Setting& o) {
  const SettingField& f = o.field;
  switch (f.kind) {
    case SettingKind::kText:
    case SettingKind::kSecret: return (config.*f.text).empty() ? std::wstring(L"!") : config.*f.text;
    case SettingKind::kLanguage: return (config.*f.text).empty() ? std::wstring(L"English") : config.*f.text;
    case SettingKind::kFlag: return std::to_wstring(unsigned(config.*f.flag));
    case SettingKind::kInt: return std::to_wstring(config.*f.integer);
    case SettingKind::kUnsigned:
    case SettingKind::kPort: return std::to_wstring(config.*f.number);
  }
  return std::wstring();
}

}  // namespace

void UserConfig::Load() {
  const std::string path = ToNarrow(configFile);
  std::string fileBytes;
  const bool fileRead = ReadWholeFile(path, fileBytes);
  const bool readError = !ReadSettings(fileBytes, path, *this);

  if (codepage == -1) codepage = 0;
  if (webUiPort == 0) webUiPort = 34522;

  // The rewrite below replaces the user's file with what could be read of it;
  // after a read error keep the old file beside it so nothing is lost. When
  // even that copy cannot be written, the user's file is left as it is.
  // Either failure is told, with the file and the reason; the start goes on.
  if (readError && fileRead && !WriteFileAtomically(path + ".bak", fileBytes)) {
    const int error = errno;
    ReportWriteFailure(path + ".bak", error);
    return;
  }
  if (!Save()) ReportWriteFailure(path, errno);
}

std::string UserConfig::FileText() const {
  std::wstring text;
  auto line = [&text](const std::wstring& l) {
    text += l;
    text += L'\n';
  };
  line(L"# Mirel Zuv Engine Configuration");
  line(L"#  Version " + (g_app ? g_app->version : std::wstring()));
  line(L"");
  line(L"[ZuvUserConfig]");
  line(L"");
  for (const Setting& o : kSettings) {
    if (o.comment == nullptr) continue;
    line(o.comment);
    line(ToWide(o.key) + L"=" + FileValue(*this, o));
    line(L"");
  }
  line(L"");
  // One byte per character keeps every text across a save and a load.
  return ToNarrow(text);
}

bool UserConfig::Save() { return WriteFileAtomically(ToNarrow(configFile), FileText()); }
