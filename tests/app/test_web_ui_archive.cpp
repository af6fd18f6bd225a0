// The upkeep of the web UI archive as the application's own state: what a
// request waits on goes with the application that made it.
#include "app/CZuvApp.h"
#include "app/UserConfig.h"
#include "base/TextHelpers.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

class WebUiArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string* dir : {&first, &second}) {
      char pattern[] = "/tmp/zuv-archive-test-XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      *dir = std::string(pattern) + "/";
    }
  }
  void TearDown() override {
    g_ioService.restart();
    for (const std::string& dir : {first, second}) std::filesystem::remove_all(dir);
  }

  // The application's archive downloads go to a proxy that is no address:
  // each ends at once as a failed download, and the archive on disk decides.
  static void Configure(const std::string& dir) {
    g_config->configDir = ToWide(dir);
    g_config->proxyServer = L"no proxy";
    g_config->proxyPort = 8080;
  }

  std::string first, second;
};

// The configuration mode's archive step of an application that ends while
// its request waits for the pause after a failed download (the process's
// orderly stop, or a test's application) stays with that application: the
// next application's request is answered by its own download, and the
// ended one's step never runs.
TEST_F(WebUiArchiveTest, ARequestOfAnEndedApplicationHoldsUpNoOther) {
  const auto start = std::chrono::steady_clock::now();
  {
    CZuvApp ended;
    Configure(first);
    g_config->webUiDownloadAttempts = 1;
    // No valid archive yet: asked for again, 2 s after the failed one.
    ended.OnWebUiDownloaded(true, false);
    g_ioService.restart();
    g_ioService.poll();
  }

  CZuvApp app;
  Configure(second);
  std::filesystem::copy_file(std::string(ZUV_SOURCE_DIR) + "/tests/fakes/vendor/binary/webui.zip",
                             second + "webui.zip");
  g_config->webUiUpdateNeeded = 1;
  testing::internal::CaptureStdout();
  g_ioService.restart();
  app.OnWebUiDownloaded(true, false);
  // Until the answer, and past the ended application's pause.
  const auto pauseOver = start + std::chrono::milliseconds(2500);
  const auto giveUp = start + std::chrono::seconds(10);
  for (auto now = start; now < giveUp && (now < pauseOver || g_config->webUiUpdateNeeded);
       now = std::chrono::steady_clock::now()) {
    // Out of work at once while the requests wait.
    if (g_ioService.run_for(std::chrono::milliseconds(20)) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const std::string lines = testing::internal::GetCapturedStdout();
  // The download failed and the valid archive on disk counts: one good end.
  EXPECT_EQ(g_config->webUiUpdateNeeded, 0);
  EXPECT_EQ(g_config->webUiDownloadAttempts, 0);
  EXPECT_EQ(lines, "Connect to: http://127.0.0.1:34522/config.htm\n");
}

}  // namespace
