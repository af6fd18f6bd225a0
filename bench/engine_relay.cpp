// The engine under the command line of the reference relay, for the lab
// benchmark (bench/README.md):
//
//   engine_relay --lan IFNAME --bind ADDR:PORT --peer ADDR:PORT
//
// Runs the real engine objects: the application object with its settings (in
// a temporary configuration directory that is removed at the end; no
// configuration file is written and nothing is downloaded), the prefix table
// of the test server configuration (tests/fakes/vendor), a CZuvEngine whose
// peer socket is bound to PORT (on 0.0.0.0, as the engine always binds) and
// that captures only IFNAME, one vector peer at the --peer endpoint and a
// current vector. Console frames then take the engine's own path (capture
// thread, packet pool, I/O thread, ProcessFrame, peer socket) and tunnel
// frames from the peer theirs (peer socket, OnPeerFrame, SendToAll, pcap
// inject).
//
// Prints "ready" once the start and vector hold-offs are over; ends with
// status 0 when standard input closes or reads a line starting with 'q',
// after printing the engine's counters on stderr.
#include "app/CZuvApp.h"
#include "app/LocalisedTexts.h"
#include "app/UserConfig.h"
#include "base/Console.h"
#include "base/Files.h"
#include "base/TextHelpers.h"
#include "bench/bench_common.h"
#include "engine/AdapterSet.h"
#include "engine/CZuvEngine.h"
#include "engine/EngineDatabase.h"
#include "engine/MirelAdapterWinpcap.h"
#include "lab/LabAppParts.h"
#include "lab/LabSupport.h"
#include "links/NetworkLinks.h"
#include "links/_p2p.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <pcap/pcap.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#ifndef ZUV_SOURCE_DIR
#define ZUV_SOURCE_DIR "."
#endif

namespace {

using lab::OnIoThread;

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "engine_relay: %s\nusage: engine_relay --lan IFNAME --bind ADDR:PORT --peer ADDR:PORT\n",
               why.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string lan, bindText, peerText;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (i + 1 >= argc) Usage("missing value of " + key);
    std::string value = argv[++i];
    if (key == "--lan")
      lan = value;
    else if (key == "--bind")
      bindText = value;
    else if (key == "--peer")
      peerText = value;
    else
      Usage("unknown option " + key);
  }
  sockaddr_in bindAddr, peerAddr;
  if (lan.empty()) Usage("--lan is required");
  if (!bench::ParseEndpoint(bindText, &bindAddr)) Usage("--bind needs ADDR:PORT");
  if (!bench::ParseEndpoint(peerText, &peerAddr)) Usage("--peer needs ADDR:PORT");
  const std::string peerAddress = peerText.substr(0, peerText.rfind(':'));
  const uint16_t peerPort = ntohs(peerAddr.sin_port);

  std::string serverConfig;
  const std::string configPath = std::string(ZUV_SOURCE_DIR) + "/tests/fakes/vendor/connector/clientgetconfig2.php";
  if (!ReadWholeFile(configPath, serverConfig)) {
    std::fprintf(stderr, "engine_relay: cannot read the test server configuration %s\n", configPath.c_str());
    return 1;
  }

  // Everything the engine writes (the database) goes to a directory of its
  // own, removed at the end.
  char pattern[] = "/tmp/zuv-engine-relay-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("engine_relay: mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  setenv("HOME", dir.c_str(), 1);

  int status = 0;
  {
    CZuvApp app(std::make_unique<LabAppParts>());
    app.SetVersion();
    g_config->configDir = ToWide(dir + "/");
    g_config->configFile = g_config->configDir + L"zuvUserConfig.txt";
    g_strings["ID_ERROR_6"] = L"engine_relay: no usable network adapter";
    g_strings["ID_ERROR_7"] = L"engine_relay: cannot open adapter '%1%'";
    g_strings["ID_ERROR_14"] = L"engine_relay: cannot list network adapters";
    // The prefix table as the server configuration reader builds it
    // (broadcast, multicast and the test consoles, 1A5A0A a Switch).
    if (app.ReadServerConfig(ToWide(serverConfig)) <= 0) {
      std::fprintf(stderr, "engine_relay: %s holds no console prefix\n", configPath.c_str());
      status = 1;
    }
    // No web UI archive download: the benchmark has no vendor host.
    g_config->webUiUpdateNeeded = 0;
    g_config->adapter = ToWide(lan);
    g_config->p2pPort = ntohs(bindAddr.sin_port);

    auto work = boost::asio::make_work_guard(g_ioService);
    g_threads.create_thread(&RunIoService);

    bool ok = status == 0;
    SteadyTime forwardFrom{};
    if (ok) {
      OnIoThread([&] {
        static NetworkLinks links;
        g_engine = new CZuvEngine(nullptr, nullptr, &links);
        g_engine->Start();
        g_engine->AddArenaPeer(L"bench-peer", ToWide(peerAddress), peerPort);
        // As the vector handler does on entering a vector.
        g_engine->currentVector = L"bench";
        g_engine->vectorEnteredAt = g_engine->Now();
        forwardFrom = std::max(g_engine->startedAt, *g_engine->vectorEnteredAt) + std::chrono::milliseconds(5100);
        const uint16_t bound = g_engine->p2p != nullptr ? _p2p::Of(g_engine->p2p)->LocalPort() : 0;
        std::string adapters;
        if (g_adapters != nullptr) {
          for (MirelAdapter* a : g_adapters->adapters) adapters += " " + a->InterfaceName();
        }
        std::fprintf(stderr, "engine_relay: peer port %u, adapters:%s, peer %s:%u\n", unsigned(bound), adapters.c_str(),
                     peerAddress.c_str(), unsigned(peerPort));
        ok = bound == ntohs(bindAddr.sin_port) && g_adapters != nullptr && g_adapters->adapters.size() == 1 &&
             g_adapters->adapters[0]->InterfaceName() == lan;
      });
    }
    if (!ok) {
      std::fprintf(stderr, "engine_relay: the engine did not start as asked\n");
      status = 1;
    } else {
      // Frames pass from 5 s after the start and after entering the vector.
      std::this_thread::sleep_until(forwardFrom);
      ConsoleLine(std::string("ready"));

      char line[256];
      while (std::fgets(line, sizeof line, stdin) != nullptr) {
        if (line[0] == 'q') break;
      }

      OnIoThread([&] {
        CZuvEngine* e = g_engine;
        unsigned long long dropped = e->p2p != nullptr ? _p2p::Of(e->p2p)->droppedDatagrams : 0;
        std::string pcapStats;
        if (g_adapters != nullptr) {
          for (MirelAdapter* a : g_adapters->adapters) {
            pcap_t* handle = static_cast<MirelAdapterWinpcap*>(a)->CaptureHandle();
            pcap_stat ps{};
            if (handle != nullptr && pcap_stats(handle, &ps) == 0) {
              pcapStats += " " + a->InterfaceName() + ": pcap received " + std::to_string(ps.ps_recv) + " dropped " +
                           std::to_string(ps.ps_drop);
            }
          }
        }
        std::fprintf(stderr, "engine_relay: local consoles %zu, peer devices %zu, send queue dropped %llu,%s\n",
                     e->localConsoles.size(),
                     e->arenaPeers.empty() ? size_t(0) : e->arenaPeers.begin()->second->devices.Size(), dropped,
                     pcapStats.c_str());
      });
    }
    work.reset();
    // The application's destructor stops the I/O thread and the capture
    // threads, then deletes the engine.
  }
  CloseEngineDatabase();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
