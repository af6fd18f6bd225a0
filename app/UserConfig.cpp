#include "app/UserConfig.h"

#include "app/CZuvApp.h"
#include "app/LocalisedTexts.h"
#include "app/UserConfigOptions.h"
#include "base/Console.h"
#include "base/Files.h"
#include "base/TextHelpers.h"

#include <boost/lexical_cast/try_lexical_convert.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string_view>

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

// The names the file gives its settings: the section line "[ZuvUserConfig]"
// puts this in front of each key that follows.
constexpr std::string_view kSection = "ZuvUserConfig.";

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

// Decimal, as boost::lexical_cast reads it; `value` is left as it was when
// the text does not convert.
template <typename Number>
bool ConvertNumber(std::string_view text, Number& value) {
  Number converted;
  if (!boost::conversion::try_lexical_convert(std::string(text), converted)) return false;
  value = converted;
  return true;
}

std::wstring TextField(std::string_view value) { return value == "!" ? std::wstring() : ToWide(std::string(value)); }

// Stores a setting's value given as file text; false, and nothing stored,
// when the text does not convert to the setting's kind.
bool StoreSetting(const Setting& o, std::string_view value, UserConfig& config) {
  const SettingField& f = o.field;
  switch (f.kind) {
    case SettingKind::kText:
    case SettingKind::kSecret:
      if (f.text != nullptr) config.*f.text = TextField(value);  // no field: read and not used
      return true;
    case SettingKind::kLanguage:
      config.*f.text = value == "!" ? std::wstring(L"en") : ToWide(std::string(value));
      return true;
    case SettingKind::kFlag: return ConvertFlag(value, config.*f.flag);
    case SettingKind::kInt: return ConvertNumber(value, config.*f.integer);
    case SettingKind::kUnsigned:
    case SettingKind::kPort: return ConvertNumber(value, config.*f.number);
  }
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

// Reads the file's text line by line into `config`. Each line stands on its
// own: a line that is no setting, section, comment or blank, a value that
// does not convert, or a key given a second time is skipped and reported,
// and every other line still counts, so one typo cannot reset the settings
// that guard the engine (the web password, remote access). Every setting
// that no line gave takes its value for a missing key. True when no line was
// skipped.
bool ReadSettings(const std::string& text, const std::string& path, UserConfig& config) {
  for (const Setting& o : kSettings) {
    if (o.missing != nullptr) StoreSetting(o, o.missing, config);
  }
  std::set<const Setting*> given;
  std::string prefix;
  bool clean = true;
  std::size_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    ++number;
    line = TrimmedFileText(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      prefix = std::string(line.substr(1, line.size() - 2));
      if (prefix.empty() || prefix.back() != '.') prefix += '.';
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      ReportSkippedLine(path, number, "not a key=value line");
      clean = false;
      continue;
    }
    const std::string name = prefix + std::string(TrimmedFileText(line.substr(0, equals)));
    const std::string_view value = TrimmedFileText(line.substr(equals + 1));
    // Keys of other sections and unknown keys are not ours.
    if (name.compare(0, kSection.size(), kSection) != 0) continue;
    const Setting* setting = nullptr;
    for (const Setting& o : kSettings) {
      if (o.missing != nullptr && name.compare(kSection.size(), std::string::npos, o.key) == 0) setting = &o;
    }
    if (setting == nullptr) continue;
    if (given.count(setting) != 0) {
      ReportSkippedLine(path, number, std::string(setting->key) + " is given a second time");
      clean = false;
    } else if (!StoreSetting(*setting, value, config)) {
      ReportSkippedLine(path, number, "the value of " + std::string(setting->key) + " does not convert");
      clean = false;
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
