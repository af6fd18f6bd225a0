/*
 * Keeps "webui.zip" in the configuration directory by downloading it from the configured server
 * host. Request queues each callback and, when neither a download nor a retry pause is pending,
 * starts a download at once or after a pause that grows with g_config's count of failed attempts.
 * OnDownloaded judges the file on disk, updates that shared count and hands every queued waiter
 * the result. Callbacks go through the alive guard.
 */
#include "app/WebUiArchive.h"

#include "app/CZuvApp.h"
#include "app/UserConfig.h"
#include "app/httpclient.h"
#include "base/TextHelpers.h"
#include "base/VendorTick.h"
#include "base/ZipArchive.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace {

std::wstring ArchivePath() { return g_config->configDir + L"webui.zip"; }

// 2, 4, 8 and 16 s after 1, 2, 3 and 4 failed downloads in a row.
std::chrono::seconds RetryPause(int failed) {
  if (failed <= 0) return std::chrono::seconds(0);
  // Example: 3 failures give 2 << 2 = 8 s; the cap at 3 keeps 5 or more failures at 16 s.
  return std::chrono::seconds(2 << std::min(failed - 1, 3));
}

}  // namespace

WebUiArchive::WebUiArchive() : retryTimer(g_ioService), retryWaiting(false), alive(this) {}

WebUiArchive::~WebUiArchive() { alive.Revoke(); }

void WebUiArchive::Request(std::function<void(bool valid)> done) {
  waiters.push_back(std::move(done));
  // The pending download or pause will also serve this waiter.
  if (client || retryWaiting) return;
  const std::chrono::seconds pause = RetryPause(g_config->webUiDownloadAttempts);
  if (pause.count() == 0) {
    StartDownload();
    return;
  }
  retryWaiting = true;
  retryTimer.expires_after(pause);
  retryTimer.async_wait(alive.Bind<&WebUiArchive::OnRetryPause>());
}

void WebUiArchive::OnRetryPause(const boost::system::error_code& error) {
  retryWaiting = false;
  // retryWaiting is cleared first, so a cancelled wait starts nothing yet lets a later Request
  // start afresh.
  if (error == boost::asio::error::operation_aborted) return;
  StartDownload();
}

void WebUiArchive::StartDownload() {
  std::wstring path = FormatText(std::wstring(L"/binary/webui.zip?tick=%1%"), MakeTick());
  client = httpclient::create(g_config->serverHost, 80, path, L"", L"", ArchivePath(), g_ioService,
                              alive.Bind<&WebUiArchive::OnDownloaded>(),
                              [](const std::string& tempPath) { return ZipArchive(ToWide(tempPath)).Validate(); });
}

void WebUiArchive::OnDownloaded(const std::shared_ptr<httpclient>& finished) {
  // Cleared before the waiters run, so a waiter's new Request starts a new download instead of
  // joining this finished one.
  client.reset();
  // The file on disk counts, whatever the download did.
  bool valid = finished->file_replaced() || WebUiArchiveValid();
  if (g_config) {
    if (valid)
      g_config->webUiDownloadAttempts = 0;
    else
      ++g_config->webUiDownloadAttempts;
  }
  // A waiter may ask again at once; that starts the next download.
  std::vector<std::function<void(bool)>> ready;
  // Swapped out first: waiters added by these callbacks belong to the next download.
  ready.swap(waiters);
  for (auto& done : ready) done(valid);
}

bool WebUiArchiveValid() { return ZipArchive(ArchivePath()).Validate(); }

uint32_t InstalledWebUiVersion() {
  ZipArchive archive(ArchivePath());
  return archive.Validate() ? archive.WebUiVersion() : 0;
}
