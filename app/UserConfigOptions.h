// The settings of "zuvUserConfig.txt", one row each: how the file names,
// reads and writes a setting, where the web UI's settings page shows it and
// which field of UserConfig holds it. Reading the file (UserConfig::Load),
// writing it (UserConfig::FileText), the settings script and a saved settings
// form (app/UserConfigWeb.cpp) all walk this one table.
//
// A new setting is its field in app/UserConfig.h (with its default) and one
// row below: in the place its line takes in the file, with its place on the
// settings page. A text the page can change is checked before a form is
// stored (kCheckedTexts in app/UserConfigWeb.cpp; the build refuses a text
// row missing there).
#pragma once

#include "app/UserConfig.h"

#include <cstdint>
#include <string>

enum class SettingKind : uint8_t {
  kText,      // "!" in the file for an empty text
  kSecret,    // a text, shown on the settings page as the placeholder only
  kLanguage,  // a text: "!" reads as "en", empty is written "English"
  kFlag,      // 0 or 1
  kInt,
  kUnsigned,
  kPort,  // unsigned; a form may set it to 0 to 65535 only
};

// The kind of a setting and its field in UserConfig (the one pointer of its
// kind; a setting without a field has none).
struct SettingField {
  SettingKind kind;
  std::wstring UserConfig::*text;
  uint8_t UserConfig::*flag;
  int32_t UserConfig::*integer;
  uint32_t UserConfig::*number;
};

constexpr SettingField TextSetting(std::wstring UserConfig::*field, SettingKind kind = SettingKind::kText) {
  return {kind, field, nullptr, nullptr, nullptr};
}
constexpr SettingField FlagSetting(uint8_t UserConfig::*field) {
  return {SettingKind::kFlag, nullptr, field, nullptr, nullptr};
}
constexpr SettingField IntSetting(int32_t UserConfig::*field) {
  return {SettingKind::kInt, nullptr, nullptr, field, nullptr};
}
constexpr SettingField NumberSetting(uint32_t UserConfig::*field, SettingKind kind = SettingKind::kUnsigned) {
  return {kind, nullptr, nullptr, nullptr, field};
}

struct Setting {
  const char* key;
  SettingField field;
  // Read from the file: the value when the key is missing, as file text;
  // null: never read (the file keeps it for other programs).
  const char* missing;
  const char* descriptionId;  // its description among the localised texts
  // The comment line(s) before it in the file; null: not written.
  const wchar_t* comment;
  // Its place on the settings page (the script lists the settings by it,
  // and a saved form sets exactly these); 0: not on the page. Tens, so that
  // a new setting finds room between two others.
  int pagePlace;
};

