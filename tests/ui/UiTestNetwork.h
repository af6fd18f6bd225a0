// The network of a UI server test: the test process moves into a network
// namespace of its own with loopback up and a second, non-loopback address
// (198.18.7.1) on it, so the server listens on its real ports and nothing
// reaches the machine's network. Root makes the namespace directly; any
// other user makes it inside a user namespace of its own, in which the
// process is root (its user and group mapped to 0): enough to configure the
// new network and to listen on its ports below 1024
// (lab::EnterNetworkNamespace, tests/lab/LabSupport.h).
#pragma once

#include "app/AppParts.h"
#include "app/CZuvApp.h"
#include "app/UserConfig.h"
#include "base/ThreadCheck.h"
#include "lab/LabSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

// Empty when the process is in its new network, otherwise why it is not.
// Later calls in the same process make a further namespace each; without
// root, those run as the root of the user namespace the first call made.
inline std::string EnterUiNetwork() {
  const std::string why = lab::EnterNetworkNamespace();
  if (!why.empty()) return why;
  if (std::system("ip link set lo up && ip addr add 198.18.7.1/32 dev lo") != 0) {
    return "cannot configure the loopback of the new network namespace (ip link, ip addr)";
  }
  return std::string();
}

// The start of a UI server test: this network, a fresh I/O service, the
// application with its version, and a UI that only local clients reach and
// that stays open when they detach. A fixture derived from it goes on only
// when this succeeded (HasFatalFailure).
class UiProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failed = EnterUiNetwork();
    if (!failed.empty()) GTEST_FAIL() << failed;
    g_ioService.restart();
    auto parts = MakeParts();
    app = parts ? std::make_unique<CZuvApp>(std::move(parts)) : std::make_unique<CZuvApp>();
    app->SetVersion();
    g_config->acceptRemote = 0;
    g_config->uiClose = 0;
  }

  // The application's parts a fixture needs; none by default.
  virtual std::unique_ptr<AppParts> MakeParts() { return nullptr; }

  // This thread drives the engine and runs the I/O service: it is the I/O
  // thread (base/ThreadCheck.h).
  ThreadRoleScope ioThread{ThreadRole::kIo};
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
