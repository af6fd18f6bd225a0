// Shared pieces of the fuzz targets: an application object with the test
// console prefixes and a configuration directory of its own, an engine that
// needs no network and no capture device, and scratch files on a memory file
// system. Everything is made once per process and kept for every input.
#pragma once

#include "app/CZuvApp.h"
#include "app/LocalisedTexts.h"
#include "app/UserConfig.h"
#include "base/EngineClock.h"
#include "base/TextHelpers.h"
#include "engine/CZuvEngine.h"
#include "engine/EngineHost.h"
#include "engine/MirelAdapter.h"
#include "lab/LabSupport.h"

#include "app/SylvaneServer.h"
#include "base/Utf8Units.h"
#include "links/NetworkLinks.h"
#include "links/SylvaneConnection.h"
#include "ui/UiCommand.h"
#include "ui/_uihandler.h"

#include <boost/asio/ip/udp.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz {

// The targets whose input names addresses or hosts (URL fetches, contacts'
// and vector peers' endpoints, registrations) run in a network namespace of
// their own with only loopback up, so nothing they send leaves the process's
// loopback. Root makes it directly (the fuzzer, scripts/fuzz.sh), any other
// user inside a user namespace of its own (the seed replays of the unit
// tests), which the kernel allows only while the process runs one thread:
// each target calls this first in its set-up, before anything starts a
// thread. Where neither works the process ends with status 77, saying why.
inline void EnterPrivateNetwork() {
  static bool entered = false;
  if (entered) return;
  std::string why = lab::EnterNetworkNamespace();
  int fd = why.empty() ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) close(fd);
  if (why.empty() && !up) why = "cannot bring up the loopback of its network namespace (SIOCSIFFLAGS)";
  if (!why.empty()) {
    std::fprintf(stderr, "this fuzz target needs a network namespace of its own: %s\n", why.c_str());
    std::exit(77);
  }
  entered = true;
}

// Console lines would drown the fuzzer's own output.
inline void SilenceConsole() {
  if (!std::getenv("ZUV_FUZZ_VERBOSE")) std::freopen("/dev/null", "w", stdout);
}

// A fresh directory on a memory file system when there is one.
inline std::string ScratchDirectory() {
  std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/zuv-fuzz-XXXXXX" : "/tmp/zuv-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern + "/";
}

inline void WriteScratchFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

// The application with its configuration in a scratch directory, as after
// the start-up chain read the test console prefixes.
inline CZuvApp& App() {
  static CZuvApp* app = [] {
    SilenceConsole();
    CZuvApp* a = new CZuvApp();
    a->SetVersion();
    g_config->configDir = ToWide(ScratchDirectory());
    g_config->configFile = g_config->configDir + L"zuvUserConfig.txt";
    g_config->p2pPort = 0;
    if (a->ReadServerConfig(lab::kConsolePrefixes) <= 0) std::abort();
    return a;
  }();
  return *app;
}

class FixedClock : public EngineClock {
 public:
  SteadyTime Now() const override { return now; }
  SteadyTime now = SteadyTime(std::chrono::hours(1000));
};

// The engine's edge towards the application: nothing leaves the process.
class QuietHost : public EngineHost {
 public:
  void RequestWebUiArchive(std::function<void(bool)>) override {}
  bool WebUiArchiveValid() override { return false; }
  void PrintConnectUrl() override {}
  void Fatal(const std::wstring&) override { std::abort(); }
};

// A capture adapter without a device (no friendly name); what it is asked
// to send is dropped.
class NullAdapter : public lab::NullAdapter {
 public:
  NullAdapter() : lab::NullAdapter("fuzz0") {}
};

// A UDP socket on loopback that is never read (nor closed): the peers'
// address. What the engine sends there fills its buffer and is then dropped
// by the kernel.
inline boost::asio::ip::udp::endpoint SinkEndpoint() {
  uint16_t port = 0;
  if (lab::LoopbackSocket(SOCK_DGRAM, &port) < 0) std::abort();
  return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), port);
}

// Runs the I/O service until `done` holds, for at most about five seconds;
// returns whether it holds.
template <typename Done>
bool RunUntil(Done done) {
  for (int i = 0; i < 5000 && !done(); ++i) {
    g_ioService.restart();
    g_ioService.run_one_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Logout would end the process; in a fuzz target it only detaches.
inline void DetachOnLogout() {
  g_uiCommandHandlers[L"ZUV_CLIENT_LOGOUT"] = [](_uihandler* ui, UiCommand& command) {
    CZuvApp* app = g_app;
    g_app = nullptr;
    ui->on_logout(command);
    g_app = app;
  };
}

// The far end of g_sylvane: a listener on loopback that accepts the
// session, whose lines Drain takes and forgets.
class SylvaneSink {
 public:
  // Makes the engine's session (when missing) and connects it here; the engine's
  // connected handling runs as in a real session.
  void Connect() {
    uint16_t port = 0;
    listener = lab::LoopbackSocket(SOCK_STREAM | SOCK_CLOEXEC, &port);
    if (listener < 0 || listen(listener, 4) != 0) std::abort();
    server = new SylvaneServer(L"9", L"fuzz", L"127.0.0.1", 0);
    server->tcpEndpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port);
    if (!g_sylvane && g_engine) g_engine->OpenSylvaneSession();
    g_sylvane->Connect(server);
    RunUntil([] { return g_sylvane->IsConnected(); });
    session = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (!g_sylvane->IsConnected() || session < 0) std::abort();
  }

  // Takes every byte the session has written so far. Each message is
  // checked: UTF-8 in UTF-8 mode, otherwise ASCII (what can't be encoded
  // goes out as an empty message).
  void Drain() {
    char buffer[65536];
    for (;;) {
      const ssize_t n = recv(session, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.append(buffer, size_t(n));
    }
    const bool utf8 = g_config && g_config->utf8;
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find(kSylvaneTerminator, start)) != std::string::npos; start = end + 1) {
      const std::string message = pending.substr(start, end - start);
      std::wstring units;
      bool ascii = true;
      for (char c : message) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      if (utf8 ? !Utf8ToUnits(message, units) : !ascii) {
        std::fprintf(stderr, "a Sylvane message the server can't read was sent\n");
        std::abort();
      }
    }
    pending.erase(0, start);
  }

  std::string pending;

  int listener = -1;
  int session = -1;
  SylvaneServer* server = nullptr;
};

// Runs the I/O service until nothing is ready any more (bounded, so a
// handler that keeps re-posting itself can't hold the target).
inline void RunReady() {
  for (int i = 0; i < 100; ++i) {
    g_ioService.restart();
    if (g_ioService.poll() == 0) return;
  }
}

}  // namespace fuzz
