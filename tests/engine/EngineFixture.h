// Shared set-up of the engine tests: a real application object (version,
// configuration in a temporary directory), a recording UI, a hand-driven
// clock and host, and helpers that run the I/O service and connect the
// engine's Sylvane session to a fake server on loopback.
#pragma once

#include "app/CZuvApp.h"
#include "app/LocalisedTexts.h"
#include "app/SylvaneServer.h"
#include "app/UserConfig.h"
#include "base/Files.h"
#include "base/TextHelpers.h"
#include "base/ThreadCheck.h"
#include "engine/AdapterSet.h"
#include "engine/CZuvEngine.h"
#include "engine/EngineDatabase.h"
#include "engine/EngineHost.h"
#include "fakes/FakeSylvaneServer.h"
#include "fakes/RecordingUi.h"
#include "fakes/UdpProbe.h"
#include "links/NetworkLinks.h"
#include "links/SylvaneConnection.h"
#include "links/_p2p.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class ManualClock : public EngineClock {
 public:
  SteadyTime Now() const override { return now; }
  void Advance(long long ms) { now += std::chrono::milliseconds(ms); }
  SteadyTime now = SteadyTime(std::chrono::hours(1000));
};

class RecordingHost : public EngineHost {
 public:
  // Each request ends when the test calls it with whether the download
  // replaced the archive, which is what the waiter is told. Like the real
  // download, the file on disk counts for the shared attempt counter:
  // without a valid archive (a new one, or archiveValid) it goes up once,
  // else to 0. The engine must look at the file itself.
  void RequestWebUiArchive(std::function<void(bool)> done) override {
    requests.push_back([this, done](bool replaced) {
      if (replaced || archiveValid)
        g_config->webUiDownloadAttempts = 0;
      else
        ++g_config->webUiDownloadAttempts;
      done(replaced);
    });
  }
  bool WebUiArchiveValid() override { return archiveValid; }
  void PrintConnectUrl() override { ++connectLines; }
  void Fatal(const std::wstring& message) override { fatals.push_back(message); }

  std::vector<std::function<void(bool)>> requests;
  bool archiveValid = false;
  int connectLines = 0;
  std::vector<std::wstring> fatals;
};

// Runs the I/O service on this thread until `done` holds or `timeoutMs`
// passed. Returns `done()`.
inline bool RunUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    g_ioService.restart();
    g_ioService.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs the I/O service on this thread for `ms` milliseconds.
inline void RunFor(int ms) {
  g_ioService.restart();
  g_ioService.run_for(std::chrono::milliseconds(ms));
}

// The lines g_sylvane has sent to `fake` since the last call. The session
// writes asynchronously: the I/O service runs meanwhile.
inline std::vector<std::string> SylvaneLinesOf(FakeSylvaneServer& fake) {
  std::vector<std::string> lines;
  g_sylvane->Send(L"--mark--");
  EXPECT_TRUE(RunUntil([&] { return fake.LinesUntil("--mark--", lines, 0); }));
  return lines;
}

