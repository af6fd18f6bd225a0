#include "app/CZuvApp.h"

#include "app/AppParts.h"
#include "app/ConsoleType.h"
#include "app/SylvaneServer.h"
#include "app/UserConfig.h"
#include "app/WebUiArchive.h"
#include "app/httpclient.h"
#include "base/Console.h"
#include "base/Files.h"
#include "base/TextHelpers.h"
#include "base/ThreadCheck.h"

#include <unistd.h>

CZuvApp* g_app = nullptr;
// Never destroyed. Its destructor waits for Asio's resolver thread, which a
// name lookup that never answers holds for as long as the system's resolver
// tries (10 s and more), and the end of the process waits for no library
// thread: once the orderly stop has written what it writes, the process
// ends. It stays reachable, so the leak check of the sanitizer builds still
// runs at that end and does not count it.
boost::asio::io_context& g_ioService = *new boost::asio::io_context();
boost::thread_group g_threads;

CZuvApp::CZuvApp() : CZuvApp(nullptr) {}

CZuvApp::CZuvApp(std::unique_ptr<AppParts> parts_)
    : configValid(0), parts(std::move(parts_)), webUiArchive(std::make_unique<WebUiArchive>()), alive(this) {
  g_app = this;
  g_config = new UserConfig();
}

CZuvApp::~CZuvApp() {
  alive.Revoke();
  // Orderly stop: no handler may run and no capture thread may post while the
  // objects they use are deleted, so stop the I/O service and wait for every
  // thread first. Capture threads may be blocked in libpcap or waiting for a
  // pool buffer that the stopped I/O thread will never release: break them.
  g_ioService.stop();
  if (parts) parts->StopCaptureThreads();
  g_threads.join_all();

  g_localeClient.reset();
  g_serverConfigClient.reset();
  if (g_startupTimer == startupTimer.get()) g_startupTimer = nullptr;
  startupTimer.reset();
  // A download that ends later, or its pause, reaches no waiter.
  webUiArchive.reset();
  // The engine goes before the configuration it was built from, and the UI
  // server it reports through after it.
  if (parts) {
    parts->DeleteEngine();
    parts->DeleteUiHandler();
  }
  delete g_config;
  g_config = nullptr;
  while (!sylvaneServers.empty()) {
    delete sylvaneServers.back();
    sylvaneServers.pop_back();
  }
  while (!consoleTypes.empty()) {
    delete consoleTypes.back();
    consoleTypes.pop_back();
  }
  macPrefixes.clear();
  if (g_app == this) g_app = nullptr;
}

void CZuvApp::SetVersion() {
  version = FormatText(std::wstring(L"%1%.%2%.%3%"), kZuvVersionMajor, kZuvVersionMinor, kZuvVersionPatch);
}

int CZuvApp::Init(int argc, char** argv) {
  SetVersion();
  g_config->InitPaths();
  ApplyCommandLine(*g_config, argc, argv);
  // A download or a rewrite that the end of the process cut short left its
  // temporary file behind; clear ours away before anything writes again.
  for (const std::wstring& path : {g_config->configFile, g_config->configFile + L".bak",
                                   g_config->configDir + L"webui.zip", g_config->configDir + L"zuvEnginePersist.txt"}) {
    RemoveLeftoverTemps(ToNarrow(path));
  }
  g_config->Load();
  RequestLocale(LocaleRequestName(g_config->language));
  g_threads.create_thread(&RunIoService);
  return 1;
}

int CZuvApp::Shutdown() {
  if (parts) parts->ShutdownEngine();
  if (startupTimer) {
    startupTimer->cancel();
    if (g_startupTimer == startupTimer.get()) g_startupTimer = nullptr;
    startupTimer.reset();
  }
  return 0;
}

void CreateEngine() {
  if (g_app && g_app->parts) g_app->parts->CreateEngine();
}

void CreateUiHandler() {
  if (g_app && g_app->parts) g_app->parts->CreateUiHandler();
}

void CZuvApp::Fatal(const std::wstring& message) {
  ConsoleLine(message);
  EndProcess(255);
}

void CZuvApp::Exit() { EndProcess(0); }

void CZuvApp::Quit() { Exit(); }

void EndProcess(int status) {
  // No end (the logout, a detach that closes the engine, saved settings, a
  // fatal error) loses what the engine holds back for its files.
  if (g_app && g_app->parts) g_app->parts->FlushEngineFiles();
  ConsoleFinish();
  _exit(status);
}

std::size_t RunIoService() {
  ThreadRoleScope role(ThreadRole::kIo);
  std::size_t handlers = 0;
  for (;;) {
    try {
      handlers += g_ioService.run();
      return handlers;
    } catch (const std::exception& e) {
      // A handler that throws must not take the process down; report it and
      // go on with the next handler.
      ConsoleLine(std::string("Error: ") + e.what());
    } catch (...) {
      ConsoleLine(std::string("Error: unknown exception in a handler"));
    }
  }
}

void ApplyCommandLine(UserConfig& config, int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = ToWide(argv[i]);
    std::wstring option(Trimmed(arg));
    bool hasValue = i + 1 < argc;
    if (option == L"--help") {
      config.helpRequested = 1;
    } else if (option == L"--config") {
      config.configMode = 1;
    } else if (option == L"--configfile") {
      if (hasValue) config.configFile = ToWide(argv[++i]);
    } else if (option == L"--mesh") {
      if (hasValue) config.mesh = ToInt(ToWide(argv[++i]), 0);
    } else if (option == L"--syl") {
      if (hasValue) config.preferredSylvane = ToWide(argv[++i]);
    } else if (option == L"--dev") {
      config.devMode = 1;
    } else if (option == L"--dev-cross-origin") {
      config.devCrossOrigin = 1;
    } else if (option == L"--utf8") {
      config.utf8 = 1;
    } else if (option == L"--log") {
      // accepted; no effect
    }
  }
}
