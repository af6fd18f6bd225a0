// Shared pieces of the fuzz targets: an application object with the test
// console prefixes and a configuration directory of its own, an engine that
// needs no network and no capture device, and scratch files on a memory file
// system. Everything is made once per process and kept for every input.
#pragma once

#include "app/CZuvApp.h"
#include "app/LocalisedTexts.h"
#include "app/TextHelpers.h"
#include "app/UserConfig.h"
#include "engine/CZuvEngine.h"
#include "engine/EngineClock.h"
#include "engine/EngineHost.h"
#include "engine/MirelAdapter.h"
#include "lab/LabSupport.h"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace fuzz {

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

// A capture adapter without a device; what it is asked to send is dropped.
class NullAdapter : public MirelAdapter {
 public:
  void Close() override {}
  bool SendFrame(const uint8_t*, uint32_t) override { return false; }
  bool IsReady() override { return true; }
  bool GetPermanentMac(uint8_t* mac) override {
    const uint8_t own[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    for (int i = 0; i < 6; ++i) mac[i] = own[i];
    return true;
  }
  std::string InterfaceName() const override { return "fuzz0"; }
};

// A UDP socket on loopback that is never read: the peers' address. What the
// engine sends there fills its buffer and is then dropped by the kernel.
inline boost::asio::ip::udp::endpoint SinkEndpoint() {
  auto* socket = new boost::asio::ip::udp::socket(g_ioService);
  boost::system::error_code ec;
  socket->open(boost::asio::ip::udp::v4(), ec);
  if (!ec) socket->bind(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0), ec);
  if (ec) std::abort();
  return socket->local_endpoint();
}

}  // namespace fuzz
