// Upkeep of the web UI archive "webui.zip" in the configuration directory.
// The application (configuration mode), the engine's start and the UI's
// upgrade command all ask for the archive; only one download runs at a time
// and a request made while one runs joins it.
#pragma once

#include "base/AliveGuard.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class httpclient;

// The downloads of the archive and their waiters. The application owns the
// one of the process (CZuvApp::webUiArchive): what waits goes with it, and
// a download or pause that ends after it is gone reaches nothing.
class WebUiArchive {
 public:
  WebUiArchive();
  ~WebUiArchive();
  WebUiArchive(const WebUiArchive&) = delete;
  WebUiArchive& operator=(const WebUiArchive&) = delete;

  // Downloads the archive from UserConfig::serverHost, port 80 (or joins the
  // download that is running or waiting to run). The archive is written to
  // a temporary file, checked, and only a valid one replaces "webui.zip"; on
  // any failure the old file stays as it was. What counts is the file on
  // disk: when the download has ended, on the I/O thread, `valid` tells
  // whether "webui.zip" is a valid archive now (a new one, or the old one
  // that a failed download left), UserConfig::webUiDownloadAttempts is
  // counted once for the download (reset to 0 when valid, else raised by
  // one) and every waiter's `done` runs with `valid`.
  //
  // After failed attempts the next download waits first: 2 s after the
  // first failure, then 4, 8 and 16 s, so that a host that fails for a
  // moment does not use up the attempts at once.
  void Request(std::function<void(bool valid)> done);

 private:
  void StartDownload();
  void OnDownloaded(const std::shared_ptr<httpclient>& client);
  void OnRetryPause(const boost::system::error_code& error);

  // The download that runs, if any.
  std::shared_ptr<httpclient> client;
  std::vector<std::function<void(bool)>> waiters;
  // The pause before a download after failed ones.
  boost::asio::steady_timer retryTimer;
  bool retryWaiting;
  AliveGuard<WebUiArchive> alive;
};

// True when "webui.zip" in the configuration directory is a valid archive.
bool WebUiArchiveValid();

// Version of the installed archive (X.Y as X*65536+Y, from "js/zuvUI.js"),
// 0 when there is no valid archive.
uint32_t InstalledWebUiVersion();

// Failed downloads in a row after which the archive is given up.
const int kWebUiDownloadAttemptLimit = 5;
