// The one settings record of the process (g_config): command-line flags, the
// user's settings from "zuvUserConfig.txt", and a few values set at run time.
#pragma once

#include <cstdint>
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

