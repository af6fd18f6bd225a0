#include "ui/ProcessParts.h"

#include "app/AppParts.h"
#include "app/UserConfig.h"
#include "engine/AdapterSet.h"
#include "engine/CZuvEngine.h"
#include "engine/EngineLinks.h"
#include "engine/PacketPool.h"
#include "links/SylvaneConnection.h"
#include "links/_p2p.h"
#include "ui/_uihandler.h"

#include <memory>

void InstallProcessParts() {
  g_appParts.createEngine = [] {
    g_engine = new CZuvEngine();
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
    g_engine = nullptr;
  };
  g_appParts.deleteUiHandler = [] {
    delete g_uiHandler;
    g_uiHandler = nullptr;
  };
  g_appParts.listCaptureDevices = &ListCaptureDevices;

  g_engineLinks.openPeerTransport = [](const std::string& address, uint16_t port) -> PeerTransport* {
    return new _p2p(address, port);
  };
  g_engineLinks.startSylvane = [] { g_sylvane = new SylvaneConnection(); };
  g_engineLinks.renewSylvane = [] {
    if (!g_sylvane) return;
    // The loss is reported from inside the old session's read handler: it
    // is deleted once that has returned.
    SylvaneConnection::Retire(std::unique_ptr<SylvaneConnection>(g_sylvane));
    g_sylvane = new SylvaneConnection();
  };
  g_engineLinks.forgetSylvane = [] { g_sylvane = nullptr; };
  g_engineLinks.sendToSylvane = [](const std::wstring& line) {
    if (g_sylvane) g_sylvane->Send(line);
  };
  g_engineLinks.connectSylvane = [](SylvaneServer* server) {
    if (g_sylvane) g_sylvane->Connect(server);
  };
}
