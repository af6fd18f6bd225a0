// The application object: start-up on the main thread, the one I/O thread that
// runs every asynchronous handler, and every way the process ends.
#pragma once

#include "app/Version.h"
#include "base/AliveGuard.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class AppParts;
class ConsoleType;
class SylvaneServer;
class UserConfig;
class WebUiArchive;
class httpclient;

class CZuvApp {
 public:
  // `parts` starts the engine and the UI server; without them (a test of
  // start-up alone) there are none.
  CZuvApp();
  explicit CZuvApp(std::unique_ptr<AppParts> parts);
  virtual ~CZuvApp();
  virtual int Init(int argc, char** argv);
  virtual int Shutdown();

  void SetVersion();

  // Start-up downloads: localised texts, then the server configuration.
  void RequestLocale(const std::wstring& language);
  void OnLocaleDownloaded();
  void LoadStrings(const std::wstring& body);
  void OnStartupTimeout(const boost::system::error_code& error);
  void RequestServerConfig();
  void OnServerConfigDownloaded();
  void OnServerConfig();
  // Reads a server configuration document into the server and console
  // records and the prefix table, and prints the version notices. Returns the
  // number of prefixes counted, or -1 when the body holds no `config`.
  int ReadServerConfig(const std::wstring& body);
  // Configuration mode's archive step; `downloaded` tells whether a download
  // ran (false: none was needed) and `valid` whether a valid archive is on
  // disk after it.
  void OnWebUiDownloaded(bool downloaded, bool valid);
  void PrintConnectLine(const std::wstring& url);
  void PrintConnectUrl();

  // One line on standard output, then exit status 255. Never returns.
  [[noreturn]] void Fatal(const std::wstring& message);
  // Exit status 0. Never returns.
  [[noreturn]] void Exit();
  [[noreturn]] void Quit();

  std::vector<ConsoleType*> consoleTypes;
  std::wstring version;
  uint8_t configValid;
  std::vector<SylvaneServer*> sylvaneServers;
  std::map<uint32_t, ConsoleType*> macPrefixes;
  // The English localisation document was asked for after a 404.
  bool localeFallbackUsed = false;
  // Null for an application without the layers above it.
  const std::unique_ptr<AppParts> parts;
  // The start-up watchdog, from the localised texts to the server
  // configuration (g_startupTimer names it while the application has it),
  // and the upkeep of the web UI archive: its download, its waiters and the
  // pause after failed downloads (app/WebUiArchive.h). Deleted at the
  // orderly stop, once no handler runs any more.
  std::unique_ptr<boost::asio::steady_timer> startupTimer;
  std::unique_ptr<WebUiArchive> webUiArchive;

  // The engine version as a number, one byte per part: major, minor, patch
  // and 0 (7.4.33 is 0x07042100).
  static constexpr uint32_t kVersionNumber = kZuvVersionMajor << 24 | kZuvVersionMinor << 16 | kZuvVersionPatch << 8;

 private:
  // The completions the application leaves waiting (the archive's) reach it
  // only while it lives.
  AliveGuard<CZuvApp> alive;
};

extern CZuvApp* g_app;
extern boost::asio::io_context& g_ioService;
extern boost::thread_group g_threads;

// The start-up requests in flight, and the start-up watchdog (the
// application's startupTimer while it has one; not owning).
extern std::shared_ptr<httpclient> g_localeClient;
extern std::shared_ptr<httpclient> g_serverConfigClient;
extern boost::asio::steady_timer* g_startupTimer;

// The language part of the localisation request: lower-cased; anything but
// 1 to 32 of [a-z0-9_-] gives "en", so the text cannot change the request.
std::wstring LocaleRequestName(const std::wstring& language);

// "a.b.c" or "a.b.c.d" as a·2^24 + b·2^16 + c·2^8 + d; false (value left as
// it was) for fewer than three parts.
bool ParseEngineVersion(const std::wstring& text, uint32_t& value);
// "X.Y" as X·2^16 + Y; 0 without a dot.
uint32_t ParseWebUiVersion(const std::wstring& text);

// Creates and starts the engine and, in the configuration's mode, the UI
// command server. The engine and UI server objects plug in here.
void CreateEngine();
void CreateUiHandler();

// Applies the command line (arguments after the program name) to `config`.
void ApplyCommandLine(UserConfig& config, int argc, const char* const* argv);

// Body of the I/O thread: runs g_ioService, marked as the I/O thread
// (base/ThreadCheck.h) while it does.
std::size_t RunIoService();

// Ends the process at once with `status`: the engine first writes what it
// holds back for its files, the console lines buffered are written (waiting
// at most 1 s for the reader), and no static destructor runs, so no thread
// can meet a destroyed object. Called on the I/O thread (or before it
// runs).
[[noreturn]] void EndProcess(int status);
