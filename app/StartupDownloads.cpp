// The first two downloads of the start-up chain: the localised texts and the
// server configuration, with the start-up watchdog between them.
#include "app/CZuvApp.h"
#include "app/LocalisedTexts.h"
#include "app/UserConfig.h"
#include "app/httpclient.h"
#include "base/TextHelpers.h"
#include "base/ThreadCheck.h"
#include "base/Utf8Units.h"
#include "base/VendorTick.h"
#include "base/XmlNode.h"

#include <chrono>

std::shared_ptr<httpclient> g_localeClient;
std::shared_ptr<httpclient> g_serverConfigClient;
boost::asio::steady_timer* g_startupTimer = nullptr;

namespace {

const uint16_t kVendorPort = 80;
const std::chrono::seconds kStartupWatchdog(30);

std::shared_ptr<httpclient> VendorGet(const std::wstring& path, void (CZuvApp::*completion)(), CZuvApp* app) {
  return httpclient::create(g_config->serverHost, kVendorPort, path, L"", L"", L"", g_ioService,
                            [app, completion](std::shared_ptr<httpclient>) { (app->*completion)(); });
}

// The HTML form of a text for the web UI: a carriage return becomes "<br/>",
// line feeds go.
std::wstring HtmlLineBreaks(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    if (c == L'\r')
      out += L"<br/>";
    else if (c != L'\n')
      out.push_back(c);
  }
  return out;
}

}  // namespace

std::wstring LocaleRequestName(const std::wstring& language) {
  std::wstring name;
  for (wchar_t c : language) name.push_back(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c);
  if (name.empty() || name.size() > 32) return L"en";
  for (wchar_t c : name) {
    bool ok = (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'_' || c == L'-';
    if (!ok) return L"en";
  }
  return name;
}

void CZuvApp::RequestLocale(const std::wstring& language) {
  std::wstring path = FormatText(std::wstring(L"/connector/locales/%1%.xml?tick=%2%"), language, MakeTick());
  g_localeClient = VendorGet(path, &CZuvApp::OnLocaleDownloaded, this);
}

void CZuvApp::OnLocaleDownloaded() {
  std::shared_ptr<httpclient> client = g_localeClient;
  if (!client) return;
  int status = client->status_code();
  if (status == 404) {
    // One fallback to English; a 404 for it too ends the start below.
    if (!localeFallbackUsed) {
      localeFallbackUsed = true;
      g_localeClient.reset();
      RequestLocale(L"en");
      return;
    }
  }
  if (status != 200) {
    Fatal(FormatText(
        std::wstring(
            L"The Zuv Engine was unable to contact the Mirel server.  Please try again later.  (Error code %1%)"),
        status));
  }
  LoadStrings(client->body());
  g_localeClient.reset();

  startupTimer = std::make_unique<boost::asio::steady_timer>(g_ioService);
  g_startupTimer = startupTimer.get();
  startupTimer->expires_after(kStartupWatchdog);
  startupTimer->async_wait([this](const boost::system::error_code& error) { OnStartupTimeout(error); });
  RequestServerConfig();
}

void CZuvApp::RequestServerConfig() {
  std::wstring path = FormatText(std::wstring(L"/connector/clientgetconfig2.php?tick=%1%"), MakeTick());
  if (g_config->mesh != 8) path += FormatText(std::wstring(L"&mesh=%1%"), g_config->mesh);
  g_serverConfigClient = VendorGet(path, &CZuvApp::OnServerConfigDownloaded, this);
}

void CZuvApp::OnStartupTimeout(const boost::system::error_code& error) {
  ZUV_CHECK_IO_THREAD();
  if (error == boost::asio::error::operation_aborted) return;
  Fatal(g_strings["ID_ERROR_1"]);
}

void CZuvApp::LoadStrings(const std::wstring& body) {
  // The body holds the document's bytes; decode them as UTF-8 into UTF-16
  // units, or take them one character per byte when they are not UTF-8.
  std::wstring text;
  if (!Utf8ToUnits(ToNarrow(body), text)) text = body;

  XmlNode root = XmlNode::ParseTop(text, L"zuvstrings");
  if (root.IsEmpty()) {
    Fatal(L"The Zuv Engine encountered a problem loading data from the Mirel server. Please try again later.");
  }

  g_strings.clear();
  g_guiStrings.clear();
  g_languages.clear();

  std::wstring id, value;
  for (const XmlNode& e : root.Children(L"string")) {
    if (!e.Attribute(L"id", id) || !e.Text(value)) continue;
    std::string key = ToNarrow(id);
    g_strings[key] = value;                            // a later duplicate wins here
    g_guiStrings.emplace(key, HtmlLineBreaks(value));  // the first one wins here
  }
  for (const XmlNode& e : root.Children(L"guistring")) {
    if (!e.Attribute(L"id", id) || !e.Text(value)) continue;
    g_guiStrings[ToNarrow(id)] = value;
  }
  for (const XmlNode& e : root.Children(L"language")) {
    if (!e.Attribute(L"id", id) || !e.Text(value)) continue;
    g_languages.emplace(id, value);
  }
}
