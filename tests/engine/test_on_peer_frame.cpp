// Tunnel frames from peers (CZuvEngine::OnPeerFrame): the letter against the
// console types, the sender against the owner of the source console, device
// learning and its bound, counters and the injection on every adapter.
// Datagrams are handed over as the transport hands them; the transport's own
// mode filter is tested with the transport.
#include "FrameKit.h"
#include "engine/PeerMessage.h"

namespace {

using namespace framekit;
using boost::asio::ip::udp;

// Consoles behind the peers.
const Mac kXbox = Console(1, 0xE0, 1);
const Mac kXbox360 = Console(2, 0xE0, 2);
const Mac kXboxOne = Console(3, 0xE0, 3);
const Mac kPsp = Console(4, 0xE0, 4);
const Mac kVita = Console(5, 0xE0, 5);
const Mac kPs2 = Console(6, 0xE0, 6);
const Mac kPs3 = Console(7, 0xE0, 7);
const Mac kPs4 = Console(8, 0xE0, 8);
const Mac kGamecube = Console(9, 0xE0, 9);
const Mac kSwitch = Console(10, 0xE0, 10);
const Mac kWii = Console(11, 0xE0, 11);
const Mac kWiiU = Console(12, 0xE0, 12);

const udp::endpoint kAl(boost::asio::ip::make_address("198.18.0.11"), 4001);
const udp::endpoint kBo(boost::asio::ip::make_address("198.18.0.12"), 4002);
const udp::endpoint kStranger(boost::asio::ip::make_address("198.18.0.13"), 4003);
// The same address as al, another port: another engine.
const udp::endpoint kAlOtherPort(boost::asio::ip::make_address("198.18.0.11"), 4009);

Bytes Frame(const Mac& dst, const Mac& src, uint16_t sourcePort = 1000, uint16_t destinationPort = 1000) {
  return Ipv4(dst, src, Ip{10, 0, 0, 1}, Ip{10, 0, 0, 2}, sourcePort, destinationPort);
}
Bytes ArpFrame(const Mac& dst, const Mac& src) { return Arp(dst, src, Ip{10, 252, 1, 1}, Ip{10, 252, 1, 2}); }

class OnPeerFrameTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(app->ReadServerConfig(kConsolePrefixes), 12);
    engine->UseAdapters(std::make_unique<AdapterSet>());
    g_adapters->adapters = {&eth0, &eth1};
    engine->AddContact(L"al");
    engine->SetContactOnline(L"al", L"198.18.0.11", 4001);
    engine->AddContact(L"bo");
    engine->SetContactOnline(L"bo", L"198.18.0.12", 4002);
    al = engine->FindContact(L"al");
    bo = engine->FindContact(L"bo");
    peerAl = engine->AddArenaPeer(L"al", L"198.18.0.11", 4001);
    peerBo = engine->AddArenaPeer(L"bo", L"198.18.0.12", 4002);
    ui.attached = true;
    ui.received.clear();
  }

  // The datagram as the transport hands it over: in its buffer, followed by
  // a byte 0.
  void Receive(const std::string& datagram, const udp::endpoint& from) {
    std::vector<char> buffer(datagram.begin(), datagram.end());
    buffer.push_back(0);
    PeerMessage message(buffer.data(), uint32_t(datagram.size()), from);
    engine->OnPeerFrame(&message);
  }
  void Receive(char letter, const Bytes& frame, const udp::endpoint& from) { Receive(Tunnel(letter, frame), from); }

  // True when exactly `frame` was injected, once on every adapter; forgets it.
  bool Injected(const Bytes& frame) {
    bool ok = eth0.sent == std::vector<Bytes>{frame} && eth1.sent == std::vector<Bytes>{frame};
    eth0.sent.clear();
    eth1.sent.clear();
    return ok;
  }
  bool NothingInjected() { return eth0.sent.empty() && eth1.sent.empty(); }

  FakeAdapter eth0{"eth0"};
  FakeAdapter eth1{"eth1"};
  std::shared_ptr<CZuvMessengerItem> al, bo;
  std::shared_ptr<CZuvArenaItem> peerAl, peerBo;
  SteadyTime start;
};

