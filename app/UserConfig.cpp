#include "app/UserConfig.h"

#include "app/CZuvApp.h"
#include "app/LocalisedTexts.h"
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

UserConfig::UserConfig()
    : configMode(0),
      helpRequested(0),
      webUiUpdateNeeded(0),
      devMode(0),
      devCrossOrigin(0),
      pspMode(0),
      switchWirelessMode(0),
      pat(0),
      autoLogin(0),
      launchUi(1),
      uiClose(0),
      acceptRemote(1),
      autoOpenChat(1),
      webUi(1),
      utf8(0),
      connectLinePending(0),
      skipAutoLogin(0),
      dhcpAssignPs2(1),
      dhcpAssignPs3(1),
      dhcpAssignPs4(1),
      dhcpAssignGamecube(1),
      dhcpAssignXboxOne(1),
      dhcpAssignSwitch(1),
      dhcpAssignXboxHomebrew(0),
      dhcpAssignXbox360Homebrew(0),
      enableXboxHomebrew(0),
      enableXbox360Homebrew(0),
      codepage(932),
      webUiDownloadAttempts(0),
      language(L"English"),
      serverHost(kDefaultServerHost),
      p2pPort(0),
      boundP2pPort(0),
      mesh(8),
      timeoutMinutes(0),
      webUiPort(34522),
      proxyPort(0) {}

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

enum class Kind { Text, Flag, Int, Unsigned };

struct Option {
  const char* key;
  Kind kind;
  const char* missing;  // the value when the key is missing, as file text
  const char* descriptionId;
};

// The options read from the file, in registration order.
const Option kOptions[] = {
    {"zuvUsername", Kind::Text, "!", "ID_CONFIG_USERNAME"},
    {"zuvPassword", Kind::Text, "!", "ID_CONFIG_PASSWORD"},
    {"zuvAutoLogin", Kind::Flag, "0", "ID_CONFIG_AUTOLOGIN"},
    {"zuvLaunchUI", Kind::Flag, "1", "ID_CONFIG_LAUNCHUI"},
    {"zuvLanguage", Kind::Text, "!", "ID_CONFIG_LANGUAGE"},
    {"zuvPSPMode", Kind::Flag, "0", "ID_CONFIG_PSPMODE"},
    {"zuvSwitchWirelessMode", Kind::Flag, "0", "ID_CONFIG_SWITCHWIRELESSMODE"},
    {"zuvDHCPAssignPS2", Kind::Flag, "1", "ID_CONFIG_DHCPASSIGNPS2"},
    {"zuvDHCPAssignPS3", Kind::Flag, "1", "ID_CONFIG_DHCPASSIGNPS3"},
    {"zuvDHCPAssignPS4", Kind::Flag, "1", "ID_CONFIG_DHCPASSIGNPS4"},
    {"zuvDHCPAssignGamecube", Kind::Flag, "1", "ID_CONFIG_DHCPASSIGNGAMECUBE"},
    {"zuvDHCPAssignXBoxOne", Kind::Flag, "1", "ID_CONFIG_DHCPASSIGNXBOXONE"},
    {"zuvDHCPAssignSwitch", Kind::Flag, "1", "ID_CONFIG_DHCPASSIGNSWITCH"},
    {"zuvDHCPAssignXBoxHomeBrew", Kind::Flag, "0", "ID_CONFIG_DHCPASSIGNXBOXHOMEBREW"},
    {"zuvDHCPAssignXBox360HomeBrew", Kind::Flag, "0", "ID_CONFIG_DHCPASSIGNXBOX360HOMEBREW"},
    {"zuvEnableXBoxHomeBrew", Kind::Flag, "0", "ID_CONFIG_ENABLEXBOXHOMEBREW"},
    {"zuvEnableXBox360HomeBrew", Kind::Flag, "0", "ID_CONFIG_ENABLEXBOX360HOMEBREW"},
    {"zuvHTTPPassword", Kind::Text, "!", "ID_CONFIG_HTTPPASSWORD"},
    {"zuvAutoOpenChat", Kind::Flag, "1", "ID_CONFIG_AUTOOPENCHAT"},
    {"zuvCodepage", Kind::Int, "-1", "ID_CONFIG_CODEPAGE"},
    {"zuvPAT", Kind::Flag, "0", "ID_CONFIG_PAT"},
    {"zuvPort", Kind::Unsigned, "0", "ID_CONFIG_PORT"},
    {"zuvWebUIPort", Kind::Unsigned, "34522", "ID_CONFIG_WEBUIPORT"},
    {"zuvAdapter", Kind::Text, "!", "ID_CONFIG_ADAPTER"},
    {"zuvTimeout", Kind::Unsigned, "0", "ID_CONFIG_TIMEOUT"},
    {"zuvUIClose", Kind::Flag, "0", "ID_CONFIG_UICLOSE"},
    {"zuvAcceptRemote", Kind::Flag, "1", "ID_CONFIG_ACCEPTREMOTE"},
    {"zuvLib", Kind::Text, "pssdk", "ID_CONFIG_LIBPCAP"},
    {"zuvProxyServer", Kind::Text, "!", "ID_CONFIG_PROXYSERVER"},
    {"zuvProxyPort", Kind::Unsigned, "0", "ID_CONFIG_PROXYPORT"},
};

