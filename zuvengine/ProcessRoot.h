// The process's composition root: makes the objects of every layer and
// hands each to the one that uses it. The application gets this as its
// AppParts; the engine it makes gets the links on real sockets. It owns the
// engine and the UI server; g_engine and g_uiHandler name them while they
// live.
#pragma once

#include "app/AppParts.h"
#include "links/NetworkLinks.h"

#include <memory>

class CZuvEngine;
class _uihandler;

class ProcessRoot : public AppParts {
 public:
  ProcessRoot();
  ~ProcessRoot() override;

  void CreateEngine() override;
  void CreateUiHandler() override;
  void ShutdownEngine() override;
  void StopCaptureThreads() override;
  void FlushEngineFiles() override;
  void DeleteEngine() override;
  void DeleteUiHandler() override;
  void ListCaptureDevices(std::vector<std::pair<std::wstring, std::wstring>>& out) override;

 private:
  NetworkLinks links;
  std::unique_ptr<CZuvEngine> engine;
  std::unique_ptr<_uihandler> uiHandler;
};