struct LetterRow {
  const char* letters;  // messenger letter, vector letter
  const char* name;
  Bytes frame;
  bool passes;
};

std::vector<LetterRow> LetterRows() {
  return {
      {"AB", "Xbox One to Xbox One", Frame(kXboxOne, kXboxOne), true},
      {"AB", "Xbox One to broadcast", Frame(kBroadcast, kXboxOne), true},
      {"AB", "Xbox One to multicast", Frame(kMulticast, kXboxOne), false},
      {"AB", "Xbox One to Xbox 360", Frame(kXbox360, kXboxOne), false},
      {"AB", "Xbox 360 to Xbox One", Frame(kXboxOne, kXbox360), false},
      {"CD", "Switch to Switch", Frame(kSwitch, kSwitch), true},
      {"CD", "Switch to broadcast", Frame(kBroadcast, kSwitch), true},
      {"CD", "Switch to multicast", Frame(kMulticast, kSwitch), false},
      {"CD", "Gamecube to Switch", Frame(kSwitch, kGamecube), false},
      {"EF", "Wii to Wii", Frame(kWii, kWii), true},
      {"EF", "Wii to broadcast", Frame(kBroadcast, kWii), true},
      {"EF", "Wii to multicast", Frame(kMulticast, kWii), false},
      {"EF", "Wii U to Wii", Frame(kWii, kWiiU), false},
      {"KL", "Wii U to Wii U", Frame(kWiiU, kWiiU), true},
      {"KL", "Wii U to broadcast", Frame(kBroadcast, kWiiU), true},
      {"KL", "Wii U to Wii", Frame(kWii, kWiiU), false},
      {"XR", "Xbox ARP to Xbox", ArpFrame(kXbox, kXbox), true},
      {"XR", "Xbox 360 3074->14000 to broadcast", Frame(kBroadcast, kXbox360, 3074, 14000), true},
      {"XR", "Xbox One 3074->3074 to Xbox 360", Frame(kXbox360, kXboxOne, 3074, 3074), true},
      {"XR", "Xbox other ports to broadcast", Frame(kBroadcast, kXbox, 3074, 80), false},
      {"XR", "Xbox One ARP to multicast", ArpFrame(kMulticast, kXboxOne), false},
      {"XR", "PSP ARP to broadcast", ArpFrame(kBroadcast, kPsp), false},
      {"YS", "Gamecube to Gamecube", Frame(kGamecube, kGamecube), true},
      {"YS", "Gamecube to broadcast", Frame(kBroadcast, kGamecube), true},
      {"YS", "Gamecube to multicast", Frame(kMulticast, kGamecube), true},
      {"YS", "Switch to Gamecube", Frame(kGamecube, kSwitch), false},
      {"pq", "Playstation 4 to PSP", Frame(kPsp, kPs4), true},
      {"pq", "PSP to broadcast", Frame(kBroadcast, kPsp), true},
      {"pq", "PS Vita to Playstation 2", Frame(kPs2, kVita), true},
      {"pq", "Playstation 3 to multicast", Frame(kMulticast, kPs3), false},
      {"pq", "Gamecube to PSP", Frame(kPsp, kGamecube), false},
      {"pq", "no console to broadcast", Frame(kBroadcast, kNoConsole), false},
      {"pq", "PSP to no console", Frame(kNoConsole, kPsp), false},
      // G and H follow the sending side's rule.
      {"GH", "Xbox to Xbox", Frame(kXbox, kXbox), true},
      {"GH", "Xbox 360 to multicast", Frame(kMulticast, kXbox360), true},
      {"GH", "Xbox 360 to broadcast", Frame(kBroadcast, kXbox360), true},
      {"GH", "Xbox to Xbox One", Frame(kXboxOne, kXbox), false},
      {"GH", "Xbox One to Xbox", Frame(kXbox, kXboxOne), false},
      {"GH", "PSP to broadcast", Frame(kBroadcast, kPsp), false},
      {"GH", "no console to no console", Frame(kNoConsole, kNoConsole), false},
  };
}

