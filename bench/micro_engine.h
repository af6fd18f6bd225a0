// What the micro-benchmarks of the frame path share: one application object
// and one engine for the whole program (not started: no timers, no capture
// threads, the I/O service is not run), the test prefix table, a capture
// adapter whose SendFrame does nothing, and vector peers whose endpoints are
// discard sockets on 127.0.0.1 (bound, never read, the smallest receive
// buffer: the kernel delivers each datagram and drops it at the full socket).
//
// So a forwarded frame costs what it costs in the engine, real sendto calls
// on the engine's peer socket included; only the injection on the LAN is
// left out (the adapter's SendFrame is empty).
#pragma once

#include "app/CZuvApp.h"
#include "app/UserConfig.h"
#include "base/TextHelpers.h"
#include "bench/bench_common.h"
#include "engine/AdapterSet.h"
#include "engine/CZuvEngine.h"
#include "engine/MirelAdapter.h"
#include "engine/TunnelFrame.h"
#include "lab/LabSupport.h"
#include "links/NetworkLinks.h"
#include "links/_p2p.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace micro {

// The console prefixes of the test server configuration (tests/fakes/vendor).
inline const wchar_t* kPrefixes = lab::kConsolePrefixes;

// A Switch on this LAN (10.254.1.2) and Switches behind the peers.
inline const uint8_t kLocalSwitch[6] = {0x1A, 0x5A, 0x0A, 0x00, 0x01, 0x02};
inline const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline void RemoteSwitch(int peer, uint8_t mac[6]) {
  const uint8_t m[6] = {0x1A, 0x5A, 0x0A, 0x00, uint8_t(0x80 + peer / 256), uint8_t(peer % 256)};
  std::memcpy(mac, m, 6);
}

// An adapter that injects nothing.
class NullAdapter : public lab::NullAdapter {
 public:
  NullAdapter() : lab::NullAdapter("bench0") { friendlyName = L"bench0"; }
};

// A UDP socket on 127.0.0.1 that is never read.
class DiscardSocket {
 public:
  DiscardSocket() {
    fd = lab::LoopbackSocket(SOCK_DGRAM, &port);
    if (fd < 0) {
      std::perror("discard socket");
      std::exit(1);
    }
    int size = 1;  // the kernel's smallest receive buffer
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~DiscardSocket() { close(fd); }
  int fd;
  uint16_t port;
};

// The configuration directory of the benchmark's engine (nothing is written
// there: the engine is not started), removed when the program ends.
inline std::string& ConfigDir() {
  static std::string dir;
  return dir;
}
inline void RemoveConfigDir() {
  std::error_code ec;
  if (!ConfigDir().empty()) std::filesystem::remove_all(ConfigDir(), ec);
}

// The one application and engine of the benchmark program, past the start
// hold-off, with `adapter` as the only capture adapter.
struct Engine {
  Engine() {
    char pattern[] = "/tmp/zuv-bench-micro-XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::exit(1);
    ConfigDir() = pattern;
    std::atexit(RemoveConfigDir);
    app = new CZuvApp();
    app->SetVersion();
    g_config->configDir = ToWide(std::string(pattern) + "/");
    g_config->p2pPort = 0;
    app->ReadServerConfig(kPrefixes);
    engine = new CZuvEngine(nullptr, nullptr, &links);
    g_engine = engine;
    engine->startedAt -= std::chrono::seconds(10);
    engine->UseAdapters(std::make_unique<AdapterSet>());
    g_adapters->adapters = {&adapter};
    // The local Switch is known already (no console line per run).
    engine->localConsoles.insert(MacKey(kLocalSwitch));
  }

  // Vector mode with `count` vector peers, each behind a discard socket and
  // owning one remote Switch (device RemoteSwitch(i)).
  void VectorPeers(int count) {
    engine->ClearArenaPeers();
    engine->currentVector = L"bench";
    engine->vectorEnteredAt.reset();
    sinks.clear();
    for (int i = 0; i < count; ++i) {
      sinks.push_back(std::make_unique<DiscardSocket>());
      char name[32];
      std::snprintf(name, sizeof name, "peer%03d", i);
      auto peer = engine->AddArenaPeer(ToWide(name), L"127.0.0.1", sinks.back()->port);
      uint8_t mac[6];
      RemoteSwitch(i, mac);
      peer->devices.Admit(MacKey(mac), engine->Now());
    }
  }

  CZuvApp* app;
  NetworkLinks links;
  CZuvEngine* engine;
  NullAdapter adapter;
  std::vector<std::unique_ptr<DiscardSocket>> sinks;
};

// Built on first use, never destroyed (the program ends with it).
inline Engine& TheEngine() {
  static Engine* e = new Engine();
  return *e;
}

// A 128-byte Switch frame as the lab benchmark sends it.
inline std::vector<uint8_t> SwitchFrame(const uint8_t dst[6], const uint8_t src[6], size_t length = 128) {
  std::vector<uint8_t> f(length);
  bench::BuildFrame(f.data(), length, dst, src);
  return f;
}

}  // namespace micro
