// The server configuration: Sylvane servers, console models and their MAC
// prefixes, version notices, and the web UI archive check; then the engine
// and the UI server are created.
#include "app/CZuvApp.h"
#include "app/ConsoleType.h"
#include "app/LocalisedTexts.h"
#include "app/SylvaneServer.h"
#include "app/UserConfig.h"
#include "app/WebUiArchive.h"
#include "app/httpclient.h"
#include "base/Console.h"
#include "base/TextHelpers.h"
#include "base/XmlNode.h"

#include <boost/algorithm/string/split.hpp>

namespace {

// Starts empty, so a missing attribute and an empty one look the same to the callers' empty()
// tests.
std::wstring AttributeOrEmpty(const XmlNode& node, const wchar_t* name) {
  std::wstring value;
  node.Attribute(name, value);
  return value;
}

}  // namespace

bool ParseEngineVersion(const std::wstring& text, uint32_t& value) {
  std::vector<std::wstring> parts;
  // Runs of dots count as one.
  boost::algorithm::split(
      parts, text, [](wchar_t c) { return c == L'.'; }, boost::algorithm::token_compress_on);
  if (parts.size() < 3) return false;
  // A missing fourth part counts as 0, so "7.4.33" gives 7·2^24 + 4·2^16 + 33·2^8 = 0x07042100.
  auto part = [&parts](size_t i) { return i < parts.size() ? static_cast<uint32_t>(ToInt(parts[i], 0)) : 0u; };
  value = part(0) * 0x1000000u + part(1) * 0x10000u + part(2) * 0x100u + part(3);
  return true;
}

uint32_t ParseWebUiVersion(const std::wstring& text) {
  size_t dot = text.find(L'.');
  if (dot == std::wstring::npos) return 0;
  // Only the first dot splits the text, and each side is a number of its own: "2.10" gives 2·65536
  // + 10 = 131082, which ranks above "2.9" (131081).
  return static_cast<uint32_t>(ToInt(text.substr(0, dot), 0)) * 0x10000u +
         static_cast<uint32_t>(ToInt(text.substr(dot + 1), 0));
}

void CZuvApp::OnServerConfigDownloaded() { OnServerConfig(); }

int CZuvApp::ReadServerConfig(const std::wstring& body) {
  // One character per byte, no UTF-8 decoding: attribute texts hold the
  // document's bytes.
  XmlNode config = XmlNode::ParseTop(body, L"config");
  if (config.IsEmpty()) return -1;

  // A zuv entry that gives no parsable current or min keeps this initial value.
  uint32_t current = 0xFFFFFFFF, minimum = 0xFFFFFFFF;
  for (const XmlNode& v : config.Children(L"version")) {
    std::wstring module, text;
    if (!v.Attribute(L"module", module)) continue;
    if (module == L"zuv") {
      if (v.Attribute(L"current", text)) ParseEngineVersion(text, current);
      if (v.Attribute(L"min", text)) ParseEngineVersion(text, minimum);
      // The minimum decides which text is shown: above this build it picks ID_STATUS_VERSION;
      // otherwise only a newer current version picks ID_STATUS_VERSION2.
      if (minimum > kVersionNumber || current > kVersionNumber) {
        const char* which = minimum > kVersionNumber ? "ID_STATUS_VERSION" : "ID_STATUS_VERSION2";
        ConsoleLine(g_strings["ID_STATUS_UPGRADE"] + L": " + g_strings[which]);
      }
    } else if (module == L"webui") {
      if (v.Attribute(L"current", text)) {
        if (InstalledWebUiVersion() < ParseWebUiVersion(text)) g_config->webUiUpdateNeeded = 1;
      }
      // A later webui entry with a server attribute overrides an earlier one.
      if (v.Attribute(L"server", text)) g_config->serverHost = text;
    }
  }

  for (const XmlNode& s : config.Children(L"syl")) {
    std::wstring ip = AttributeOrEmpty(s, L"ip"), id = AttributeOrEmpty(s, L"id"), name = AttributeOrEmpty(s, L"name");
    std::wstring loadText;
    // A missing load reads as 0.
    int32_t load = s.Attribute(L"load", loadText) ? ToInt(loadText, 0) : 0;
    // A server that lacks any of the three texts is dropped without a console line.
    if (ip.empty() || id.empty() || name.empty()) continue;
    // A server whose address is no numeric address cannot be reached: skip it.
    if (!SylvaneServer::IsNumericAddress(ip)) continue;
    // The application owns these raw pointers and deletes them in its destructor.
    sylvaneServers.push_back(new SylvaneServer(id, name, ip, load));
  }

  // The two group-address entries go in before any console. Because emplace never overwrites, they
  // keep their prefixes even if a console lists the same one. They are also left out of the count.
  ConsoleType* broadcast = new ConsoleType(L"Broadcast", L"Broadcast");
  consoleTypes.push_back(broadcast);
  macPrefixes.emplace(0xFFFFFF, broadcast);
  ConsoleType* multicast = new ConsoleType(L"Multicast", L"Multicast");
  consoleTypes.push_back(multicast);
  macPrefixes.emplace(0x01005E, multicast);

  // Counts every mac text that is read, including duplicates that emplace drops. A result of 0
  // makes OnServerConfig stop with ID_ERROR_2.
  int counted = 0;
  for (const XmlNode& c : config.Children(L"console")) {
    std::wstring id = AttributeOrEmpty(c, L"id"), manufacturer = AttributeOrEmpty(c, L"manufacturer");
    if (id.empty() || manufacturer.empty()) continue;
    ConsoleType* type = new ConsoleType(manufacturer, id);
    consoleTypes.push_back(type);
    for (const XmlNode& mac : c.Children(L"mac")) {
      std::wstring text;
      // A mac element without text is skipped and not counted.
      if (!mac.Text(text)) continue;
      macPrefixes.emplace(ParseHex(text), type);  // the first insertion of a prefix wins
      ++counted;
    }
  }
  return counted;
}