// Makes the engine's session (when missing) and connects it through `server`
// to `fake`.
// The connected session opens with the engine status; tests look at what
// comes after it, so that is taken here.
inline void ConnectSylvaneTo(FakeSylvaneServer& fake, SylvaneServer& server) {
  server.tcpEndpoint = fake.Endpoint();
  if (!g_sylvane) g_engine->OpenSylvaneSession();
  g_sylvane->Connect(&server);
  ASSERT_TRUE(RunUntil([] { return g_sylvane->IsConnected(); }));
  ASSERT_TRUE(fake.Accept());
  SylvaneLinesOf(fake);
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ioService.restart();
    app = std::make_unique<CZuvApp>();
    app->SetVersion();
    char pattern[] = "/tmp/zuv-engine-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    g_config->configDir = ToWide(dir + "/");
    g_config->p2pPort = 0;
    g_strings = {
        {"ID_NOTYET", L"not yet (t)"},
        {"ID_ZUVENGINE", L"Engine (t)"},
        {"ID_STATUS_SYNC_LOST", L"sync lost (t)"},
        {"ID_STATUS_SHUTTING_DOWN", L"shutting down (t)"},
        {"ID_STATUS_ATTACHING", L"attaching (t)"},
        {"ID_STATUS_REQUERYING", L"requerying (t)"},
        {"ID_STATUS_DOWNLOADING", L"downloading (t)"},
        {"ID_ERROR_17", L"no web UI (t)"},
    };
    g_uiHandler = &ui;
    MakeEngine();
  }

  void MakeEngine() {
    engine = std::make_unique<CZuvEngine>(&host, &clock, &links);
    g_engine = engine.get();
  }

  void TearDown() override {
    engine.reset();
    CloseEngineDatabase();
    g_uiHandler = nullptr;
    servers.clear();
    app.reset();
    g_app = nullptr;
    g_strings.clear();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // A Sylvane server record whose TCP endpoint is the fake server and whose
  // UDP endpoint is `udp` (or the fake's address when not given).
  SylvaneServer* MakeServer(const boost::asio::ip::udp::endpoint* udp = nullptr) {
    servers.push_back(std::make_unique<SylvaneServer>(L"1", L"test", L"127.0.0.1", 0));
    SylvaneServer* server = servers.back().get();
    server->tcpEndpoint = sylvane.Endpoint();
    if (udp) server->udpEndpoint = *udp;
    return server;
  }

  // Makes the engine's session (when missing) and connects it to the fake
  // server.
  void ConnectSylvane() { ConnectSylvaneTo(sylvane, *MakeServer()); }

  // The lines the engine has sent to the Sylvane server since the last call.
  std::vector<std::string> SylvaneLines() { return SylvaneLinesOf(sylvane); }

  // The datagrams the engine has sent to `probe` since the last call.
  std::vector<std::string> Datagrams(UdpProbe& probe) {
    std::vector<std::string> datagrams;
    engine->p2p->send_to_peer(probe.Endpoint(), "--mark--", 8);
    EXPECT_TRUE(probe.ReceiveUntil("--mark--", datagrams));
    return datagrams;
  }

  std::string ReadFile(const std::string& name) {
    std::string bytes;
    ReadWholeFile(dir + "/" + name, bytes);
    return bytes;
  }

  // This thread drives the engine and runs the I/O service: it is the I/O
  // thread (base/ThreadCheck.h).
  ThreadRoleScope ioThread{ThreadRole::kIo};
  std::unique_ptr<CZuvApp> app;
  std::string dir;
  RecordingUi ui;
  ManualClock clock;
  RecordingHost host;
  // The engine's peer socket and Sylvane sessions on loopback.
  NetworkLinks links;
  FakeSylvaneServer sylvane;
  std::vector<std::unique_ptr<SylvaneServer>> servers;
  std::unique_ptr<CZuvEngine> engine;
};

// An engine with a connected Sylvane session and a user's public identity,
// as after a login.
class SessionTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ConnectSylvane();
    engine->userName = L"me";
    engine->publicAddress = L"198.18.0.1";
    engine->publicPort = 34001;
  }
};

// Moves this process into a network namespace of its own with loopback up
// and one veth pair: the Ethernet devices that Start opens for capture lie there,
// never on the machine's own network. False without the rights for it.
inline bool EnterOwnNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) close(fd);
  return up && std::system(
                   "ip link add zuvlab0 type veth peer name zuvlab1 && ip link set zuvlab0 up && "
                   "ip link set zuvlab1 up") == 0;
}

// An engine that may be started: it lives in a network namespace of its own.
class StartedEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    if (!EnterOwnNetwork()) GTEST_FAIL() << "needs root to make a network namespace";
    EngineTest::SetUp();
  }
};
