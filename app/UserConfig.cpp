#include "app/UserConfig.h"

#include "app/CZuvApp.h"
#include "app/LocalisedTexts.h"
#include "app/UserConfigOptions.h"
#include "base/Console.h"
#include "base/Files.h"
#include "base/TextHelpers.h"

#include <boost/program_options.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace po = boost::program_options;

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

std::string OptionName(const Setting& o) { return std::string("ZuvUserConfig.") + o.key; }

void AddOption(po::options_description& desc, const Setting& o) {
  std::string description = ToNarrow(g_strings[o.descriptionId]);
  std::string name = OptionName(o);
  switch (o.field.kind) {
    case SettingKind::kText:
    case SettingKind::kSecret:
    case SettingKind::kLanguage:
      desc.add_options()(name.c_str(), po::value<std::string>()->default_value(o.missing), description.c_str());
      break;
    case SettingKind::kFlag:
      desc.add_options()(name.c_str(), po::value<bool>()->default_value(o.missing[0] == '1'), description.c_str());
      break;
    case SettingKind::kInt:
      desc.add_options()(name.c_str(), po::value<int32_t>()->default_value(ToInt(std::string(o.missing), 0)),
                         description.c_str());
      break;
    case SettingKind::kUnsigned:
    case SettingKind::kPort:
      desc.add_options()(name.c_str(), po::value<uint32_t>()->default_value(uint32_t(ToInt(std::string(o.missing), 0))),
                         description.c_str());
      break;
  }
}

// The value stored for a setting, or null when the file gave none (after a
// read error the keys from the failing line on are not stored).
const boost::any* Stored(const po::variables_map& vm, const Setting& o) {
  auto it = vm.find(OptionName(o));
  if (it == vm.end() || it->second.empty()) return nullptr;
  return &it->second.value();
}

std::wstring TextField(const std::string& value) { return value == "!" ? std::wstring() : ToWide(value); }

// Stores what the file gave for a setting; a number or flag the file did not
// give keeps its value, a text reads as empty.
void LoadSetting(const po::variables_map& vm, const Setting& o, UserConfig& config) {
  const SettingField& f = o.field;
  const boost::any* v = Stored(vm, o);
  switch (f.kind) {
    case SettingKind::kText:
    case SettingKind::kSecret:
    case SettingKind::kLanguage: {
      // Text options come back as their file bytes; "!" stands for an empty
      // text (for the language: for "en").
      const std::string text = v ? boost::any_cast<std::string>(*v) : std::string();
      if (f.text == nullptr) break;  // read and not used
      if (f.kind == SettingKind::kLanguage) {
        config.*f.text = text == "!" ? std::wstring(L"en") : ToWide(text);
      } else {
        config.*f.text = TextField(text);
      }
      break;
    }
    case SettingKind::kFlag:
      if (v) config.*f.flag = boost::any_cast<bool>(*v) ? 1 : 0;
      break;
    case SettingKind::kInt:
      if (v) config.*f.integer = boost::any_cast<int32_t>(*v);
      break;
    case SettingKind::kUnsigned:
    case SettingKind::kPort:
      if (v) config.*f.number = boost::any_cast<uint32_t>(*v);
      break;
  }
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
  po::options_description desc;
  for (const Setting& o : kSettings) {
    if (o.missing != nullptr) AddOption(desc, o);
  }

  std::string fileBytes;
  bool fileRead = ReadWholeFile(ToNarrow(configFile), fileBytes);

  po::variables_map vm;
  bool readError = false;
  try {
    std::istringstream in(fileBytes);
    po::store(po::parse_config_file(in, desc, true), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    readError = true;
    std::wstring format = g_strings["ID_ERROR_11"];
    if (format.empty()) {
      ConsoleLine(std::string("Error reading the configuration file: ") + e.what());
    } else {
      ConsoleLine(FormatText(format, ToWide(e.what())));
    }
  }

  for (const Setting& o : kSettings) {
    if (o.missing != nullptr) LoadSetting(vm, o, *this);
  }

  if (codepage == -1) codepage = 0;
  if (webUiPort == 0) webUiPort = 34522;

  // The rewrite below replaces the user's file with what could be read of it;
  // after a read error keep the old file beside it so nothing is lost. When
  // even that copy cannot be written, the user's file is left as it is.
  // Either failure is told, with the file and the reason; the start goes on.
  const std::string path = ToNarrow(configFile);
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
