// What the engine asks of the application around it: the web UI archive
// download, the connect line and the fatal end of the process. The default
// forwards to the application; tests put a recording host of their own in
// CZuvEngine::host.
#pragma once

#include <functional>
#include <string>

class EngineHost {
 public:
  virtual ~EngineHost();

  // Downloads "webui.zip" (or joins the download that runs); `done` runs on
  // the I/O thread with true when a valid archive is on disk afterwards.
  virtual void RequestWebUiArchive(std::function<void(bool valid)> done);
  // True when the "webui.zip" on disk is a valid archive.
  virtual bool WebUiArchiveValid();
  // Prints the address at which the web UI can be reached.
  virtual void PrintConnectUrl();
  // Prints `message` and ends the process with status 255.
  virtual void Fatal(const std::wstring& message);

  static EngineHost* Application();
};
