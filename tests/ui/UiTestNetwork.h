// The network of a UI server test: the test process moves into a network
// namespace of its own with loopback up and a second, non-loopback address
// (198.18.7.1) on it, so the server listens on its real ports and nothing
// reaches the machine's network.
#pragma once

#include "app/AppParts.h"
#include "app/CZuvApp.h"
#include "app/UserConfig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

// False without the rights to make a namespace.
inline bool EnterUiNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up && ip addr add 198.18.7.1/32 dev lo") == 0;
}

// The start of a UI server test: this network, a fresh I/O service, the
// application with its version, and a UI that only local clients reach and
// that stays open when they detach. A fixture derived from it goes on only
// when this succeeded (HasFatalFailure).
class UiProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EnterUiNetwork()) GTEST_FAIL() << "needs root to make a network namespace";
    g_ioService.restart();
    auto parts = MakeParts();
    app = parts ? std::make_unique<CZuvApp>(std::move(parts)) : std::make_unique<CZuvApp>();
    app->SetVersion();
    g_config->acceptRemote = 0;
    g_config->uiClose = 0;
  }

  // The application's parts a fixture needs; none by default.
  virtual std::unique_ptr<AppParts> MakeParts() { return nullptr; }

  std::unique_ptr<CZuvApp> app;
};

namespace {

inline sockaddr_in Address(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

}  // namespace
