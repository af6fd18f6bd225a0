// The web server's settings that tests and fuzz targets choose for
// themselves; the defaults are the engine's. The server keeps its own
// (WebServer::options) and gives each connection it accepts a copy.
#pragma once

#include "app/CZuvApp.h"

#include <chrono>

struct WebServerOptions {
  // How long a poll waits for events before it is answered empty.
  std::chrono::steady_clock::duration pollTimeout = std::chrono::seconds(20);
  // An attached web UI that has had no poll waiting or answered for this
  // long is detached (a page that was closed).
  std::chrono::steady_clock::duration webUiTimeout = std::chrono::seconds(120);
  // A connection with no progress (no byte received, no answer byte taken by
  // the peer) for this long is closed.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(120);
  // A request (head and body) not complete this long after its first byte
  // closes the connection.
  std::chrono::steady_clock::duration requestTimeout = std::chrono::seconds(30);
  // An answer whose write makes no progress (the peer takes no byte of it)
  // for this long, or for idleTimeout if that is shorter, closes the
  // connection.
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(30);
  // How a saved settings form ends the process, so that the next start
  // reads the new file (UserConfig::ApplyWebSettings).
  void (*endProcess)(int status) = &EndProcess;
};
