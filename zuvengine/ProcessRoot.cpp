/*
 * Creates, starts, stops and deletes the engine and the UI server for the application, keeping
 * g_engine and g_uiHandler set while each lives; the other calls forward to the engine or to the
 * process-wide capture functions.
 */
#include "zuvengine/ProcessRoot.h"

#include "app/UserConfig.h"
#include "engine/AdapterSet.h"
#include "engine/CZuvEngine.h"
#include "engine/PacketPool.h"
#include "ui/_uihandler.h"

ProcessRoot::ProcessRoot() = default;

ProcessRoot::~ProcessRoot() {
  // The application deletes both before the configuration; should it not
  // have, the engine still goes before the UI server it reports through.
  DeleteEngine();
  DeleteUiHandler();
}

void ProcessRoot::CreateEngine() {
  // The engine gets the links owned here; links is declared first, so it is destroyed after the
  // engine.
  engine = std::make_unique<CZuvEngine>(nullptr, nullptr, &links);
  g_engine = engine.get();
  engine->Start();
}

void ProcessRoot::CreateUiHandler() {
  // Reads g_config, so the configuration must be loaded before this call.
  uiHandler = std::make_unique<_uihandler>(_uihandler::kUdpPort, g_config->webUiPort);
  g_uiHandler = uiHandler.get();
}

void ProcessRoot::ShutdownEngine() {
  // Does nothing when no engine exists or it was already deleted.
  if (engine) engine->Shutdown();
}

void ProcessRoot::StopCaptureThreads() { ::StopCaptureThreads(); }

void ProcessRoot::FlushEngineFiles() {
  if (engine) engine->FlushPersistFile();
}

void ProcessRoot::DeleteEngine() {
  // The engine's destructor runs while g_engine still names it.
  engine.reset();
  g_engine = nullptr;
}

void ProcessRoot::DeleteUiHandler() {
  uiHandler.reset();
  g_uiHandler = nullptr;
}

void ProcessRoot::ListCaptureDevices(std::vector<std::pair<std::wstring, std::wstring>>& out) {
  ::ListCaptureDevices(out);
}
