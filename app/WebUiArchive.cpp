#include "app/WebUiArchive.h"

#include "app/CZuvApp.h"
#include "app/TextHelpers.h"
#include "app/UserConfig.h"
#include "app/httpclient.h"
#include "ui/ZipArchive.h"

#include <memory>
#include <vector>

namespace {

std::shared_ptr<httpclient> g_archiveClient;
std::vector<std::function<void(bool)>> g_archiveWaiters;

std::wstring ArchivePath() { return g_config->configDir + L"webui.zip"; }

void OnArchiveDownloaded(std::shared_ptr<httpclient> client) {
  bool replaced = client->file_replaced();
  g_archiveClient.reset();
  if (g_config) {
    if (replaced) g_config->webUiDownloadAttempts = 0;
    else ++g_config->webUiDownloadAttempts;
  }
  // A waiter may ask again at once; that starts the next download.
  std::vector<std::function<void(bool)>> waiters;
  waiters.swap(g_archiveWaiters);
  for (auto& done : waiters) done(replaced);
}

}  // namespace

void RequestWebUiArchive(std::function<void(bool replaced)> done) {
  g_archiveWaiters.push_back(std::move(done));
  if (g_archiveClient) return;
  std::wstring path = FormatText(std::wstring(L"/binary/webui.zip?tick=%1%"), MakeTick());
  g_archiveClient = httpclient::create(
      g_config->serverHost, 80, path, L"", L"", ArchivePath(), g_ioService, &OnArchiveDownloaded,
      [](const std::string& tempPath) { return ZipArchive(ToWide(tempPath)).Validate(); });
}

bool WebUiArchiveValid() { return ZipArchive(ArchivePath()).Validate(); }

uint32_t InstalledWebUiVersion() {
  ZipArchive archive(ArchivePath());
  return archive.Validate() ? archive.WebUiVersion() : 0;
}
