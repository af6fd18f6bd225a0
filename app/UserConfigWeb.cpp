// The web UI's settings page: the script that shows the settings and the form
// that saves them. A saved form ends the process, so the next start runs with
// the new settings.
#include "app/UserConfig.h"

#include "app/AppParts.h"
#include "app/CZuvApp.h"
#include "app/LocalisedTexts.h"
#include "app/UserConfigOptions.h"
#include "base/Console.h"
#include "base/JsEscape.h"
#include "base/TextHelpers.h"

#include <algorithm>
#include <utility>
#include <vector>

const wchar_t* const UserConfig::kPasswordPlaceholder = L"#unchanged#";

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

// A text the configuration file can hold on its line: the file holds one
// byte per character, so a character above U+00FF would come back as
// another one; no line break may split the line and no NUL cut it. No '#'
// either: the password placeholder holds one, so nothing typed into the
// page can be taken for it.
bool FileSafe(const std::wstring& text) {
  for (wchar_t c : text) {
    if (static_cast<uint32_t>(c) > 0xFF) return false;
  }
  for (char c : ToNarrow(text)) {
    if (c == '\r' || c == '\n' || c == '\0' || c == '#') return false;
  }
  return true;
}

// The texts a form may change, checked in this order (the first that the
// file could not hold is the one a refused form names).
constexpr const char* kCheckedTexts[] = {"zuvUsername", "zuvPassword", "zuvHTTPPassword", "zuvAdapter",
                                         "zuvProxyServer"};

constexpr bool TextsChecked() {
  for (const Setting& o : kSettings) {
    const SettingKind kind = o.field.kind;
    if (o.pagePlace == 0 || (kind != SettingKind::kText && kind != SettingKind::kSecret)) continue;
    bool checked = false;
    for (const char* key : kCheckedTexts) checked = checked || user_config_detail::SameKey(key, o.key);
    if (!checked) return false;
  }
  return true;
}
static_assert(TextsChecked(), "a text the settings page can change is missing in kCheckedTexts");

bool IsSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

// A text the file gives back as it is: the file reader trims white space at
// both ends of a value and reads "!" as an empty text (the default language),
// so such a text would come back as another one at the next start (a web
// password "!" as none at all).
bool KeptAsItIs(const std::wstring& text) {
  if (text == L"!") return false;
  return text.empty() || (!IsSpace(text.front()) && !IsSpace(text.back()));
}

}  // namespace

std::wstring UserConfig::BuildSettingsScript() const {
  std::wstring script = L"var engine_platform = 'linux';\nvar engine_keychain = false;\nvar engine_settings = {\n";
  auto text = [&script](const std::wstring& key, const std::wstring& value) {
    script += L"'" + key + L"': '" + JsEscape(value) + L"',\n";
  };
  auto number = [&script](const std::wstring& key, const std::wstring& value, bool last) {
    script += L"'" + key + L"': " + value + (last ? L"\n" : L",\n");
  };
  auto flag = [](uint8_t value) { return std::to_wstring(unsigned(value)); };
  // Any caller may read this script: a password that is set is shown as the
  // placeholder only.
  auto secret = [](const std::wstring& value) {
    return value.empty() ? std::wstring() : std::wstring(kPasswordPlaceholder);
  };

  // The page's settings in their order; the last one without a comma.
  std::vector<const Setting*> page;
  for (const Setting& o : kSettings) {
    if (o.pagePlace != 0) page.push_back(&o);
  }
  std::sort(page.begin(), page.end(), [](const Setting* a, const Setting* b) { return a->pagePlace < b->pagePlace; });
  for (const Setting* o : page) {
    const SettingField& f = o->field;
    const std::wstring key = ToWide(o->key);
    const bool last = o == page.back();
    switch (f.kind) {
      case SettingKind::kText: text(key, this->*f.text); break;
      case SettingKind::kSecret: text(key, secret(this->*f.text)); break;
      case SettingKind::kLanguage: text(key, (this->*f.text).empty() ? std::wstring(L"en") : this->*f.text); break;
      case SettingKind::kFlag: number(key, flag(this->*f.flag), last); break;
      case SettingKind::kInt: number(key, std::to_wstring(this->*f.integer), last); break;
      case SettingKind::kUnsigned:
      case SettingKind::kPort: number(key, std::to_wstring(this->*f.number), last); break;
    }
  }
  script += L"};\n\n";

  Pairs devices;
  if (g_app && g_app->parts) g_app->parts->ListCaptureDevices(devices);
  WriteObject(script, L"adapter_list", devices);
  WriteObject(script, L"language_list", Pairs(g_languages.begin(), g_languages.end()));
  return script;
}

bool UserConfig::ApplyWebSettings(const std::map<std::wstring, std::wstring>& form, void (*endProcess)(int status),
                                  std::wstring* refusedKey) {
  auto find = [&form](const std::wstring& key) -> const std::wstring* {
    auto it = form.find(key);
    return it == form.end() ? nullptr : &it->second;
  };
  auto isPlaceholder = [](const std::wstring* value) { return value && *value == kPasswordPlaceholder; };

  // The whole form is checked before anything is stored: a refused form
  // changes nothing.
  auto refuse = [refusedKey](const std::wstring& key) {
    if (refusedKey) *refusedKey = key;
    return false;
  };
  // The placeholder keeps a stored password; given for any other text it is
  // a text with a '#', refused as such.
  auto isSecret = [](const char* key) {
    for (const Setting& o : kSettings) {
      if (user_config_detail::SameKey(key, o.key)) return o.field.kind == SettingKind::kSecret;
    }
    return false;
  };
  for (const char* key : kCheckedTexts) {
    const std::wstring wideKey = ToWide(key);
    const std::wstring* value = find(wideKey);
    if (!value || (isSecret(key) && isPlaceholder(value))) continue;
    if (!FileSafe(*value) || !KeptAsItIs(*value)) return refuse(wideKey);
  }
  std::vector<std::pair<const Setting*, const std::wstring*>> given;
  for (const Setting& o : kSettings) {
    if (o.pagePlace == 0) continue;
    if (const std::wstring* value = find(ToWide(o.key))) given.emplace_back(&o, value);
  }
  for (const auto& [o, value] : given) {
    if (o->field.kind != SettingKind::kLanguage) continue;
    const std::wstring language = TrimmedAsciiLower(*value);
    if (!FileSafe(language) || !KeptAsItIs(language)) return refuse(ToWide(o->key));
  }
  for (const auto& [o, value] : given) {
    if (o->field.kind != SettingKind::kPort) continue;
    const int port = ToInt(*value, 0);
    if (port < 0 || port > 65535) return refuse(ToWide(o->key));
  }

  for (const auto& [o, value] : given) {
    const SettingField& f = o->field;
    switch (f.kind) {
      case SettingKind::kText: this->*f.text = *value; break;
      case SettingKind::kSecret:
        if (!isPlaceholder(value)) this->*f.text = *value;
        break;
      case SettingKind::kLanguage: this->*f.text = TrimmedAsciiLower(*value); break;
      // 1 when the value starts with the digit 1, else 0.
      case SettingKind::kFlag: this->*f.flag = (!value->empty() && (*value)[0] == L'1') ? 1 : 0; break;
      // ToInt with default 0, stored as its 32-bit pattern.
      case SettingKind::kInt: this->*f.integer = int32_t(ToInt(*value, 0)); break;
      case SettingKind::kUnsigned:
      case SettingKind::kPort: this->*f.number = uint32_t(ToInt(*value, 0)); break;
    }
  }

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
