// The web UI's settings page: the script that shows the settings and the form
// that saves them. A saved form ends the process, so the next start runs with
// the new settings.
#include "app/UserConfig.h"

#include "app/AppParts.h"
#include "app/CZuvApp.h"
#include "app/LocalisedTexts.h"
#include "base/Console.h"
#include "base/JsEscape.h"
#include "base/TextHelpers.h"

#include <type_traits>
#include <utility>
#include <vector>

const wchar_t* const UserConfig::kPasswordPlaceholder = L"#unchanged#";

void (*UserConfig::endProcess)(int status) = &EndProcess;

namespace {

using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

// "var <name> = {", one "'key': 'text'" line per pair (a comma after all
// but the last), "};" and an empty line.
void WriteObject(std::wstring& script, const wchar_t* name, const Pairs& pairs) {
  script += L"var ";
  script += name;
  script += L" = {\n";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    script += L"'" + JsEscape(pairs[i].first) + L"': '" + JsEscape(pairs[i].second) + L"'";
    if (i + 1 < pairs.size()) script += L",";
    script += L"\n";
  }
  script += L"};\n\n";
}

// A text the configuration file can hold on its line and give back as it
// is: the file holds one byte per character, so a character above U+00FF
// would come back as another one; no line break may split the line, no NUL
// cut it and no '#' turn its rest into a comment.
bool FileSafe(const std::wstring& text) {
  for (wchar_t c : text) {
    if (static_cast<uint32_t>(c) > 0xFF) return false;
  }
  for (char c : ToNarrow(text)) {
    if (c == '\r' || c == '\n' || c == '\0' || c == '#') return false;
  }
  return true;
}

bool IsSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

// A password the file gives back as it is: the file reader trims white space
// at both ends and reads "!" as no password at all (which would turn the web
// UI's password off without a word).
bool PasswordKept(const std::wstring& text) {
  if (text == L"!") return false;
  return text.empty() || (!IsSpace(text.front()) && !IsSpace(text.back()));
}

}  // namespace

std::wstring UserConfig::BuildSettingsScript() const {
  std::wstring script = L"var engine_platform = 'linux';\nvar engine_keychain = false;\nvar engine_settings = {\n";
  auto text = [&script](const wchar_t* key, const std::wstring& value) {
    script += L"'" + std::wstring(key) + L"': '" + JsEscape(value) + L"',\n";
  };
  auto number = [&script](const wchar_t* key, const std::wstring& value, bool last = false) {
    script += L"'" + std::wstring(key) + L"': " + value + (last ? L"\n" : L",\n");
  };
  auto flag = [](uint8_t value) { return std::to_wstring(unsigned(value)); };
  // Any caller may read this script: a password that is set is shown as the
  // placeholder only.
  auto secret = [](const std::wstring& value) {
    return value.empty() ? std::wstring() : std::wstring(kPasswordPlaceholder);
  };

  text(L"zuvUsername", username);
  text(L"zuvPassword", secret(password));
  number(L"zuvAutoLogin", flag(autoLogin));
  number(L"zuvLaunchUI", flag(launchUi));
  text(L"zuvHTTPPassword", secret(httpPassword));
  number(L"zuvAutoOpenChat", flag(autoOpenChat));
  number(L"zuvDHCPAssignPS2", flag(dhcpAssignPs2));
  number(L"zuvDHCPAssignPS3", flag(dhcpAssignPs3));
  number(L"zuvDHCPAssignPS4", flag(dhcpAssignPs4));
  number(L"zuvDHCPAssignGamecube", flag(dhcpAssignGamecube));
  number(L"zuvDHCPAssignXBoxOne", flag(dhcpAssignXboxOne));
  number(L"zuvDHCPAssignXBoxHomeBrew", flag(dhcpAssignXboxHomebrew));
  number(L"zuvDHCPAssignXBox360HomeBrew", flag(dhcpAssignXbox360Homebrew));
  number(L"zuvDHCPAssignSwitch", flag(dhcpAssignSwitch));
  number(L"zuvEnableXBoxHomeBrew", flag(enableXboxHomebrew));
  number(L"zuvEnableXBox360HomeBrew", flag(enableXbox360Homebrew));
  number(L"zuvPSPMode", flag(pspMode));
  number(L"zuvSwitchWirelessMode", flag(switchWirelessMode));
  text(L"zuvProxyServer", proxyServer);
  number(L"zuvProxyPort", std::to_wstring(proxyPort));
  number(L"zuvCodepage", std::to_wstring(codepage));
  text(L"zuvLanguage", language.empty() ? std::wstring(L"en") : language);
  number(L"zuvPAT", flag(pat));
  number(L"zuvPort", std::to_wstring(p2pPort));
  number(L"zuvWebUIPort", std::to_wstring(webUiPort));
  text(L"zuvAdapter", adapter);
  number(L"zuvTimeout", std::to_wstring(timeoutMinutes));
  number(L"zuvUIClose", flag(uiClose));
  number(L"zuvAcceptRemote", flag(acceptRemote), true);
  script += L"};\n\n";

  Pairs devices;
  if (g_appParts.listCaptureDevices) g_appParts.listCaptureDevices(devices);
  WriteObject(script, L"adapter_list", devices);
  WriteObject(script, L"language_list", Pairs(g_languages.begin(), g_languages.end()));
  return script;
}

