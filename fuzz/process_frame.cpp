// ProcessFrame on any captured frame (engine/MirelAdapter), with the answers
// the engine forges for its consoles and the forwarding to the peers.
//
// Input: two bytes of set-up (bit 0 of the first: vector mode; the other
// bits and the second byte: the DHCP and homebrew switches), then the frame.
//
// Besides memory errors it checks what every frame must respect: it is
// forwarded at most once, only to the peer of the current mode and only as
// its own tag letter, ';' and the frame unchanged; nothing is forwarded from
// a source that is no LAN console (no console prefix, Wii and Wii U, group
// prefixes, a device behind a peer); no answer is longer than an Ethernet
// frame.
#include "FuzzSupport.h"
#include "engine/AdapterSet.h"
#include "engine/TunnelFrame.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// The longest frame an Ethernet link carries (1500 bytes of payload and the
// header, without the frame check sequence).
constexpr uint32_t kEthernetFrameLimit = 1514;

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "process_frame: %s\n", what);
  std::abort();
}

// The capture adapter: every answer it is asked to send must fit the link.
class AnswerCheckingAdapter : public fuzz::NullAdapter {
 public:
  bool SendFrame(const uint8_t*, uint32_t length) override {
    if (length == 0 || length > kEthernetFrameLimit) Broken("an answer longer than the link allows");
    return false;
  }
};

// A peer's address: a socket on loopback, read after every input.
struct PeerSink {
  PeerSink() {
    uint16_t port = 0;
    fd = lab::LoopbackSocket(SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, &port);
    if (fd < 0) std::abort();
    endpoint = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), port);
  }
  std::vector<std::string> Take() {
    std::vector<std::string> datagrams;
    char buffer[65536];
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 0) break;
      datagrams.emplace_back(buffer, size_t(n));
    }
    return datagrams;
  }
  int fd = -1;
  boost::asio::ip::udp::endpoint endpoint;
};

struct Lan {
  fuzz::FixedClock clock;
  fuzz::QuietHost host;
  NetworkLinks links;
  AnswerCheckingAdapter adapter;
  PeerSink contact;  // the online contact "al"
  PeerSink arena;    // the vector peer "cy"
  CZuvEngine* engine = nullptr;
};

Lan& Setup() {
  static Lan* lan = [] {
    fuzz::App();
    auto* l = new Lan();
    l->engine = new CZuvEngine(&l->host, &l->clock, &l->links);
    g_engine = l->engine;
    l->clock.now += std::chrono::seconds(10);  // past the start hold-off
    l->engine->UseAdapters(std::make_unique<AdapterSet>());
    g_adapters->adapters = {&l->adapter};
    CZuvEngine& e = *l->engine;
    e.AddContact(L"al");
    e.SetContactOnline(L"al", L"127.0.0.1", l->contact.endpoint.port());
    e.AddArenaPeer(L"cy", L"127.0.0.1", l->arena.endpoint.port());
    // Consoles behind the peers: unicast destinations (PSP, Xbox One, Switch).
    for (uint8_t type : {4, 3, 10}) {
      const uint8_t maker = type <= 3 ? 0x0A : type <= 8 ? 0x12 : 0x1A;
      const uint8_t mac[6] = {maker, 0x5A, type, 0x00, 0xF0, type};
      e.LearnContactDevice(l->contact.endpoint, MacKey(mac));
      e.LearnArenaDevice(l->arena.endpoint, MacKey(mac));
    }
    fuzz::RunReady();
    l->contact.Take();
    l->arena.Take();
    return l;
  }();
  return *lan;
}

// Whether a frame from this source may reach a peer at all: a LAN console
// of a family that is forwarded, and no device of the mode's peers.
bool MayBeForwarded(const CZuvEngine& engine, const uint8_t* frame, uint32_t length, bool vectorMode) {
  if (length < kEthernetHeaderLength || length > kMaxCapturedFrame) return false;
  const int32_t type = engine.ConsoleTypeOfOui(MacPrefix(frame + 6));
  if (type < 1 || type > 10) return false;
  const uint64_t source = MacKey(frame + 6);
  return vectorMode ? engine.FindArenaPeerByMac(source) == nullptr : engine.FindContactByMac(source) == nullptr;
}

void CheckForwarding(Lan& lan, const std::vector<uint8_t>& frame, bool vectorMode) {
  const std::vector<std::string> toContact = lan.contact.Take();
  const std::vector<std::string> toArena = lan.arena.Take();
  const std::vector<std::string>& ofMode = vectorMode ? toArena : toContact;
  const std::vector<std::string>& ofOtherMode = vectorMode ? toContact : toArena;
  if (!ofOtherMode.empty()) Broken("a frame went to a peer of the other mode");
  if (ofMode.size() > 1) Broken("a frame was forwarded more than once");
  if (ofMode.empty()) return;
  if (!MayBeForwarded(*lan.engine, frame.data(), uint32_t(frame.size()), vectorMode))
    Broken("a frame was forwarded from a source that is no LAN console");
  const std::string& datagram = ofMode[0];
  const char* letters = vectorMode ? "RHBqSD" : "XGApYC";
  if (datagram.size() != frame.size() + 2 || datagram[0] == 0 || std::strchr(letters, datagram[0]) == nullptr ||
      datagram[1] != ';' || std::memcmp(datagram.data() + 2, frame.data(), frame.size()) != 0)
    Broken("a forwarded frame is not its tag letter, ';' and the frame");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Lan& lan = Setup();
  CZuvEngine& engine = *lan.engine;
  const bool vectorMode = (data[0] & 1) != 0;
  engine.currentVector = vectorMode ? L"v1" : L"";
  const unsigned switches = unsigned(data[0] >> 1) | unsigned(data[1]) << 7;
  uint8_t UserConfig::*fields[] = {
      &UserConfig::enableXboxHomebrew,     &UserConfig::enableXbox360Homebrew,
      &UserConfig::dhcpAssignXboxHomebrew, &UserConfig::dhcpAssignXbox360Homebrew,
      &UserConfig::dhcpAssignXboxOne,      &UserConfig::dhcpAssignPs2,
      &UserConfig::dhcpAssignPs3,          &UserConfig::dhcpAssignPs4,
      &UserConfig::dhcpAssignGamecube,     &UserConfig::dhcpAssignSwitch,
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
  fuzz::RunReady();
  CheckForwarding(lan, frame, vectorMode);
  return 0;
}