TEST_F(OnPeerFrameTest, LetterTableInBothModes) {
  for (const LetterRow& row : LetterRows()) {
    for (int mode = 0; mode < 2; ++mode) {
      const char letter = row.letters[mode];
      SCOPED_TRACE(std::string(1, letter) + ": " + row.name);
      engine->currentVector = mode == 0 ? L"" : L"v1";
      Receive(letter, row.frame, kAl);
      if (row.passes)
        EXPECT_TRUE(Injected(row.frame));
      else
        EXPECT_TRUE(NothingInjected());
      eth0.sent.clear();
      eth1.sent.clear();
    }
  }
}

TEST_F(OnPeerFrameTest, LettersWithoutAMeaningAndSsdpAnswersAreDropped) {
  Receive('Z', Frame(kBroadcast, kPsp), kAl);
  Receive('0', Frame(kBroadcast, kPsp), kAl);
  engine->currentVector = L"v1";
  Receive("HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n", kAl);
  EXPECT_TRUE(NothingInjected());
  EXPECT_EQ(peerAl->devices.Size(), 0u);
}

TEST_F(OnPeerFrameTest, ShortDatagrams) {
  const Bytes header = Ethernet(kBroadcast, kPsp, 0x0800, 14);
  Receive('p', Bytes(header.begin(), header.begin() + 13), kAl);  // 15 bytes
  Receive("", kAl);
  Receive("p", kAl);
  Receive("p;", kAl);
  EXPECT_TRUE(NothingInjected());
  EXPECT_EQ(al->devices.Size(), 0u);
  Receive('p', header, kAl);  // 16 bytes: a bare Ethernet header
  EXPECT_TRUE(Injected(header));
}

TEST_F(OnPeerFrameTest, ConsoleOfThisLanIsNeverTakenFromAPeer) {
  al->devices.Admit(Key(kPsp), clock.Now());
  engine->localConsoles.insert(Key(kPsp));
  Receive('p', Frame(kBroadcast, kPsp), kAl);
  engine->currentVector = L"v1";
  peerAl->devices.Admit(Key(kPsp), clock.Now());
  Receive('q', Frame(kBroadcast, kPsp), kAl);
  EXPECT_TRUE(NothingInjected());
  EXPECT_EQ(engine->broadcastFromPeers.current, 0u);
}

TEST_F(OnPeerFrameTest, MessengerModeLearnsByEndpointAndAcceptsOnlyTheOwner) {
  const Bytes frame = Frame(kBroadcast, kPsp);
  Receive('p', frame, kAl);
  EXPECT_TRUE(Injected(frame));
  EXPECT_EQ(al->devices.Keys(), (std::set<uint64_t>{Key(kPsp)}));
  EXPECT_EQ(ui.received, (std::vector<std::wstring>{L"ZUV_CLIENT_REMOTE_DEVICE;al;125A0400E004;"}));

  ui.received.clear();
  Receive('p', frame, kAl);  // known now: no event
  EXPECT_TRUE(Injected(frame));
  EXPECT_TRUE(ui.received.empty());

  // al's console, sent by anyone else: another contact, an engine at al's
  // address but another port, an engine that is no contact.
  for (const udp::endpoint& other : {kBo, kAlOtherPort, kStranger}) {
    Receive('p', frame, other);
    EXPECT_TRUE(NothingInjected()) << other;
  }
  EXPECT_EQ(bo->devices.Size(), 0u);

  // A new console from an engine that is no contact: nobody learns it.
  Receive('p', Frame(kBroadcast, kVita), kStranger);
  EXPECT_TRUE(NothingInjected());
  EXPECT_EQ(engine->FindContactByMac(Key(kVita)), nullptr);
  EXPECT_TRUE(ui.received.empty());
  EXPECT_EQ(engine->broadcastFromPeers.current, 2u);
}