void CZuvApp::OnServerConfig() {
  // Once cancelled, the watchdog's handler sees operation_aborted and returns, so it no longer
  // ends the process.
  if (startupTimer) startupTimer->cancel();

  std::wstring body;
  if (g_serverConfigClient) body = g_serverConfigClient->body();
  // The client is released before parsing. Without a client the body is empty, and
  // ReadServerConfig answers that with -1.
  g_serverConfigClient.reset();

  int counted = ReadServerConfig(body);
  // Fatal never returns. A result of -1 (no config element) leaves configValid at its starting 0,
  // so the next check stops with ID_ERROR_3.
  if (counted == 0) Fatal(g_strings["ID_ERROR_2"]);
  if (counted > 0) configValid = 1;
  if (!configValid) Fatal(g_strings["ID_ERROR_3"]);

  // The engine is created in both modes; only the UI follow-up differs.
  CreateEngine();

  if (!g_config->configMode) {
    CreateUiHandler();
    if (g_config->launchUi) {
      // While a web UI download is pending, the connect line is only marked as pending instead of
      // printed.
      if (g_config->webUiUpdateNeeded)
        g_config->connectLinePending = 1;
      else
        PrintConnectUrl();
    }
    ConsoleLine(g_strings["ID_ZUVENGINE"] + L": " + g_strings["ID_STATUS_STARTED"]);
  } else {
    CreateUiHandler();
    if (!g_config->webUiUpdateNeeded) {
      // No download is needed, so this goes straight to printing the configuration page's address.
      OnWebUiDownloaded(false, false);
    } else {
      // alive.Wrap drops the completion once the application is destroyed, so a late download
      // calls into no deleted object.
      webUiArchive->Request(alive.Wrap([](CZuvApp& app, bool valid) { app.OnWebUiDownloaded(true, valid); }));
    }
  }
}

void CZuvApp::OnWebUiDownloaded(bool downloaded, bool valid) {
  if (downloaded) {
    // The file on disk counts: a valid archive after the download (a new
    // one, or the old one a failed download left) is the good end. Without
    // one the download is tried again, after a pause.
    if (valid) {
      g_config->webUiUpdateNeeded = 0;
    } else {
      // Fatal never returns, so a new request is made only while the attempt count is below the
      // limit.
      if (g_config->webUiDownloadAttempts >= kWebUiDownloadAttemptLimit)
        Fatal(L"Unable to download web user interface");
      // The pause after failed downloads belongs to WebUiArchive; this only asks again.
      webUiArchive->Request(alive.Wrap([](CZuvApp& app, bool ok) { app.OnWebUiDownloaded(true, ok); }));
      return;
    }
  }
  PrintConnectLine(FormatText(std::wstring(L"http://127.0.0.1:%1%/config.htm"), g_config->webUiPort));
}

void CZuvApp::PrintConnectLine(const std::wstring& url) { ConsoleLine(L"Connect to: " + url); }

void CZuvApp::PrintConnectUrl() {
  // Prints nothing while the web UI is off. It gives the root page, where configuration mode gives
  // config.htm.
  if (g_config->webUi) PrintConnectLine(FormatText(std::wstring(L"http://127.0.0.1:%1%/"), g_config->webUiPort));
}
