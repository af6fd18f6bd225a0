// What the application starts and stops but that lives in the layers above
// it: the engine (with its capture adapters) and the UI server. The process's
// composition root (zuvengine/ProcessRoot) implements it and hands it to the
// application, so that the application depends on nothing above it.
//
// An application made without parts (a test of start-up alone) starts no
// engine and no UI server.
#pragma once

#include <string>
#include <utility>
#include <vector>

class AppParts {
 public:
  virtual ~AppParts();

  // A new engine in g_engine, started; a new UI server in g_uiHandler.
  virtual void CreateEngine() = 0;
  virtual void CreateUiHandler() = 0;
  // The engine's goodbye to the servers, peers and the UI (the process is
  // ending).
  virtual void ShutdownEngine() = 0;
  // Breaks the capture threads out of libpcap and their waits, so that they
  // can be joined while the I/O thread is stopped.
  virtual void StopCaptureThreads() = 0;
  // Writes what the engine holds back for its files (the persist file's
  // last changes), for an end of the process without the orderly stop. On
  // the I/O thread.
  virtual void FlushEngineFiles() = 0;
  // Deletes the engine, and the UI server, and empties g_engine and
  // g_uiHandler.
  virtual void DeleteEngine() = 0;
  virtual void DeleteUiHandler() = 0;
  // The capture devices the settings page offers: (name, description).
  virtual void ListCaptureDevices(std::vector<std::pair<std::wstring, std::wstring>>& out) = 0;
};