// In the order of the file's lines.
// clang-format off
inline constexpr Setting kSettings[] = {
    {"zuvUsername", TextSetting(&UserConfig::username), "!", "ID_CONFIG_USERNAME",
     L"# Username for automatic login", 10},
    {"zuvPassword", TextSetting(&UserConfig::password, SettingKind::kSecret), "!", "ID_CONFIG_PASSWORD",
     L"# Password for automatic login", 20},
    {"zuvAutoLogin", FlagSetting(&UserConfig::autoLogin), "0", "ID_CONFIG_AUTOLOGIN",
     L"# Use automatic login", 30},
    {"zuvWebUI", FlagSetting(&UserConfig::webUi), nullptr, nullptr,
     L"# Use Web User Interface instead of GUI program", 0},
    {"zuvLaunchUI", FlagSetting(&UserConfig::launchUi), "1", "ID_CONFIG_LAUNCHUI",
     L"# Automatically launch Zuv user interface", 40},
    {"zuvUI", TextSetting(&UserConfig::uiProgram), nullptr, nullptr,
     L"# User interface program name", 0},
    {"zuvHTTPPassword", TextSetting(&UserConfig::httpPassword, SettingKind::kSecret), "!", "ID_CONFIG_HTTPPASSWORD",
     L"# Web UI Password", 50},
    {"zuvAutoOpenChat", FlagSetting(&UserConfig::autoOpenChat), "1", "ID_CONFIG_AUTOOPENCHAT",
     L"# Automatically open chat", 60},
    {"zuvDHCPAssignPS2", FlagSetting(&UserConfig::dhcpAssignPs2), "1", "ID_CONFIG_DHCPASSIGNPS2",
     L"# Automatically assign IP addresses to PS2 Consoles", 70},
    {"zuvDHCPAssignPS3", FlagSetting(&UserConfig::dhcpAssignPs3), "1", "ID_CONFIG_DHCPASSIGNPS3",
     L"# Automatically assign IP addresses to PS3 Consoles", 80},
    {"zuvDHCPAssignPS4", FlagSetting(&UserConfig::dhcpAssignPs4), "1", "ID_CONFIG_DHCPASSIGNPS4",
     L"# Automatically assign IP addresses to PS4 Consoles", 90},
    {"zuvDHCPAssignGamecube", FlagSetting(&UserConfig::dhcpAssignGamecube), "1", "ID_CONFIG_DHCPASSIGNGAMECUBE",
     L"# Automatically assign IP addresses to Gamecube Consoles", 100},
    {"zuvDHCPAssignXBoxOne", FlagSetting(&UserConfig::dhcpAssignXboxOne), "1", "ID_CONFIG_DHCPASSIGNXBOXONE",
     L"# Automatically assign IP addresses to XBox One Consoles", 110},
    {"zuvDHCPAssignSwitch", FlagSetting(&UserConfig::dhcpAssignSwitch), "1", "ID_CONFIG_DHCPASSIGNSWITCH",
     L"# Automatically assign IP addresses to Switch Consoles", 140},
    {"zuvDHCPAssignXBoxHomeBrew", FlagSetting(&UserConfig::dhcpAssignXboxHomebrew), "0",
     "ID_CONFIG_DHCPASSIGNXBOXHOMEBREW", L"# Automatically assign IP addresses to XBox Consoles for homebrew", 120},
    {"zuvDHCPAssignXBox360HomeBrew", FlagSetting(&UserConfig::dhcpAssignXbox360Homebrew), "0",
     "ID_CONFIG_DHCPASSIGNXBOX360HOMEBREW", L"# Automatically assign IP addresses to XBox 360 Consoles for homebrew",
     130},
    {"zuvEnableXBoxHomeBrew", FlagSetting(&UserConfig::enableXboxHomebrew), "0", "ID_CONFIG_ENABLEXBOXHOMEBREW",
     L"# Enable XBox homebrew", 150},
    {"zuvEnableXBox360HomeBrew", FlagSetting(&UserConfig::enableXbox360Homebrew), "0",
     "ID_CONFIG_ENABLEXBOX360HOMEBREW", L"# Enable XBox 360 homebrew", 160},
    {"zuvPSPMode", FlagSetting(&UserConfig::pspMode), "0", "ID_CONFIG_PSPMODE",
     L"# Enable PSP Mode (Automatic SSID detection)", 170},
    {"zuvSwitchWirelessMode", FlagSetting(&UserConfig::switchWirelessMode), "0", "ID_CONFIG_SWITCHWIRELESSMODE",
     L"# Enable Switch Wireless Mode", 180},
    {"zuvCodepage", IntSetting(&UserConfig::codepage), "-1", "ID_CONFIG_CODEPAGE",
     L"# MBCS code page for asian character sets", 210},
    {"zuvLanguage", TextSetting(&UserConfig::language, SettingKind::kLanguage), "!", "ID_CONFIG_LANGUAGE",
     L"# Language", 220},
    {"zuvPAT", FlagSetting(&UserConfig::pat), "0", "ID_CONFIG_PAT",
     L"# Enable port address translation", 230},
    {"zuvPort", NumberSetting(&UserConfig::p2pPort, SettingKind::kPort), "0", "ID_CONFIG_PORT",
     L"# Set UDP port for peer-to-peer connections (0=random)", 240},
    {"zuvWebUIPort", NumberSetting(&UserConfig::webUiPort, SettingKind::kPort), "34522", "ID_CONFIG_WEBUIPORT",
     L"\n"
     L"# Set TCP port for Web UI connections (connect with http://127.0.0.1:[portnumber]/)\n"
     L"#  Default is 34522 - this does not need to be changed in most cases.  You DO NOT need to forward this "
     L"port in your router.", 250},
    {"zuvProxyServer", TextSetting(&UserConfig::proxyServer), "!", "ID_CONFIG_PROXYSERVER",
     L"# Proxy server IP address", 190},
    {"zuvProxyPort", NumberSetting(&UserConfig::proxyPort, SettingKind::kPort), "0", "ID_CONFIG_PROXYPORT",
     L"# Proxy server port", 200},
    {"zuvAdapter", TextSetting(&UserConfig::adapter), "!", "ID_CONFIG_ADAPTER",
     L"# Network adapter (!=autodetect)", 260},
    {"zuvTimeout", NumberSetting(&UserConfig::timeoutMinutes), "0", "ID_CONFIG_TIMEOUT",
     L"# Automatically shut down engine after x minutes (0=never)", 270},
    {"zuvUIClose", FlagSetting(&UserConfig::uiClose), "0", "ID_CONFIG_UICLOSE",
     L"# Automatically shut down engine when UI closes", 280},
    {"zuvAcceptRemote", FlagSetting(&UserConfig::acceptRemote), "1", "ID_CONFIG_ACCEPTREMOTE",
     L"# Accept connections from user interfaces on other computers", 290},
    // Read and not used: older files name the capture library.
    {"zuvLib", TextSetting(nullptr), "pssdk", "ID_CONFIG_LIBPCAP", nullptr, 0},
};
// clang-format on

namespace user_config_detail {

constexpr bool SameKey(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

// A setting the file or the page names has a field, and the keys and page
// places are each taken once.
constexpr bool SettingsFitTogether() {
  for (const Setting& a : kSettings) {
    const SettingField& f = a.field;
    const int fields = (f.text != nullptr) + (f.flag != nullptr) + (f.integer != nullptr) + (f.number != nullptr);
    if (fields > 1 || ((a.comment != nullptr || a.pagePlace != 0) && fields != 1)) return false;
    if (a.missing == nullptr && a.pagePlace != 0) return false;  // a form could set what a start never reads
    for (const Setting& b : kSettings) {
      if (&a == &b) continue;
      if (SameKey(a.key, b.key)) return false;
      if (a.pagePlace != 0 && a.pagePlace == b.pagePlace) return false;
    }
  }
  return true;
}
static_assert(SettingsFitTogether(), "a setting row contradicts another or lacks its field");

}  // namespace user_config_detail
