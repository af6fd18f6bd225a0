#include "app/WebUiArchive.h"

#include "app/CZuvApp.h"
#include "app/UserConfig.h"
#include "ui/ZipArchive.h"

#include <boost/asio/post.hpp>

namespace {
std::wstring ArchivePath() { return g_config->configDir + L"webui.zip"; }
}  // namespace

// Placeholder until the HTTP client is in: every download fails at once.
void RequestWebUiArchive(std::function<void(bool downloaded)> done) {
  boost::asio::post(g_ioService, [done]() { done(false); });
}

bool WebUiArchiveValid() { return ZipArchive(ArchivePath()).Validate(); }

uint32_t InstalledWebUiVersion() {
  ZipArchive archive(ArchivePath());
  return archive.Validate() ? archive.WebUiVersion() : 0;
}
