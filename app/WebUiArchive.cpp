#include "app/WebUiArchive.h"

#include "app/CZuvApp.h"
#include "app/UserConfig.h"
#include "app/httpclient.h"
#include "base/TextHelpers.h"
#include "base/ThreadCheck.h"
#include "base/VendorTick.h"
#include "base/ZipArchive.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace {

std::shared_ptr<httpclient> g_archiveClient;
std::vector<std::function<void(bool)>> g_archiveWaiters;
// A pause before a download after failed ones runs on the application's
// archiveRetryTimer.
bool g_archiveRetryWaiting = false;

std::wstring ArchivePath() { return g_config->configDir + L"webui.zip"; }

// 2, 4, 8 and 16 s after 1, 2, 3 and 4 failed downloads in a row.
std::chrono::seconds RetryPause(int failed) {
  if (failed <= 0) return std::chrono::seconds(0);
  return std::chrono::seconds(2 << std::min(failed - 1, 3));
}

void OnArchiveDownloaded(std::shared_ptr<httpclient> client) {
  g_archiveClient.reset();
  // The file on disk counts, whatever the download did.
  bool valid = client->file_replaced() || WebUiArchiveValid();
  if (g_config) {
    if (valid)
      g_config->webUiDownloadAttempts = 0;
    else
      ++g_config->webUiDownloadAttempts;
  }
  // A waiter may ask again at once; that starts the next download.
  std::vector<std::function<void(bool)>> waiters;
  waiters.swap(g_archiveWaiters);
  for (auto& done : waiters) done(valid);
}

void StartArchiveDownload() {
  std::wstring path = FormatText(std::wstring(L"/binary/webui.zip?tick=%1%"), MakeTick());
  g_archiveClient =
      httpclient::create(g_config->serverHost, 80, path, L"", L"", ArchivePath(), g_ioService, &OnArchiveDownloaded,
                         [](const std::string& tempPath) { return ZipArchive(ToWide(tempPath)).Validate(); });
}

}  // namespace

void RequestWebUiArchive(std::function<void(bool valid)> done) {
  g_archiveWaiters.push_back(std::move(done));
  if (g_archiveClient || g_archiveRetryWaiting) return;
  const std::chrono::seconds pause = RetryPause(g_config->webUiDownloadAttempts);
  if (pause.count() == 0) {
    StartArchiveDownload();
    return;
  }
  std::unique_ptr<boost::asio::steady_timer>& timer = g_app->archiveRetryTimer;
  if (!timer) timer = std::make_unique<boost::asio::steady_timer>(g_ioService);
  g_archiveRetryWaiting = true;
  timer->expires_after(pause);
  timer->async_wait([](const boost::system::error_code& ec) {
    ZUV_CHECK_IO_THREAD();
    g_archiveRetryWaiting = false;
    if (ec == boost::asio::error::operation_aborted) return;
    StartArchiveDownload();
  });
}

bool WebUiArchiveValid() { return ZipArchive(ArchivePath()).Validate(); }

uint32_t InstalledWebUiVersion() {
  ZipArchive archive(ArchivePath());
  return archive.Validate() ? archive.WebUiVersion() : 0;
}
