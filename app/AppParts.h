// What the application starts and stops but that lives in the layers above
// it: the engine (with its capture adapters) and the UI server. The process's
// composition root (InstallProcessParts) fills these in before the
// application starts, so that the application depends on nothing above it.
//
// An entry left empty does nothing: an application object made without them
// (a test of start-up alone) starts no engine and no UI server.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct AppParts {
  // A new engine in g_engine, started; a new UI server in g_uiHandler.
  void (*createEngine)() = nullptr;
  void (*createUiHandler)() = nullptr;
  // The engine's goodbye to the servers, peers and the UI (the process is
  // ending).
  void (*shutdownEngine)() = nullptr;
  // Breaks the capture threads out of libpcap and their waits, so that they
  // can be joined while the I/O thread is stopped.
  void (*stopCaptureThreads)() = nullptr;
  // Writes what the engine holds back for its files (the persist file's
  // last changes), for an end of the process without the orderly stop. On
  // the I/O thread.
  void (*flushEngineFiles)() = nullptr;
  // Deletes g_engine, and g_uiHandler, and empties them.
  void (*deleteEngine)() = nullptr;
  void (*deleteUiHandler)() = nullptr;
  // The capture devices the settings page offers: (name, description).
  void (*listCaptureDevices)(std::vector<std::pair<std::wstring, std::wstring>>& out) = nullptr;
};

// Plain function pointers, set before the application starts.
extern AppParts g_appParts;