bool UserConfig::ApplyWebSettings(const std::map<std::wstring, std::wstring>& form, std::wstring* refusedKey) {
  auto find = [&form](const wchar_t* key) -> const std::wstring* {
    auto it = form.find(key);
    return it == form.end() ? nullptr : &it->second;
  };
  auto isPlaceholder = [](const std::wstring* value) { return value && *value == kPasswordPlaceholder; };

  // The whole form is checked before anything is stored: a refused form
  // changes nothing.
  auto refuse = [refusedKey](const wchar_t* key) {
    if (refusedKey) *refusedKey = key;
    return false;
  };
  for (const wchar_t* key : {L"zuvUsername", L"zuvPassword", L"zuvHTTPPassword", L"zuvAdapter", L"zuvProxyServer"}) {
    const std::wstring* value = find(key);
    if (value && !isPlaceholder(value) && !FileSafe(*value)) return refuse(key);
  }
  for (const wchar_t* key : {L"zuvPassword", L"zuvHTTPPassword"}) {
    const std::wstring* value = find(key);
    if (value && !isPlaceholder(value) && !PasswordKept(*value)) return refuse(key);
  }
  if (const std::wstring* value = find(L"zuvLanguage")) {
    if (!FileSafe(TrimmedAsciiLower(*value))) return refuse(L"zuvLanguage");
  }
  for (const wchar_t* key : {L"zuvPort", L"zuvWebUIPort", L"zuvProxyPort"}) {
    const std::wstring* value = find(key);
    if (!value) continue;
    int port = ToInt(*value, 0);
    if (port < 0 || port > 65535) return refuse(key);
  }

  auto text = [&](const wchar_t* key, std::wstring& field) {
    if (const std::wstring* value = find(key)) field = *value;
  };
  auto secret = [&](const wchar_t* key, std::wstring& field) {
    const std::wstring* value = find(key);
    if (value && !isPlaceholder(value)) field = *value;
  };
  // 1 when the value starts with the digit 1, else 0.
  auto flag = [&](const wchar_t* key, uint8_t& field) {
    if (const std::wstring* value = find(key)) field = (!value->empty() && (*value)[0] == L'1') ? 1 : 0;
  };
  // ToInt with default 0, stored as its 32-bit pattern.
  auto number = [&](const wchar_t* key, auto& field) {
    using Field = std::remove_reference_t<decltype(field)>;
    if (const std::wstring* value = find(key)) field = Field(ToInt(*value, 0));
  };

  text(L"zuvUsername", username);
  secret(L"zuvPassword", password);
  flag(L"zuvAutoLogin", autoLogin);
  flag(L"zuvLaunchUI", launchUi);
  secret(L"zuvHTTPPassword", httpPassword);
  flag(L"zuvAutoOpenChat", autoOpenChat);
  flag(L"zuvDHCPAssignPS2", dhcpAssignPs2);
  flag(L"zuvDHCPAssignPS3", dhcpAssignPs3);
  flag(L"zuvDHCPAssignPS4", dhcpAssignPs4);
  flag(L"zuvDHCPAssignGamecube", dhcpAssignGamecube);
  flag(L"zuvDHCPAssignXBoxOne", dhcpAssignXboxOne);
  flag(L"zuvDHCPAssignSwitch", dhcpAssignSwitch);
  flag(L"zuvDHCPAssignXBoxHomeBrew", dhcpAssignXboxHomebrew);
  flag(L"zuvDHCPAssignXBox360HomeBrew", dhcpAssignXbox360Homebrew);
  flag(L"zuvEnableXBoxHomeBrew", enableXboxHomebrew);
  flag(L"zuvEnableXBox360HomeBrew", enableXbox360Homebrew);
  flag(L"zuvPSPMode", pspMode);
  flag(L"zuvSwitchWirelessMode", switchWirelessMode);
  number(L"zuvCodepage", codepage);
  if (const std::wstring* value = find(L"zuvLanguage")) language = TrimmedAsciiLower(*value);
  flag(L"zuvPAT", pat);
  number(L"zuvPort", p2pPort);
  number(L"zuvWebUIPort", webUiPort);
  number(L"zuvTimeout", timeoutMinutes);
  flag(L"zuvUIClose", uiClose);
  text(L"zuvAdapter", adapter);
  flag(L"zuvAcceptRemote", acceptRemote);
  text(L"zuvProxyServer", proxyServer);
  number(L"zuvProxyPort", proxyPort);

  // The changes take effect at the next start, whatever they are.
  if (!Save()) {
    ConsoleLine("Error: config not saved, cannot write " + ToNarrow(configFile));
    endProcess(255);
    return true;
  }
  ConsoleLine("Config saved, please start the engine again");
  endProcess(0);
  return true;
}
