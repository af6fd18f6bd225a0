// The application's parts for a lab or benchmark program that makes its
// engine itself (on the I/O thread, after the application exists): the
// application's stop then breaks the capture threads out of libpcap and their
// pool waits before joining them, and deletes the engine, as the engine's own
// process does. Without them a flooded capture thread would still hold its
// locks when the process ends.
#pragma once

#include "app/AppParts.h"
#include "engine/AdapterSet.h"
#include "engine/CZuvEngine.h"
#include "engine/PacketPool.h"

class LabAppParts : public AppParts {
 public:
  void CreateEngine() override {}
  void CreateUiHandler() override {}
  void ShutdownEngine() override {
    if (g_engine) g_engine->Shutdown();
  }
  void StopCaptureThreads() override { ::StopCaptureThreads(); }
  void FlushEngineFiles() override {
    if (g_engine) g_engine->FlushPersistFile();
  }
  void DeleteEngine() override {
    delete g_engine;
    g_engine = nullptr;
  }
  // These programs make no UI server.
  void DeleteUiHandler() override {}
  void ListCaptureDevices(std::vector<std::pair<std::wstring, std::wstring>>& out) override {
    ::ListCaptureDevices(out);
  }
};
