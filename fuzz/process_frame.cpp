// ProcessFrame on any captured frame (engine/MirelAdapter), with the answers
// the engine forges for its consoles and the forwarding to the peers.
//
// Input: two bytes of set-up (bit 0 of the first: vector mode; the other
// bits and the second byte: the DHCP and homebrew switches), then the frame.
#include "FuzzSupport.h"
#include "engine/AdapterSet.h"
#include "engine/TunnelFrame.h"

#include <vector>

namespace {

struct Lan {
  fuzz::FixedClock clock;
  fuzz::QuietHost host;
  fuzz::NullAdapter adapter;
  CZuvEngine* engine = nullptr;
};

Lan& Setup() {
  static Lan* lan = [] {
    fuzz::App();
    auto* l = new Lan();
    l->engine = new CZuvEngine(&l->host, &l->clock);
    g_engine = l->engine;
    l->clock.now += std::chrono::seconds(10);  // past the start hold-off
    g_adapters = new AdapterSet();
    g_adapters->adapters = {&l->adapter};
    CZuvEngine& e = *l->engine;
    const boost::asio::ip::udp::endpoint contact = fuzz::SinkEndpoint(), arena = fuzz::SinkEndpoint();
    e.AddContact(L"al");
    e.SetContactOnline(L"al", L"127.0.0.1", contact.port());
    e.AddArenaPeer(L"cy", L"127.0.0.1", arena.port());
    // Consoles behind the peers: unicast destinations (PSP, Xbox One, Switch).
    for (uint8_t type : {4, 3, 10}) {
      const uint8_t maker = type <= 3 ? 0x0A : type <= 8 ? 0x12 : 0x1A;
      const uint8_t mac[6] = {maker, 0x5A, type, 0x00, 0xF0, type};
      e.LearnContactDevice(contact, MacKey(mac));
      e.LearnArenaDevice(arena, MacKey(mac));
    }
    return l;
  }();
  return *lan;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Lan& lan = Setup();
  CZuvEngine& engine = *lan.engine;
  engine.currentVector = (data[0] & 1) ? L"v1" : L"";
  const unsigned switches = unsigned(data[0] >> 1) | unsigned(data[1]) << 7;
  uint8_t UserConfig::*fields[] = {
      &UserConfig::enableXboxHomebrew,      &UserConfig::enableXbox360Homebrew,
      &UserConfig::dhcpAssignXboxHomebrew,  &UserConfig::dhcpAssignXbox360Homebrew,
      &UserConfig::dhcpAssignXboxOne,       &UserConfig::dhcpAssignPs2,
      &UserConfig::dhcpAssignPs3,           &UserConfig::dhcpAssignPs4,
      &UserConfig::dhcpAssignGamecube,      &UserConfig::dhcpAssignSwitch,
  };
  for (unsigned i = 0; i < sizeof fields / sizeof fields[0]; ++i) g_config->*fields[i] = (switches >> i) & 1;
  // Each frame meets the same tables.
  engine.localConsoles.clear();
  engine.dhcpFailures.clear();
  engine.lastReportedConsole.clear();
  data += 2;
  size -= 2;
  // A copy of exactly the frame's bytes, as the pool hands it over, so a
  // read past its end is seen.
  std::vector<uint8_t> frame(data, data + size);
  lan.adapter.ProcessFrame(frame.data(), uint32_t(frame.size()));
  g_ioService.restart();
  g_ioService.poll();
  return 0;
}
