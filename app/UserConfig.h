// The one settings record of the process (g_config): command-line flags, the
// user's settings from "zuvUserConfig.txt", and a few values set at run time.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

class UserConfig {
 public:
  UserConfig();
  ~UserConfig();

  // Fixes configDir and configFile, prints the "Config directory: " line and
  // creates the directory.
  void InitPaths();
  // Reads configFile (missing reads as empty) line by line, stores the
  // settings and rewrites the file. A byte-order mark is skipped, LF, CR LF
  // and a lone CR each end a line, keys before any section line are the
  // engine's, and '#' starts a comment only at a line's first non-blank
  // character. A line that is not used (malformed, a value that does not
  // convert or lies outside its key's range, an unknown or repeated key, a
  // key of another section) is skipped and named by its number and reason
  // on standard output, the file is copied to ".bak" before the rewrite, and
  // every other line keeps its value; a key that no line gives takes its
  // value for a missing key.
  void Load();
  // Writes the whole file from the fields. Returns false when it could not be
  // written (nothing is changed on disk then).
  bool Save();

  // The web UI's settings page (app/UserConfigWeb.cpp). The script that shows
  // the settings; a password that is set shows as kPasswordPlaceholder.
  std::wstring BuildSettingsScript() const;
  // Stores a saved settings form, rewrites the file and ends the process
  // through `endProcess` (EndProcess; tests give their own): status 0, or
  // 255 after a line on standard output when the file could not be written
  // (the old file stays). A form that the file could not hold (a text with
  // CR, LF, NUL or '#' once narrowed, a port outside 0 to 65535) or would
  // give back as another text ("!", white space at either end, a character
  // above U+00FF) is refused whole: false, its key in `refusedKey`, nothing
  // stored or written, and the process goes on. True only when endProcess
  // returned (tests).
  bool ApplyWebSettings(const std::map<std::wstring, std::wstring>& form, void (*endProcess)(int status),
                        std::wstring* refusedKey = nullptr);
  // What the settings script shows for a password that is set; a form that
  // sends it back keeps the stored password. It holds '#', which the form
  // refuses in a password typed into the page.
  static const wchar_t* const kPasswordPlaceholder;

  // The settings of the file (their rows: app/UserConfigOptions.h) and the
  // values set at run time, with their defaults.
  uint8_t configMode = 0;
  uint8_t helpRequested = 0;
  uint8_t webUiUpdateNeeded = 0;
  uint8_t devMode = 0;
  uint8_t devCrossOrigin = 0;
  // Kept in the file and shown on the settings page; the engine does nothing
  // with it.
  uint8_t pspMode = 0;
  uint8_t switchWirelessMode = 0;
  uint8_t pat = 0;
  uint8_t autoLogin = 0;
  uint8_t launchUi = 1;
  uint8_t uiClose = 0;
  uint8_t acceptRemote = 1;
  uint8_t autoOpenChat = 1;
  uint8_t webUi = 1;
  uint8_t utf8 = 0;
  uint8_t connectLinePending = 0;
  uint8_t skipAutoLogin = 0;
  uint8_t dhcpAssignPs2 = 1;
  uint8_t dhcpAssignPs3 = 1;
  uint8_t dhcpAssignPs4 = 1;
  uint8_t dhcpAssignGamecube = 1;
  uint8_t dhcpAssignXboxOne = 1;
  uint8_t dhcpAssignSwitch = 1;
  uint8_t dhcpAssignXboxHomebrew = 0;
  uint8_t dhcpAssignXbox360Homebrew = 0;
  uint8_t enableXboxHomebrew = 0;
  uint8_t enableXbox360Homebrew = 0;
  int32_t codepage = 932;
  int32_t webUiDownloadAttempts = 0;
  std::wstring username;
  std::wstring password;
  std::wstring uiProgram;
  std::wstring adapter;
  std::wstring language = L"English";
  std::wstring configDir;
  std::wstring configFile;
  std::wstring preferredSylvane;
  std::wstring httpPassword;
  std::wstring proxyServer;
  std::wstring serverHost = kDefaultServerHost;
  std::set<std::string> upnpLocationsSeen;
  uint32_t p2pPort = 0;
  uint32_t boundP2pPort = 0;
  int32_t mesh = 8;
  uint32_t timeoutMinutes = 0;
  uint32_t webUiPort = 34522;
  uint32_t proxyPort = 0;

  // The vendor's web host: localised texts, server configuration and, unless
  // the server configuration names another host, the web UI archive.
  static const wchar_t* const kDefaultServerHost;

  // The file text that Save writes, built from the fields.
  std::string FileText() const;
};

extern UserConfig* g_config;