TEST_F(OnPeerFrameTest, MessengerModeCountsByDestinationType) {
  Receive('p', Frame(kBroadcast, kPsp), kAl);
  Receive('Y', Frame(kMulticast, kGamecube), kAl);
  Receive('Y', Frame(kGamecube, kGamecube), kAl);
  Receive('p', Frame(kPs2, kPsp), kAl);
  // The multicast frame counts in neither.
  EXPECT_EQ(engine->broadcastFromPeers.current, 1u);
  EXPECT_EQ(engine->unicastFromPeers.current, 2u);
}

TEST_F(OnPeerFrameTest, VectorModeLearnsByEndpointStampsAndCounts) {
  engine->currentVector = L"v1";
  engine->debugMode = 1;
  clock.Advance(1000);
  const SteadyTime t1 = clock.Now();
  Receive('q', Frame(kBroadcast, kPsp), kBo);
  EXPECT_EQ(peerBo->devices.Keys(), (std::set<uint64_t>{Key(kPsp)}));
  EXPECT_EQ(ui.received, (std::vector<std::wstring>{L"ZUV_CLIENT_REMOTE_ARENA_DEVICE;bo;125A0400E004;",
                                                    L"ZUV_CLIENT_CHAT;v1;Local Zuv Engine;DEBUG: bo 125A0400E004;"}));
  EXPECT_EQ(peerBo->lastBroadcastRx, t1);
  EXPECT_FALSE(peerBo->lastUnicastRx.has_value());

  clock.Advance(1000);
  Receive('S', Frame(kMulticast, kGamecube), kBo);
  EXPECT_EQ(peerBo->lastBroadcastRx, clock.Now());
  clock.Advance(1000);
  Receive('q', Frame(kPs3, kPsp), kBo);
  EXPECT_EQ(peerBo->lastUnicastRx, clock.Now());
  EXPECT_EQ(engine->broadcastFromPeers.current, 1u);
  EXPECT_EQ(engine->unicastFromPeers.current, 1u);

  // bo's console from al's endpoint, or from an engine of no vector peer.
  eth0.sent.clear();
  eth1.sent.clear();
  Receive('q', Frame(kBroadcast, kPsp), kAl);
  Receive('q', Frame(kBroadcast, kPsp), kStranger);
  Receive('q', Frame(kBroadcast, kVita), kStranger);
  EXPECT_TRUE(NothingInjected());
  EXPECT_EQ(peerAl->devices.Size(), 0u);
  EXPECT_EQ(engine->FindArenaPeerByMac(Key(kVita)), nullptr);

  // Contacts play no part in vector mode.
  al->devices.Admit(Key(kWii), clock.Now());
  Receive('F', Frame(kBroadcast, kWii), kAl);
  EXPECT_TRUE(Injected(Frame(kBroadcast, kWii)));
  EXPECT_EQ(peerAl->devices.Keys(), (std::set<uint64_t>{Key(kWii)}));
}

TEST_F(OnPeerFrameTest, NoDebugChatWithDebugModeOff) {
  engine->currentVector = L"v1";
  Receive('q', Frame(kBroadcast, kPsp), kBo);
  EXPECT_EQ(ui.received, (std::vector<std::wstring>{L"ZUV_CLIENT_REMOTE_ARENA_DEVICE;bo;125A0400E004;"}));
}

