#include "app/WebUiArchive.h"

#include "app/CZuvApp.h"

#include <boost/asio/post.hpp>

// Placeholder until the HTTP client and the archive reader are in: every
// download fails at once and no archive is valid.
void RequestWebUiArchive(std::function<void(bool downloaded)> done) {
  boost::asio::post(g_ioService, [done]() { done(false); });
}

bool WebUiArchiveValid() { return false; }

uint32_t InstalledWebUiVersion() { return 0; }