std::string OptionName(const Option& o) { return std::string("ZuvUserConfig.") + o.key; }

void AddOption(po::options_description& desc, const Option& o) {
  std::string description = ToNarrow(g_strings[o.descriptionId]);
  std::string name = OptionName(o);
  switch (o.kind) {
    case Kind::Text:
      desc.add_options()(name.c_str(), po::value<std::string>()->default_value(o.missing), description.c_str());
      break;
    case Kind::Flag:
      desc.add_options()(name.c_str(), po::value<bool>()->default_value(o.missing[0] == '1'), description.c_str());
      break;
    case Kind::Int:
      desc.add_options()(name.c_str(), po::value<int32_t>()->default_value(ToInt(std::string(o.missing), 0)),
                         description.c_str());
      break;
    case Kind::Unsigned:
      desc.add_options()(name.c_str(), po::value<uint32_t>()->default_value(uint32_t(ToInt(std::string(o.missing), 0))),
                         description.c_str());
      break;
  }
}

// The value stored for a key, or null when the file gave none (after a read
// error the keys from the failing line on are not stored).
const boost::any* Stored(const po::variables_map& vm, const char* key) {
  auto it = vm.find(std::string("ZuvUserConfig.") + key);
  if (it == vm.end() || it->second.empty()) return nullptr;
  return &it->second.value();
}

void LoadFlag(const po::variables_map& vm, const char* key, uint8_t& field) {
  if (const boost::any* v = Stored(vm, key)) field = boost::any_cast<bool>(*v) ? 1 : 0;
}

template <typename T>
void LoadNumber(const po::variables_map& vm, const char* key, T& field) {
  if (const boost::any* v = Stored(vm, key)) field = boost::any_cast<T>(*v);
}

// Text options come back as their file bytes; "!" stands for an empty text.
// A text not stored at all reads as empty too.
std::string LoadText(const po::variables_map& vm, const char* key) {
  if (const boost::any* v = Stored(vm, key)) return boost::any_cast<std::string>(*v);
  return std::string();
}

std::wstring TextField(const std::string& value) { return value == "!" ? std::wstring() : ToWide(value); }

}  // namespace