TEST_F(OnPeerFrameTest, APeerStandsForAtMost64Consoles) {
  for (int mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(mode == 0 ? "messenger" : "vector");
    engine->currentVector = mode == 0 ? L"" : L"v1";
    const char letter = mode == 0 ? 'p' : 'q';
    ConsoleTable& devices = mode == 0 ? al->devices : peerAl->devices;
    for (int i = 0; i < 64; ++i) {
      const Bytes frame = Frame(kBroadcast, Console(4, 0xD0, uint8_t(i)));
      Receive(letter, frame, kAl);
      ASSERT_TRUE(Injected(frame)) << i;
    }
    EXPECT_EQ(devices.Size(), CZuvEngine::kMaxPeerDevices);
    ui.received.clear();
    Receive(letter, Frame(kBroadcast, Console(4, 0xD0, 64)), kAl);
    EXPECT_TRUE(NothingInjected());
    EXPECT_EQ(devices.Size(), 64u);
    EXPECT_TRUE(ui.received.empty());
    // The consoles it has keep passing.
    const Bytes known = Frame(kBroadcast, Console(4, 0xD0, 7));
    Receive(letter, known, kAl);
    EXPECT_TRUE(Injected(known));
  }
}

// A full list takes a new console in place of the one seen longest ago once
// that one has been silent for 60 s, so consoles sent once (forged MACs
// through a home's engine) cannot lock that home's later consoles out for
// good. A console whose frames keep coming keeps its place.
TEST_F(OnPeerFrameTest, AFullListGivesThePlaceOfAConsoleSilentFor60s) {
  for (int mode = 0; mode < 2; ++mode) {
    SCOPED_TRACE(mode == 0 ? "messenger" : "vector");
    engine->currentVector = mode == 0 ? L"" : L"v1";
    const char letter = mode == 0 ? 'p' : 'q';
    const ConsoleTable& devices = mode == 0 ? al->devices : peerAl->devices;
    const std::wstring learned = mode == 0 ? L"ZUV_CLIENT_REMOTE_DEVICE;al;" : L"ZUV_CLIENT_REMOTE_ARENA_DEVICE;al;";
    auto console = [mode](int i) { return Console(4, uint8_t(0xC0 + mode), uint8_t(i)); };
    auto send = [&](int i, long long atMs) {
      clock.now = start + std::chrono::milliseconds(atMs);
      const Bytes frame = Frame(kBroadcast, console(i));
      Receive(letter, frame, kAl);
      return Injected(frame);
    };
    start = clock.Now() + std::chrono::hours(1);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(send(i, i)) << i;
    ui.received.clear();
    EXPECT_TRUE(send(1, 30000));  // console 1 keeps playing

    // Every place is a console seen within 60 s: dropped, as before.
    EXPECT_FALSE(send(64, 59999));
    EXPECT_TRUE(ui.received.empty());
    EXPECT_FALSE(devices.Contains(Key(console(64))));

    // Console 0 has been silent for 60 s: the newcomer takes its place.
    EXPECT_TRUE(send(64, 60000));
    EXPECT_EQ(ui.received, (std::vector<std::wstring>{learned + MacText(console(64)) + L";"}));
    EXPECT_FALSE(devices.Contains(Key(console(0))));
    // The next one takes the place of console 2, not of console 1.
    EXPECT_TRUE(send(65, 60002));
    EXPECT_TRUE(devices.Contains(Key(console(1))));
    EXPECT_FALSE(devices.Contains(Key(console(2))));
    EXPECT_EQ(devices.Size(), 64u);
  }
}

TEST_F(OnPeerFrameTest, AcceptedFrameIsWrittenOnceToEveryAdapterAndCounted) {
  const Bytes frame = Frame(kBroadcast, kPsp);
  const uint64_t window = engine->lanBytesWindow, minute = engine->lanBytesMinute;
  Receive('p', frame, kAl);
  EXPECT_TRUE(Injected(frame));
  EXPECT_EQ(engine->lanBytesWindow, window + frame.size());
  EXPECT_EQ(engine->lanBytesMinute, minute + frame.size());
}

}  // namespace
