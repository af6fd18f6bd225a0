/*
 * Passes the engine's requests for the web UI archive, the connect URL and fatal errors on to the
 * application object, when one exists. Application returns a single static host.
 */
#include "engine/EngineHost.h"

#include "app/CZuvApp.h"
#include "app/WebUiArchive.h"
#include "base/Console.h"

EngineHost::~EngineHost() = default;

void EngineHost::RequestWebUiArchive(std::function<void(bool valid)> done) {
  if (g_app && g_app->webUiArchive) g_app->webUiArchive->Request(std::move(done));
}

bool EngineHost::WebUiArchiveValid() { return ::WebUiArchiveValid(); }

void EngineHost::PrintConnectUrl() {
  if (g_app) g_app->PrintConnectUrl();
}

void EngineHost::Fatal(const std::wstring& message) {
  // Even with no application, the message is still printed and the process ends with status 255.
  if (g_app) g_app->Fatal(message);
  ConsoleLine(message);
  EndProcess(255);
}

EngineHost* EngineHost::Application() {
  static EngineHost host;
  return &host;
}
