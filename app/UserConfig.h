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
  // Reads configFile (missing reads as empty), stores the settings and
  // rewrites the file.
  void Load();
  // Writes the whole file from the fields. Returns false when it could not be
  // written (nothing is changed on disk then).
  bool Save();

  // The web UI's settings page (app/UserConfigWeb.cpp). The script that shows
  // the settings; a password that is set shows as kPasswordPlaceholder.
  std::wstring BuildSettingsScript() const;
  // Stores a saved settings form, rewrites the file and ends the process
  // through endProcess: status 0, or 255 after a line on standard output when
  // the file could not be written (the old file stays). A form that the file
  // could not hold (a text with CR, LF, NUL or '#' once narrowed, a port
  // outside 0 to 65535) is refused whole: false, its key in `refusedKey`,
  // nothing stored or written, and the process goes on. True only when
  // endProcess returned (tests).
  bool ApplyWebSettings(const std::map<std::wstring, std::wstring>& form, std::wstring* refusedKey = nullptr);
  // What the settings script shows for a password that is set; a form that
  // sends it back keeps the stored password. It holds '#', which no stored
  // text can hold.
  static const wchar_t* const kPasswordPlaceholder;
  // How ApplyWebSettings ends the process (EndProcess); tests replace it.
  static void (*endProcess)(int status);

  uint8_t configMode;
  uint8_t helpRequested;
  uint8_t webUiUpdateNeeded;
  uint8_t devMode;
  uint8_t devCrossOrigin;
  uint8_t pspMode;
  uint8_t switchWirelessMode;
  uint8_t pat;
  uint8_t autoLogin;
  uint8_t launchUi;
  uint8_t uiClose;
  uint8_t acceptRemote;
  uint8_t autoOpenChat;
  uint8_t webUi;
  uint8_t utf8;
  uint8_t connectLinePending;
  uint8_t skipAutoLogin;
  uint8_t dhcpAssignPs2;
  uint8_t dhcpAssignPs3;
  uint8_t dhcpAssignPs4;
  uint8_t dhcpAssignGamecube;
  uint8_t dhcpAssignXboxOne;
  uint8_t dhcpAssignSwitch;
  uint8_t dhcpAssignXboxHomebrew;
  uint8_t dhcpAssignXbox360Homebrew;
  uint8_t enableXboxHomebrew;
  uint8_t enableXbox360Homebrew;
  int32_t codepage;
  int32_t webUiDownloadAttempts;
  std::wstring username;
  std::wstring password;
  std::wstring uiProgram;
  std::wstring adapter;
  std::wstring language;
  std::wstring configDir;
  std::wstring configFile;
  std::wstring preferredSylvane;
  std::wstring httpPassword;
  std::wstring proxyServer;
  std::wstring serverHost;
  std::set<std::string> upnpLocationsSeen;
  uint32_t p2pPort;
  uint32_t boundP2pPort;
  int32_t mesh;
  uint32_t timeoutMinutes;
  uint32_t webUiPort;
  uint32_t proxyPort;

  // The vendor's web host: localised texts, server configuration and, unless
  // the server configuration names another host, the web UI archive.
  static const wchar_t* const kDefaultServerHost;

  // The file text that Save writes, built from the fields.
  std::string FileText() const;
};

extern UserConfig* g_config;
