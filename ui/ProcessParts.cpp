/*
 * Fills g_appParts with the calls that create, shut down, flush and delete the engine and the UI
 * handler, and with the capture-device calls; each lambda works on the globals g_engine and
 * g_uiHandler.
 */
#include "ui/ProcessParts.h"

#include "app/AppParts.h"
#include "app/UserConfig.h"
#include "engine/AdapterSet.h"
#include "engine/CZuvEngine.h"
#include "engine/PacketPool.h"
#include "links/NetworkLinks.h"
#include "ui/_uihandler.h"

void InstallProcessParts() {
  g_appParts.createEngine = [] {
    // Static, so every engine made here gets the address of the same links object, which outlives
    // each engine.
    static NetworkLinks links;
    g_engine = new CZuvEngine(nullptr, nullptr, &links);
    g_engine->Start();
  };
  g_appParts.createUiHandler = [] { g_uiHandler = new _uihandler(_uihandler::kUdpPort, g_config->webUiPort); };
  g_appParts.shutdownEngine = [] {
    if (g_engine) g_engine->Shutdown();
  };
  g_appParts.flushEngineFiles = [] {
    if (g_engine) g_engine->FlushPersistFile();
  };
  g_appParts.stopCaptureThreads = &StopCaptureThreads;
  g_appParts.deleteEngine = [] {
    delete g_engine;
    // Set to null so that the shutdown and flush calls above do nothing once the engine is
    // deleted.
    g_engine = nullptr;
  };
  g_appParts.deleteUiHandler = [] {
    delete g_uiHandler;
    g_uiHandler = nullptr;
  };
  g_appParts.listCaptureDevices = &ListCaptureDevices;
}