void UserConfig::Load() {
  po::options_description desc;
  for (const Option& o : kOptions) AddOption(desc, o);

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

  std::string language8 = LoadText(vm, "zuvLanguage");
  username = TextField(LoadText(vm, "zuvUsername"));
  password = TextField(LoadText(vm, "zuvPassword"));
  httpPassword = TextField(LoadText(vm, "zuvHTTPPassword"));
  adapter = TextField(LoadText(vm, "zuvAdapter"));
  proxyServer = TextField(LoadText(vm, "zuvProxyServer"));
  language = language8 == "!" ? std::wstring(L"en") : ToWide(language8);
  LoadText(vm, "zuvLib");  // read and not used

  LoadFlag(vm, "zuvAutoLogin", autoLogin);
  LoadFlag(vm, "zuvLaunchUI", launchUi);
  LoadFlag(vm, "zuvPSPMode", pspMode);
  LoadFlag(vm, "zuvSwitchWirelessMode", switchWirelessMode);
  LoadFlag(vm, "zuvDHCPAssignPS2", dhcpAssignPs2);
  LoadFlag(vm, "zuvDHCPAssignPS3", dhcpAssignPs3);
  LoadFlag(vm, "zuvDHCPAssignPS4", dhcpAssignPs4);
  LoadFlag(vm, "zuvDHCPAssignGamecube", dhcpAssignGamecube);
  LoadFlag(vm, "zuvDHCPAssignXBoxOne", dhcpAssignXboxOne);
  LoadFlag(vm, "zuvDHCPAssignSwitch", dhcpAssignSwitch);
  LoadFlag(vm, "zuvDHCPAssignXBoxHomeBrew", dhcpAssignXboxHomebrew);
  LoadFlag(vm, "zuvDHCPAssignXBox360HomeBrew", dhcpAssignXbox360Homebrew);
  LoadFlag(vm, "zuvEnableXBoxHomeBrew", enableXboxHomebrew);
  LoadFlag(vm, "zuvEnableXBox360HomeBrew", enableXbox360Homebrew);
  LoadFlag(vm, "zuvAutoOpenChat", autoOpenChat);
  LoadFlag(vm, "zuvPAT", pat);
  LoadFlag(vm, "zuvUIClose", uiClose);
  LoadFlag(vm, "zuvAcceptRemote", acceptRemote);
  LoadNumber(vm, "zuvCodepage", codepage);
  LoadNumber(vm, "zuvPort", p2pPort);
  LoadNumber(vm, "zuvWebUIPort", webUiPort);
  LoadNumber(vm, "zuvTimeout", timeoutMinutes);
  LoadNumber(vm, "zuvProxyPort", proxyPort);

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
  auto textValue = [](const std::wstring& v) { return v.empty() ? std::wstring(L"!") : v; };
  auto flag = [](uint8_t v) { return std::to_wstring(unsigned(v)); };
  auto entry = [&](const wchar_t* comment, const wchar_t* key, const std::wstring& value) {
    line(comment);
    line(std::wstring(key) + L"=" + value);
    line(L"");
  };

  line(L"# Mirel Zuv Engine Configuration");
  line(L"#  Version " + (g_app ? g_app->version : std::wstring()));
  line(L"");
  line(L"[ZuvUserConfig]");
  line(L"");
  entry(L"# Username for automatic login", L"zuvUsername", textValue(username));
  entry(L"# Password for automatic login", L"zuvPassword", textValue(password));
  entry(L"# Use automatic login", L"zuvAutoLogin", flag(autoLogin));
  entry(L"# Use Web User Interface instead of GUI program", L"zuvWebUI", flag(webUi));
  entry(L"# Automatically launch Zuv user interface", L"zuvLaunchUI", flag(launchUi));
  entry(L"# User interface program name", L"zuvUI", textValue(uiProgram));
  entry(L"# Web UI Password", L"zuvHTTPPassword", textValue(httpPassword));
  entry(L"# Automatically open chat", L"zuvAutoOpenChat", flag(autoOpenChat));
  entry(L"# Automatically assign IP addresses to PS2 Consoles", L"zuvDHCPAssignPS2", flag(dhcpAssignPs2));
  entry(L"# Automatically assign IP addresses to PS3 Consoles", L"zuvDHCPAssignPS3", flag(dhcpAssignPs3));
  entry(L"# Automatically assign IP addresses to PS4 Consoles", L"zuvDHCPAssignPS4", flag(dhcpAssignPs4));
  entry(L"# Automatically assign IP addresses to Gamecube Consoles", L"zuvDHCPAssignGamecube",
        flag(dhcpAssignGamecube));
  entry(L"# Automatically assign IP addresses to XBox One Consoles", L"zuvDHCPAssignXBoxOne", flag(dhcpAssignXboxOne));
  entry(L"# Automatically assign IP addresses to Switch Consoles", L"zuvDHCPAssignSwitch", flag(dhcpAssignSwitch));
  entry(L"# Automatically assign IP addresses to XBox Consoles for homebrew", L"zuvDHCPAssignXBoxHomeBrew",
        flag(dhcpAssignXboxHomebrew));
  entry(L"# Automatically assign IP addresses to XBox 360 Consoles for homebrew", L"zuvDHCPAssignXBox360HomeBrew",
        flag(dhcpAssignXbox360Homebrew));
  entry(L"# Enable XBox homebrew", L"zuvEnableXBoxHomeBrew", flag(enableXboxHomebrew));
  entry(L"# Enable XBox 360 homebrew", L"zuvEnableXBox360HomeBrew", flag(enableXbox360Homebrew));
  entry(L"# Enable PSP Mode (Automatic SSID detection)", L"zuvPSPMode", flag(pspMode));
  entry(L"# Enable Switch Wireless Mode", L"zuvSwitchWirelessMode", flag(switchWirelessMode));
  entry(L"# MBCS code page for asian character sets", L"zuvCodepage", std::to_wstring(codepage));
  entry(L"# Language", L"zuvLanguage", language.empty() ? std::wstring(L"English") : language);
  entry(L"# Enable port address translation", L"zuvPAT", flag(pat));
  entry(L"# Set UDP port for peer-to-peer connections (0=random)", L"zuvPort", std::to_wstring(p2pPort));
  line(L"");
  line(L"# Set TCP port for Web UI connections (connect with http://127.0.0.1:[portnumber]/)");
  entry(
      L"#  Default is 34522 - this does not need to be changed in most cases.  You DO NOT need to forward this "
      L"port in your router.",
      L"zuvWebUIPort", std::to_wstring(webUiPort));
  entry(L"# Proxy server IP address", L"zuvProxyServer", textValue(proxyServer));
  entry(L"# Proxy server port", L"zuvProxyPort", std::to_wstring(proxyPort));
  entry(L"# Network adapter (!=autodetect)", L"zuvAdapter", textValue(adapter));
  entry(L"# Automatically shut down engine after x minutes (0=never)", L"zuvTimeout", std::to_wstring(timeoutMinutes));
  entry(L"# Automatically shut down engine when UI closes", L"zuvUIClose", flag(uiClose));
  entry(L"# Accept connections from user interfaces on other computers", L"zuvAcceptRemote", flag(acceptRemote));
  line(L"");
  // One byte per character keeps every text across a save and a load.
  return ToNarrow(text);
}

bool UserConfig::Save() { return WriteFileAtomically(ToNarrow(configFile), FileText()); }
