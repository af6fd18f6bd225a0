// The classifier of captured console frames (MirelAdapter::ProcessFrame):
// frames as byte arrays on fake adapters; the tunnel frames it sends are read
// on real loopback UDP sockets standing for the peers, the answers it sends
// on the LAN are recorded by the fake adapter.
#include "FrameKit.h"

namespace {

using namespace framekit;

// Consoles on this LAN; m4.m5 give their place in the family's plan.
const Mac kXbox = Console(1, 1, 2);
const Mac kXbox360 = Console(2, 3, 4);
const Mac kXboxOne = Console(3, 5, 6);
const Mac kPsp = Console(4, 7, 8);
const Mac kVita = Console(5, 9, 10);
const Mac kPs2 = Console(6, 1, 1);
const Mac kPs3 = Console(7, 2, 2);
const Mac kPs4 = Console(8, 3, 3);
const Mac kGamecube = Console(9, 4, 4);
const Mac kSwitch = Console(10, 5, 5);
const Mac kWii = Console(11, 6, 6);
const Mac kWiiU = Console(12, 7, 7);

// Consoles behind the peer (its learned devices): unicast destinations.
const Mac kRemoteXbox = Console(1, 0xF0, 1);
const Mac kRemoteXbox360 = Console(2, 0xF0, 2);
const Mac kRemoteXboxOne = Console(3, 0xF0, 3);
const Mac kRemotePsp = Console(4, 0xF0, 4);
const Mac kRemotePs2 = Console(6, 0xF0, 6);
const Mac kRemoteSwitch = Console(10, 0xF0, 10);
// The engine's own MAC as a console addresses its gateway: no console type.
const Mac kGatewayMac = kAdapterMac;

Ip Own(const Mac& mac, uint8_t subnet) { return Ip{10, subnet, mac[4], mac[5]}; }
const Ip kSomewhere252{10, 252, 200, 1};
const Ip kSomewhere253{10, 253, 200, 1};
const Ip kSomewhere254{10, 254, 200, 1};

// Any UDP frame between two game ports.
Bytes Udp(const Mac& dst, const Mac& src, const Ip& from, uint16_t sourcePort = 1000, uint16_t destinationPort = 1000) {
  return Ipv4(dst, src, from, Ip{10, from[1], 200, 2}, sourcePort, destinationPort);
}

enum Switches : unsigned {
  kHomebrewXbox = 1u << 0,
  kHomebrewXbox360 = 1u << 1,
  kAssignXbox = 1u << 2,
  kAssignXbox360 = 1u << 3,
  kAssignXboxOne = 1u << 4,
  kAssignPs2 = 1u << 5,
  kAssignPs3 = 1u << 6,
  kAssignPs4 = 1u << 7,
  kAssignGamecube = 1u << 8,
  kAssignSwitch = 1u << 9,
  kAll = (1u << 10) - 1,
};

enum class Answer { kNone, kDhcp, kArp, kDns, kSynAck };

void ApplySwitches(unsigned s) {
  g_config->enableXboxHomebrew = (s & kHomebrewXbox) ? 1 : 0;
  g_config->enableXbox360Homebrew = (s & kHomebrewXbox360) ? 1 : 0;
  g_config->dhcpAssignXboxHomebrew = (s & kAssignXbox) ? 1 : 0;
  g_config->dhcpAssignXbox360Homebrew = (s & kAssignXbox360) ? 1 : 0;
  g_config->dhcpAssignXboxOne = (s & kAssignXboxOne) ? 1 : 0;
  g_config->dhcpAssignPs2 = (s & kAssignPs2) ? 1 : 0;
  g_config->dhcpAssignPs3 = (s & kAssignPs3) ? 1 : 0;
  g_config->dhcpAssignPs4 = (s & kAssignPs4) ? 1 : 0;
  g_config->dhcpAssignGamecube = (s & kAssignGamecube) ? 1 : 0;
  g_config->dhcpAssignSwitch = (s & kAssignSwitch) ? 1 : 0;
}

class ProcessFrameTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ui.attached = true;
    ASSERT_EQ(app->ReadServerConfig(kConsolePrefixes), 12);
    engine->UseAdapters(std::make_unique<AdapterSet>());
    g_adapters->adapters = {&eth0, &eth1};
    ApplySwitches(0);
    clock.Advance(5000);  // past the start hold-off
  }

  void AddOnlineContact(const std::wstring& name, UdpProbe& probe) {
    engine->AddContact(name);
    engine->SetContactOnline(name, L"127.0.0.1", probe.Endpoint().port());
  }
  std::shared_ptr<CZuvArenaItem> AddArenaPeer(const std::wstring& name, UdpProbe& probe) {
    return engine->AddArenaPeer(name, L"127.0.0.1", probe.Endpoint().port());
  }
  void Process(const Bytes& frame, FakeAdapter& adapter) { adapter.ProcessFrame(frame.data(), uint32_t(frame.size())); }
  void Process(const Bytes& frame) { Process(frame, eth0); }
  bool Reported(const Mac& mac) {
    std::wstring line = L"ZUV_CLIENT_DHCP_FAILURE;" + MacText(mac) + L";";
    return std::find(ui.received.begin(), ui.received.end(), line) != ui.received.end();
  }

  FakeAdapter eth0{"eth0"};
  FakeAdapter eth1{"eth1"};
};

// ---------------------------------------------------------------------------
// The family rules, every row in both modes.

struct FamilyRow {
  const char* name;
  Bytes frame;
  unsigned switches;
  char messengerTag;  // 0: not forwarded
  char vectorTag;
  Answer answer;
  bool reported;
};

std::vector<FamilyRow> FamilyRows() {
  const Ip gw252{10, 252, 0, 1}, gw253{10, 253, 0, 1}, gw254{10, 254, 0, 1};
  Bytes dhcpFromXbox = DhcpRequest(kXbox);
  Bytes psp68 = Udp(kBroadcast, kPsp, Ip{0, 0, 0, 0}, 68, 67);
  Bytes ctestQuery = DnsQuery(kGatewayMac, kSwitch, Own(kSwitch, 254));
  return {
      // Xbox and Xbox 360
      {"Xbox ARP to broadcast: system link, homebrew off", Arp(kBroadcast, kXbox, kSomewhere252, kSomewhere252), 0, 'X',
       'R', Answer::kNone, false},
      {"Xbox 360 UDP 3074->3074 to broadcast: system link", Udp(kBroadcast, kXbox360, kSomewhere252, 3074, 3074), 0,
       'X', 'R', Answer::kNone, false},
      {"Xbox UDP 14000->3074 to a remote Xbox: system link", Udp(kRemoteXbox, kXbox, kSomewhere252, 14000, 3074), 0,
       'X', 'R', Answer::kNone, false},
      {"Xbox to multicast, homebrew off", Udp(kMulticast, kXbox, Own(kXbox, 252)), 0, 0, 0, Answer::kNone, false},
      {"Xbox game port to broadcast, homebrew off", Udp(kBroadcast, kXbox, Own(kXbox, 252), 3074, 1000),
       kAll & ~kHomebrewXbox, 0, 0, Answer::kNone, false},
      {"Xbox homebrew, source port 8080", Udp(kBroadcast, kXbox, Own(kXbox, 252), 8080, 1000), kAll, 0, 0,
       Answer::kNone, false},
      {"Xbox homebrew, destination port 21", Udp(kBroadcast, kXbox, Own(kXbox, 252), 1000, 21), kAll, 0, 0,
       Answer::kNone, false},
      {"Xbox homebrew DHCP request, assigning", dhcpFromXbox, kHomebrewXbox | kAssignXbox, 0, 0, Answer::kDhcp, false},
      {"Xbox homebrew DHCP request, not assigning", dhcpFromXbox, kHomebrewXbox, 0, 0, Answer::kNone, true},
      {"Xbox homebrew, own address, to multicast", Udp(kMulticast, kXbox, Own(kXbox, 252)), kHomebrewXbox, 'G', 'H',
       Answer::kNone, false},
      {"Xbox 360 homebrew, own address, to a remote Xbox 360", Udp(kRemoteXbox360, kXbox360, Own(kXbox360, 252)),
       kHomebrewXbox360, 'G', 'H', Answer::kNone, false},
      {"Xbox 360 with only the Xbox switch on", Udp(kBroadcast, kXbox360, Own(kXbox360, 252)), kHomebrewXbox, 0, 0,
       Answer::kNone, false},
      {"Xbox homebrew, address of another family", Udp(kBroadcast, kXbox, Own(kXbox, 253)), kHomebrewXbox, 0, 0,
       Answer::kNone, true},
      {"Xbox homebrew, own address, to an Xbox One", Udp(kRemoteXboxOne, kXbox, Own(kXbox, 252)), kHomebrewXbox, 0, 0,
       Answer::kNone, false},
      // Xbox One
      {"Xbox One 3074->14000 to a remote Xbox One, any address",
       Udp(kRemoteXboxOne, kXboxOne, Ip{192, 168, 1, 9}, 3074, 14000), 0, 'X', 'R', Answer::kNone, false},
      {"Xbox One DHCP request, assigning", DhcpRequest(kXboxOne), kAssignXboxOne, 0, 0, Answer::kDhcp, false},
      {"Xbox One DHCP request, not assigning", DhcpRequest(kXboxOne), kAll & ~kAssignXboxOne, 0, 0, Answer::kNone,
       true},
      {"Xbox One ARP for its gateway to broadcast: system link first",
       Arp(kBroadcast, kXboxOne, Own(kXboxOne, 252), gw252), 0, 'X', 'R', Answer::kNone, false},
      {"Xbox One ARP for its gateway to multicast: answered", Arp(kMulticast, kXboxOne, Own(kXboxOne, 252), gw252), 0,
       'A', 'B', Answer::kArp, false},
      {"Xbox One ARP for its gateway from a wrong address", Arp(kMulticast, kXboxOne, Own(kXboxOne, 253), gw252), 0, 0,
       0, Answer::kArp, true},
      {"Xbox One, own address, to multicast", Udp(kMulticast, kXboxOne, Own(kXboxOne, 252)), 0, 'A', 'B', Answer::kNone,
       false},
      {"Xbox One, own address, to an Xbox 360", Udp(kRemoteXbox360, kXboxOne, Own(kXboxOne, 252)), 0, 0, 0,
       Answer::kNone, false},
      // PSP and PS Vita
      {"PSP DHCP request", psp68, kAll, 0, 0, Answer::kNone, false},
      {"PSP to multicast", Udp(kMulticast, kPsp, Ip{192, 168, 0, 5}), 0, 0, 0, Answer::kNone, false},
      {"PSP to broadcast, any address", Udp(kBroadcast, kPsp, Ip{192, 168, 0, 5}), 0, 'p', 'q', Answer::kNone, false},
      {"PS Vita to a remote PSP", Udp(kRemotePsp, kVita, Ip{192, 168, 0, 6}), 0, 'p', 'q', Answer::kNone, false},
      {"PS Vita to a remote Playstation 2", Udp(kRemotePs2, kVita, Ip{192, 168, 0, 6}), 0, 0, 0, Answer::kNone, false},
      // Playstation 2, 3, 4
      {"Playstation 3 DHCP request, not assigning", DhcpRequest(kPs3), kAll & ~kAssignPs3, 0, 0, Answer::kNone, true},
      {"Playstation 3 DHCP request, assigning", DhcpRequest(kPs3), kAssignPs3, 0, 0, Answer::kDhcp, false},
      {"Playstation 2 DHCP request with only the PS3 switch", DhcpRequest(kPs2), kAssignPs3, 0, 0, Answer::kNone, true},
      {"Playstation 4 DHCP request, assigning", DhcpRequest(kPs4, 3), kAssignPs4, 0, 0, Answer::kDhcp, false},
      {"Playstation 4 ARP for its gateway", Arp(kBroadcast, kPs4, Own(kPs4, 253), gw253, 60), 0, 'p', 'q', Answer::kArp,
       false},
      {"Playstation 4, own address, to multicast", Udp(kMulticast, kPs4, Own(kPs4, 253)), 0, 'p', 'q', Answer::kNone,
       false},
      {"Playstation 2, Xbox family address", Udp(kBroadcast, kPs2, Own(kPs2, 252)), 0, 0, 0, Answer::kNone, true},
      {"Playstation ARP probe without an address", Arp(kBroadcast, kPs2, Ip{0, 0, 0, 0}, Own(kPs2, 253)), 0, 'p', 'q',
       Answer::kNone, false},
      {"Playstation ARP probe for its gateway: not answered", Arp(kBroadcast, kPs2, Ip{0, 0, 0, 0}, gw253), 0, 'p', 'q',
       Answer::kNone, false},
      {"Playstation 3 to a remote PSP", Udp(kRemotePsp, kPs3, Own(kPs3, 253)), 0, 0, 0, Answer::kNone, false},
      // Gamecube
      {"Gamecube DHCP request, assigning", DhcpRequest(kGamecube), kAssignGamecube, 0, 0, Answer::kDhcp, false},
      {"Gamecube ARP for its gateway", Arp(kBroadcast, kGamecube, Own(kGamecube, 254), gw254), 0, 'Y', 'S',
       Answer::kArp, false},
      {"Gamecube, own address, to multicast", Udp(kMulticast, kGamecube, Own(kGamecube, 254)), 0, 'Y', 'S',
       Answer::kNone, false},
      {"Gamecube to a remote Switch", Udp(kRemoteSwitch, kGamecube, Own(kGamecube, 254)), 0, 0, 0, Answer::kNone,
       false},
      // Switch
      {"Switch DHCP request, assigning", DhcpRequest(kSwitch), kAssignSwitch, 0, 0, Answer::kDhcp, false},
      {"Switch DHCP request, not assigning", DhcpRequest(kSwitch), 0, 0, 0, Answer::kNone, true},
      {"Switch connection-test query to its gateway", DnsQuery(kGatewayMac, kSwitch, Own(kSwitch, 254)), 0, 0, 0,
       Answer::kDns, false},
      {"Switch connection-test query to broadcast: answered and forwarded",
       DnsQuery(kBroadcast, kSwitch, Own(kSwitch, 254)), 0, 'C', 'D', Answer::kDns, false},
      {"Switch query for another name", DnsQuery(kGatewayMac, kSwitch, Own(kSwitch, 254), "other"), 0, 0, 0,
       Answer::kNone, false},
      {"Switch SYN to its gateway's port 80", TcpSegment(kGatewayMac, kSwitch, Own(kSwitch, 254), gw254, 80, 0x02), 0,
       0, 0, Answer::kSynAck, false},
      {"Switch SYN-ACK to its gateway's port 80", TcpSegment(kGatewayMac, kSwitch, Own(kSwitch, 254), gw254, 80, 0x12),
       0, 0, 0, Answer::kNone, false},
      {"Switch SYN to another address", TcpSegment(kGatewayMac, kSwitch, Own(kSwitch, 254), kSomewhere254, 80, 0x02), 0,
       0, 0, Answer::kNone, false},
      {"Switch connection test from a wrong address: answered, then reported",
       DnsQuery(kGatewayMac, kSwitch, Ip{192, 168, 0, 7}), 0, 0, 0, Answer::kDns, true},
      {"Switch, own address, to a remote Switch", Udp(kRemoteSwitch, kSwitch, Own(kSwitch, 254)), 0, 'C', 'D',
       Answer::kNone, false},
      // Never forwarded
      {"Wii to broadcast", Udp(kBroadcast, kWii, Own(kWii, 254)), kAll, 0, 0, Answer::kNone, false},
      {"Wii U to broadcast", Udp(kBroadcast, kWiiU, Own(kWiiU, 254)), kAll, 0, 0, Answer::kNone, false},
      {"broadcast prefix as source", Udp(kBroadcast, Mac{0xFF, 0xFF, 0xFF, 0, 0, 1}, kSomewhere253), kAll, 0, 0,
       Answer::kNone, false},
      {"multicast prefix as source", Udp(kBroadcast, Mac{0x01, 0x00, 0x5E, 0, 0, 1}, kSomewhere253), kAll, 0, 0,
       Answer::kNone, false},
      {"no console", Udp(kBroadcast, kNoConsole, kSomewhere253), kAll, 0, 0, Answer::kNone, false},
      // Short frames
      {"13 bytes", Ethernet(kBroadcast, kPsp, 0x0800, 13), 0, 0, 0, Answer::kNone, false},
      {"14-byte PSP frame", Ethernet(kBroadcast, kPsp, 0x0800, 14), 0, 'p', 'q', Answer::kNone, false},
      {"14-byte Switch frame: no address to check", Ethernet(kBroadcast, kSwitch, 0x0800, 14), kAll, 0, 0,
       Answer::kNone, true},
      {"14-byte Xbox homebrew frame: no ports, no address", Ethernet(kBroadcast, kXbox, 0x0800, 14), kAll, 0, 0,
       Answer::kNone, true},
      {"36-byte Xbox homebrew DHCP request: too short to answer",
       Bytes(dhcpFromXbox.begin(), dhcpFromXbox.begin() + 36), kAll, 0, 0, Answer::kNone, false},
      {"60-byte connection-test query: too short for a question name",
       Bytes(ctestQuery.begin(), ctestQuery.begin() + 60), 0, 0, 0, Answer::kNone, false},
      {"61-byte connection-test query: answered", Bytes(ctestQuery.begin(), ctestQuery.begin() + 61), 0, 0, 0,
       Answer::kDns, false},
      {"42-byte Playstation 3 ARP for its gateway", Arp(kBroadcast, kPs3, Own(kPs3, 253), gw253), 0, 'p', 'q',
       Answer::kArp, false},
      {"30-byte Playstation ARP: no sender address", Arp(kBroadcast, kPs3, Own(kPs3, 253), gw253, 30), 0, 0, 0,
       Answer::kNone, true},
  };
}

size_t AnswerLength(Answer a) {
  switch (a) {
    case Answer::kDhcp: return LanAnswers::kDhcpFrameLength;
    case Answer::kArp: return LanAnswers::kArpFrameLength;
    case Answer::kDns: return LanAnswers::kDnsFrameLength;
    case Answer::kSynAck: return LanAnswers::kSynAckFrameLength;
    default: return 0;
  }
}

class FamilyRulesTest : public ProcessFrameTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FamilyRulesTest, EveryRow) {
  const bool vectorMode = GetParam();
  UdpProbe peer;
  // The peer stands behind the remote consoles, as contact and as vector
  // peer; only the one of the mode is used.
  AddOnlineContact(L"al", peer);
  auto arena = AddArenaPeer(L"al", peer);
  for (const Mac& m : {kRemoteXbox, kRemoteXbox360, kRemoteXboxOne, kRemotePsp, kRemotePs2, kRemoteSwitch}) {
    engine->FindContact(L"al")->devices.Admit(Key(m), clock.Now());
    arena->devices.Admit(Key(m), clock.Now());
  }
  if (vectorMode) engine->currentVector = L"v1";

  for (FamilyRow& row : FamilyRows()) {
    SCOPED_TRACE(row.name);
    // The frame as a buffer of its own length, so a read past it is seen.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[row.frame.size()]);
    std::copy(row.frame.begin(), row.frame.end(), exact.get());
    ApplySwitches(row.switches);
    // Each row's console is new to the engine, whatever an earlier row told.
    engine->localConsoles.clear();
    engine->dhcpFailures.clear();
    engine->localConsoleTable.Clear();
    engine->dhcpFailureTable.Clear();
    eth0.sent.clear();
    ui.received.clear();

    eth0.ProcessFrame(exact.get(), uint32_t(row.frame.size()));

    const char tag = vectorMode ? row.vectorTag : row.messengerTag;
    std::vector<std::string> expected;
    if (tag != 0) expected.push_back(Tunnel(tag, row.frame));
    EXPECT_EQ(Datagrams(peer), expected);

    if (row.answer == Answer::kNone) {
      EXPECT_TRUE(eth0.sent.empty());
    } else {
      EXPECT_EQ(eth0.sent.size(), 1u);
      if (eth0.sent.size() == 1) {
        const Bytes& answer = eth0.sent[0];
        EXPECT_EQ(answer.size(), AnswerLength(row.answer));
        EXPECT_TRUE(std::equal(row.frame.begin() + 6, row.frame.begin() + 12, answer.begin()));  // to the console
        EXPECT_TRUE(std::equal(kAdapterMac.begin(), kAdapterMac.end(), answer.begin() + 6));     // from us
      }
    }
    EXPECT_TRUE(eth1.sent.empty());

    EXPECT_EQ(Reported(Mac{row.frame[6], row.frame[7], row.frame[8], row.frame[9], row.frame[10], row.frame[11]}),
              row.reported);
    // Every frame of a known prefix registers its console; a report takes
    // the registration back.
    if (row.frame.size() >= 14) {
      const bool known = engine->ConsoleTypeOfOui(MacPrefix(row.frame.data() + 6)) != 0;
      EXPECT_EQ(engine->IsLocalConsole(MacKey(row.frame.data() + 6)), known && !row.reported);
    } else {
      EXPECT_TRUE(engine->localConsoles.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, FamilyRulesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Vector" : "Messenger";
                         });

// The DHCP answer is the console's group's own offer, with its address in
// the family plan, to the console and from the adapter's address.
TEST_F(ProcessFrameTest, DhcpAnswerCarriesTheFamilyAddress) {
  UdpProbe peer;
  AddOnlineContact(L"al", peer);
  ApplySwitches(kAssignGamecube);
  Process(DhcpRequest(kGamecube, 1));
  ASSERT_EQ(eth0.sent.size(), 1u);
  const Bytes& offer = eth0.sent[0];
  EXPECT_EQ(Bytes(offer.begin() + 58, offer.begin() + 62), (Bytes{10, 254, kGamecube[4], kGamecube[5]}));
  EXPECT_TRUE(Datagrams(peer).empty());
  // An answered request leaves the adapter set as it was.
  EXPECT_EQ(g_adapters->adapters.size(), 2u);
}

// ---------------------------------------------------------------------------
// Hold-off, loop guard, registration

TEST_F(ProcessFrameTest, HoldOffAfterStartAndAfterEnteringAVector) {
  UdpProbe peer;
  AddOnlineContact(L"al", peer);
  auto arena = AddArenaPeer(L"bo", peer);
  const Bytes frame = Udp(kBroadcast, kPsp, Ip{192, 168, 0, 5});

  engine->startedAt = clock.Now();
  clock.Advance(4900);
  Process(frame);
  EXPECT_TRUE(Datagrams(peer).empty());
  EXPECT_FALSE(engine->IsLocalConsole(Key(kPsp)));
  clock.Advance(100);
  Process(frame);
  EXPECT_EQ(Datagrams(peer), (std::vector<std::string>{Tunnel('p', frame)}));

  engine->currentVector = L"v1";
  engine->vectorEnteredAt = clock.Now();
  clock.Advance(4999);
  Process(frame);
  EXPECT_TRUE(Datagrams(peer).empty());
  clock.Advance(1);
  Process(frame);
  EXPECT_EQ(Datagrams(peer), (std::vector<std::string>{Tunnel('q', frame)}));
}

TEST_F(ProcessFrameTest, LoopGuardConsultsTheTableOfTheMode) {
  UdpProbe contactProbe, arenaProbe;
  AddOnlineContact(L"al", contactProbe);
  auto arena = AddArenaPeer(L"bo", arenaProbe);
  const Bytes frame = Udp(kBroadcast, kPsp, Ip{192, 168, 0, 5});
  // The console is also local: the loop guard still wins.
  engine->localConsoles.insert(Key(kPsp));
  engine->FindContact(L"al")->devices.Admit(Key(kPsp), clock.Now());
  ui.received.clear();

  Process(frame);  // messenger mode: a contact's device
  EXPECT_TRUE(Datagrams(contactProbe).empty());
  EXPECT_TRUE(ui.received.empty());
  EXPECT_EQ(g_adapters->adapters.size(), 2u);

  engine->currentVector = L"v1";  // vector mode: contacts are not consulted
  Process(frame);
  EXPECT_EQ(Datagrams(arenaProbe), (std::vector<std::string>{Tunnel('q', frame)}));

  arena->devices.Admit(Key(kPsp), clock.Now());
  Process(frame);
  EXPECT_TRUE(Datagrams(arenaProbe).empty());
}

TEST_F(ProcessFrameTest, NewConsoleIsRegisteredOnceWithLineServerReportAndUiEvent) {
  engine->attached = 1;
  engine->syncedServerName = L"Test Sylvane One";
  const Bytes frame = Udp(kBroadcast, kPsp, Ip{192, 168, 0, 5});
  testing::internal::CaptureStdout();
  Process(frame);
  Process(frame);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Found local console: 12:5A:04:00:07:08\n");
  EXPECT_EQ(ui.received, (std::vector<std::wstring>{L"ZUV_CLIENT_LOCAL_DEVICE;125A04000708;"}));
  EXPECT_EQ(SylvaneLines(), (std::vector<std::string>{"ZUV_LOCAL_CONSOLE;125A04000708;"}));
  EXPECT_EQ(engine->lastReportedConsole, L"125A04000708");
}

TEST_F(ProcessFrameTest, NoServerReportWhileNotAttachedOrNotSynced) {
  Process(Udp(kBroadcast, kPsp, Ip{192, 168, 0, 5}));
  engine->attached = 1;  // attached, but the server's name is not known yet
  Process(Udp(kBroadcast, kVita, Ip{192, 168, 0, 6}));
  EXPECT_TRUE(SylvaneLines().empty());
  EXPECT_EQ(engine->localConsoles.size(), 2u);
}

// A console whose address breaks its family's plan is registered and
// reported once. While it stands on the failure list, its frames that break
// the plan again are dropped with nothing said: a console on the home
// router's address would otherwise make a console line and two UI events at
// every frame, and two of them a Sylvane line each. A frame that keeps the
// plan, or a DHCP request the engine answers, registers it again as a new
// console (told so here a minute after it was told found: sooner, the
// telling waits, as the tests below show).
TEST_F(ProcessFrameTest, AConsoleOutsideItsPlanIsToldOnceUntilItKeepsThePlan) {
  engine->attached = 1;
  engine->syncedServerName = L"Test Sylvane One";
  UdpProbe peer;
  AddOnlineContact(L"al", peer);
  const Bytes ps3Off = Udp(kBroadcast, kPs3, Ip{192, 168, 1, 20});
  const Bytes ps4Off = Udp(kBroadcast, kPs4, Ip{192, 168, 1, 20});
  const Bytes ps3In = Udp(kBroadcast, kPs3, Own(kPs3, 253));
  const Bytes xboxOneOff = Udp(kMulticast, kXboxOne, Ip{192, 168, 1, 20});
  const Bytes xboxOneLink = Udp(kBroadcast, kXboxOne, Ip{192, 168, 1, 20}, 3074, 3074);
  const Bytes aMinute;  // no frame: a minute passes
  auto line = [](const Mac& m) {
    char text[64];
    std::snprintf(text, sizeof text, "Found local console: %02X:%02X:%02X:%02X:%02X:%02X\n", m[0], m[1], m[2], m[3],
                  m[4], m[5]);
    return std::string(text);
  };
  auto found = [](const Mac& m) { return L"ZUV_CLIENT_LOCAL_DEVICE;" + MacText(m) + L";"; };
  auto failed = [](const Mac& m) { return L"ZUV_CLIENT_DHCP_FAILURE;" + MacText(m) + L";"; };
  auto report = [](const Mac& m) { return "ZUV_LOCAL_CONSOLE;" + ToNarrow(MacText(m)) + ";"; };
  struct Case {
    const char* name;
    unsigned switches;
    std::vector<Bytes> frames;
    std::string out;
    std::vector<std::wstring> events;
    std::vector<std::string> sylvane;
    std::vector<std::string> forwarded;
    size_t answers;
    std::set<uint64_t> failures;  // and local consoles: none other
    std::set<uint64_t> local;
  };
  const Case cases[] = {
      {"one console, every frame off the plan",
       0,
       {ps3Off, ps3Off, ps3Off},
       line(kPs3),
       {found(kPs3), failed(kPs3)},
       {report(kPs3)},
       {},
       0,
       {Key(kPs3)},
       {}},
      {"two consoles off the plan, frames alternating",
       0,
       {ps3Off, ps4Off, ps3Off, ps4Off, ps3Off, ps4Off},
       line(kPs3) + line(kPs4),
       {found(kPs3), failed(kPs3), found(kPs4), failed(kPs4)},
       {report(kPs3), report(kPs4)},
       {},
       0,
       {Key(kPs3), Key(kPs4)},
       {}},
      {"off the plan, then in it a minute later: registered again, and its frames cross",
       0,
       {ps3Off, ps3Off, aMinute, ps3In, ps3In},
       line(kPs3) + line(kPs3),
       {found(kPs3), failed(kPs3), found(kPs3)},
       {report(kPs3)},
       {Tunnel('p', ps3In), Tunnel('p', ps3In)},
       0,
       {},
       {Key(kPs3)}},
      {"off the plan, then a minute later a DHCP request that is answered: registered again",
       kAssignPs3,
       {ps3Off, ps3Off, aMinute, DhcpRequest(kPs3)},
       line(kPs3) + line(kPs3),
       {found(kPs3), failed(kPs3), found(kPs3)},
       {report(kPs3)},
       {},
       1,
       {},
       {Key(kPs3)}},
      {"off the plan, then a DHCP request with leases off: it breaks the plan again",
       0,
       {ps3Off, DhcpRequest(kPs3)},
       line(kPs3),
       {found(kPs3), failed(kPs3)},
       {report(kPs3)},
       {},
       0,
       {Key(kPs3)},
       {}},
      {"an Xbox One off the plan: its system-link frames still cross, with nothing said",
       0,
       {xboxOneOff, xboxOneLink, xboxOneOff, xboxOneLink},
       line(kXboxOne),
       {found(kXboxOne), failed(kXboxOne)},
       {report(kXboxOne)},
       {Tunnel('X', xboxOneLink), Tunnel('X', xboxOneLink)},
       0,
       {Key(kXboxOne)},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->localConsoles.clear();
    engine->dhcpFailures.clear();
    engine->localConsoleTable.Clear();
    engine->dhcpFailureTable.Clear();
    engine->lastReportedConsole.clear();
    ApplySwitches(c.switches);
    ui.received.clear();
    eth0.sent.clear();
    SylvaneLines();
    testing::internal::CaptureStdout();
    for (const Bytes& frame : c.frames) {
      if (frame.empty())
        clock.Advance(60000);
      else
        Process(frame);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(ui.received, c.events);
    EXPECT_EQ(SylvaneLines(), c.sylvane);
    EXPECT_EQ(Datagrams(peer), c.forwarded);
    EXPECT_EQ(eth0.sent.size(), c.answers);
    EXPECT_EQ(engine->dhcpFailures, c.failures);
    EXPECT_EQ(engine->localConsoles, c.local);
  }
}

// What one console was told: its console lines, ZUV_CLIENT_LOCAL_DEVICE and
// ZUV_CLIENT_DHCP_FAILURE events, and ZUV_LOCAL_CONSOLE lines.
struct Told {
  size_t lines, found, failed, reported;
  bool operator==(const Told& o) const {
    return lines == o.lines && found == o.found && failed == o.failed && reported == o.reported;
  }
};
std::ostream& operator<<(std::ostream& os, const Told& t) {
  return os << "{lines " << t.lines << ", found " << t.found << ", failed " << t.failed << ", reported " << t.reported
            << "}";
}

Told CountTold(const Mac& mac, const std::string& out, const std::vector<std::wstring>& events,
               const std::vector<std::string>& sylvane) {
  char line[64];
  std::snprintf(line, sizeof line, "Found local console: %02X:%02X:%02X:%02X:%02X:%02X\n", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
  Told told{0, 0, 0, 0};
  for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++told.lines;
  told.found = size_t(std::count(events.begin(), events.end(), L"ZUV_CLIENT_LOCAL_DEVICE;" + MacText(mac) + L";"));
  told.failed = size_t(std::count(events.begin(), events.end(), L"ZUV_CLIENT_DHCP_FAILURE;" + MacText(mac) + L";"));
  told.reported =
      size_t(std::count(sylvane.begin(), sylvane.end(), "ZUV_LOCAL_CONSOLE;" + ToNarrow(MacText(mac)) + ";"));
  return told;
}

// What the engine said (console lines, UI events, Sylvane lines) while `run`
// ran.
struct EngineSaid {
  std::string out;
  std::vector<std::wstring> events;
  std::vector<std::string> sylvane;
  Told Of(const Mac& mac) const { return CountTold(mac, out, events, sylvane); }
  bool Nothing() const { return out.empty() && events.empty() && sylvane.empty(); }
};

class TellingTest : public ProcessFrameTest {
 protected:
  void SetUp() override {
    ProcessFrameTest::SetUp();
    engine->attached = 1;
    engine->syncedServerName = L"Test Sylvane One";
  }
  EngineSaid SaidWhile(const std::function<void()>& run) {
    ui.received.clear();
    SylvaneLines();
    testing::internal::CaptureStdout();
    run();
    EngineSaid said;
    said.out = testing::internal::GetCapturedStdout();
    said.events = ui.received;
    said.sylvane = SylvaneLines();
    return said;
  }
  void ForgetConsoles() {
    engine->localConsoles.clear();
    engine->dhcpFailures.clear();
    engine->localConsoleTable.Clear();
    engine->dhcpFailureTable.Clear();
    engine->lastReportedConsole.clear();
  }
};

// A console is told found, and told failed, each at most once a minute,
// whatever its frames do; what becomes of each frame (forwarded, answered,
// dropped) and the tables follow the frame at once. One LAN host alternating
// for 10 s a frame that keeps the plan (the console's plan address, an
// address probe from 0.0.0.0, a DHCP discover the engine answers) with one
// from the router's address, for one console or two, makes one console line,
// one ZUV_LOCAL_CONSOLE line and one pair of UI events per console. When the
// minute since it was told found ends, a console whose latest frame kept the
// plan is told found once; one whose latest frame broke it was told so
// already.
TEST_F(TellingTest, AConsoleIsToldAtMostOnceAMinuteWhateverItsFramesDo) {
  UdpProbe peer;
  AddOnlineContact(L"al", peer);
  ApplySwitches(kAssignPs3 | kAssignPs4);
  enum class Keeps { kPlanAddress, kAddressProbe, kDhcpDiscover };
  auto keeping = [](Keeps kind, const Mac& m) {
    switch (kind) {
      case Keeps::kAddressProbe: return Arp(kBroadcast, m, Ip{0, 0, 0, 0}, Own(m, 253));
      case Keeps::kDhcpDiscover: return DhcpRequest(m);
      case Keeps::kPlanAddress: break;
    }
    return Udp(kBroadcast, m, Own(m, 253));
  };
  auto breaking = [](const Mac& m) { return Udp(kBroadcast, m, Ip{192, 168, 1, 1}); };
  struct Case {
    const char* name;
    std::vector<Mac> consoles;
    Keeps keeps;
    bool endsOffThePlan;  // the last frame of each console breaks the plan
  };
  const Case cases[] = {
      {"one console, its plan address and the router's", {kPs3}, Keeps::kPlanAddress, false},
      {"two consoles, their plan addresses and the router's", {kPs3, kPs4}, Keeps::kPlanAddress, false},
      {"two consoles, address probes and the router's address", {kPs3, kPs4}, Keeps::kAddressProbe, false},
      {"two consoles, DHCP discovers and the router's address", {kPs3, kPs4}, Keeps::kDhcpDiscover, false},
      {"two consoles, the router's address last", {kPs3, kPs4}, Keeps::kPlanAddress, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgetConsoles();
    eth0.sent.clear();
    Datagrams(peer);
    const SteadyTime start = clock.Now();
    size_t answers = 0;
    const EngineSaid flood = SaidWhile([&] {
      // 100 rounds in 10 s, each console's two frames in turn.
      for (int round = 0; round <= 100; ++round) {
        clock.now = start + std::chrono::milliseconds(round * 100);
        std::vector<std::string> crossing;
        for (const Mac& m : c.consoles) {
          const Bytes keep = keeping(c.keeps, m);
          Process(keep);
          if (c.keeps == Keeps::kDhcpDiscover)
            ++answers;
          else
            crossing.push_back(Tunnel('p', keep));
          if (round < 100 || c.endsOffThePlan) Process(breaking(m));
        }
        ASSERT_EQ(Datagrams(peer), crossing) << "round " << round;
      }
    });
    EXPECT_EQ(eth0.sent.size(), answers);
    for (const Mac& m : c.consoles) {
      SCOPED_TRACE(ToNarrow(MacText(m)));
      EXPECT_EQ(flood.Of(m), (Told{1, 1, 1, 1}));
      EXPECT_EQ(engine->IsLocalConsole(Key(m)), !c.endsOffThePlan);
      EXPECT_EQ(engine->dhcpFailures.count(Key(m)) != 0, c.endsOffThePlan);
    }

    clock.now = start + std::chrono::milliseconds(59999);
    EXPECT_TRUE(SaidWhile([&] { engine->OnSecondTimer(); }).Nothing());
    clock.now = start + std::chrono::seconds(60);
    const EngineSaid minuteEnds = SaidWhile([&] { engine->OnSecondTimer(); });
    for (const Mac& m : c.consoles) {
      SCOPED_TRACE(ToNarrow(MacText(m)));
      // The server hears of a console again once another was reported.
      const size_t reported = c.consoles.size() > 1 ? 1 : 0;
      EXPECT_EQ(minuteEnds.Of(m), c.endsOffThePlan ? (Told{0, 0, 0, 0}) : (Told{1, 1, 0, reported}));
    }
    clock.now = start + std::chrono::minutes(3);
    EXPECT_TRUE(SaidWhile([&] { engine->OnSecondTimer(); }).Nothing());
  }
}

// One console's frames in and out of its plan, and the second timer's ticks:
// what is told at each, and whether it is a local console (that follows each
// frame at once). A telling held back is told when the minute since the last
// telling of its kind ends, unless the console is back to what it was told.
TEST_F(TellingTest, ATellingHeldBackIsToldWhenItsMinuteEnds) {
  const Bytes in = Udp(kBroadcast, kPs3, Own(kPs3, 253));
  const Bytes off = Udp(kBroadcast, kPs3, Ip{192, 168, 1, 1});
  const Bytes tick;  // no frame: the second timer's tick
  struct Step {
    long long atMs;
    const Bytes& frame;
    Told told;
    bool local;
  };
  const Step steps[] = {
      {0, in, {1, 1, 0, 1}, true},          // a new console: found
      {50000, off, {0, 0, 1, 0}, false},    // failed
      {59999, in, {0, 0, 0, 0}, true},      // found again before the minute since 0 ends: held back
      {59999, tick, {0, 0, 0, 0}, true},    // not yet
      {60000, tick, {1, 1, 0, 0}, true},    // that minute ended (no Sylvane line: the console last reported)
      {61000, off, {0, 0, 0, 0}, false},    // failed before the minute since 50 s ends: held back
      {109999, tick, {0, 0, 0, 0}, false},  // not yet
      {110000, tick, {0, 0, 1, 0}, false},  // that minute ended
      {111000, in, {0, 0, 0, 0}, true},     // held back until 120 s
      {112000, off, {0, 0, 0, 0}, false},   // back to what it was told
      {120000, tick, {0, 0, 0, 0}, false},  // nothing to tell
      {130000, in, {1, 1, 0, 0}, true},     // the minute since 60 s is over: told at once
      {130001, off, {0, 0, 0, 0}, false},   // held back until 170 s
      {130002, in, {0, 0, 0, 0}, true},     // back to what it was told
      {170000, tick, {0, 0, 0, 0}, true},   // nothing to tell
  };
  const SteadyTime start = clock.Now();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.atMs);
    clock.now = start + std::chrono::milliseconds(step.atMs);
    const EngineSaid said = SaidWhile([&] {
      if (step.frame.empty())
        engine->OnSecondTimer();
      else
        Process(step.frame);
    });
    EXPECT_EQ(said.Of(kPs3), step.told);
    EXPECT_EQ(said.events.size(), step.told.found + step.told.failed);
    EXPECT_EQ(engine->IsLocalConsole(Key(kPs3)), step.local);
  }
}

// The engine's own second timer tells what was held back.
TEST_F(TellingTest, TheSecondTimerTellsWhatWasHeldBack) {
  Process(Udp(kBroadcast, kPs3, Ip{192, 168, 1, 1}));  // found and failed
  const EngineSaid held = SaidWhile([&] { Process(Udp(kBroadcast, kPs3, Own(kPs3, 253))); });
  EXPECT_TRUE(held.Nothing());
  clock.Advance(60000);
  const EngineSaid told = SaidWhile([&] {
    engine->secondTimer.Start();
    EXPECT_TRUE(RunUntil([&] { return !ui.received.empty(); }, 5000));
  });
  EXPECT_EQ(told.Of(kPs3), (Told{1, 1, 0, 0}));
}

// The local console table and the DHCP failure list hold 256 consoles each,
// with the time each was last seen. A full table takes a new console in
// place of the one seen longest ago, silently, once that one has been silent
// for 60 s; before that the newcomer is not taken and nothing at all is said
// about it. Each case fills a table with consoles 0..255 seen at 0..255 ms,
// may see console 0 again, then sends newcomers.
//
// "local": PSP broadcasts; a console taken is announced by a console line, a
// Sylvane line and a ZUV_CLIENT_LOCAL_DEVICE event. "failure": Playstation 3
// frames from outside the plan; such a console keeps its place among the
// local consoles, so both tables fill with the same consoles, and a console
// taken is announced as above and by a ZUV_CLIENT_DHCP_FAILURE event.
struct Newcomer {
  long long atMs;
  int displaced;  // the console that gives its place; -1: refused
};
struct TableCase {
  const char* name;
  long long seenAgainAtMs;  // console 0 is seen again then; -1: never
  std::vector<Newcomer> newcomers;
};

class ConsoleTableTest : public ProcessFrameTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool Failures() const { return GetParam(); }
  Mac Nth(size_t i) const { return Console(Failures() ? 7 : 4, uint8_t(0x80 | i >> 8), uint8_t(i)); }
  Bytes FrameOf(const Mac& mac) const {
    // A Playstation 3 with an address of another family breaks the plan.
    return Udp(kBroadcast, mac, Failures() ? Ip{192, 168, 1, 20} : Ip{192, 168, 0, 5});
  }
  const std::set<uint64_t>& Table() const { return Failures() ? engine->dhcpFailures : engine->localConsoles; }
  // The places of Table(): how many, and when a console was last seen.
  size_t Places() const { return Failures() ? engine->dhcpFailureTable.Size() : engine->localConsoleTable.Size(); }
  SteadyStamp PlaceSeen(const Mac& mac) const {
    return Failures() ? engine->dhcpFailureTable.LastSeen(Key(mac)) : engine->localConsoleTable.LastSeen(Key(mac));
  }

  // What one frame made the engine say: console lines, UI events, Sylvane
  // lines.
  struct Said {
    std::string out;
    std::vector<std::wstring> events;
    std::vector<std::string> sylvane;
  };
  Said Send(const Bytes& frame) {
    ui.received.clear();
    testing::internal::CaptureStdout();
    Process(frame);
    Said said;
    said.out = testing::internal::GetCapturedStdout();
    said.events = ui.received;
    said.sylvane = SylvaneLines();
    return said;
  }
  Said Expected(const Mac& mac) const {
    char line[64];
    std::snprintf(line, sizeof line, "Found local console: %02X:%02X:%02X:%02X:%02X:%02X\n", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    Said said{line,
              {L"ZUV_CLIENT_LOCAL_DEVICE;" + MacText(mac) + L";"},
              {"ZUV_LOCAL_CONSOLE;" + ToNarrow(MacText(mac)) + ";"}};
    if (Failures()) said.events.push_back(L"ZUV_CLIENT_DHCP_FAILURE;" + MacText(mac) + L";");
    return said;
  }

  void SetUp() override {
    ProcessFrameTest::SetUp();
    engine->attached = 1;
    engine->syncedServerName = L"Test Sylvane One";
    AddOnlineContact(L"al", peer);
    start = clock.Now();
  }
  void At(long long ms) { clock.now = start + std::chrono::milliseconds(ms); }
  void Fill() {
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < CZuvEngine::kMaxLocalConsoles; ++i) {
      At(static_cast<long long>(i));
      Process(FrameOf(Nth(i)));
      if (i % 64 == 63) Datagrams(peer);  // before the probe's buffer runs full
    }
    testing::internal::GetCapturedStdout();
    SylvaneLines();
  }

  UdpProbe peer;  // a contact, online
  SteadyTime start;
};

TEST_P(ConsoleTableTest, ANewConsoleTakesTheOldestPlaceOnlyAfter60sOfSilence) {
  const size_t limit = CZuvEngine::kMaxLocalConsoles;
  ASSERT_EQ(CZuvEngine::kMaxDhcpFailures, limit);
  const TableCase cases[] = {
      {"every console seen within 60 s: refused", -1, {{59999, -1}}},
      {"the oldest silent for 60 s: displaced", -1, {{60000, 0}}},
      {"refused, then taken once the oldest has been silent for 60 s", -1, {{30000, -1}, {59999, -1}, {60000, 0}}},
      {"the oldest seen again: the next oldest gives its place", 30000, {{60001, 1}}},
      {"the oldest seen again: refused until the next is silent for 60 s", 30000, {{60000, -1}, {60001, 1}}},
      {"one place given a time: the next newcomer waits for the next oldest",
       -1,
       {{60000, 0}, {60000, -1}, {60001, 1}, {60002, 2}}},
      {"an hour later: the oldest gives its place", -1, {{3600000, 0}}},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty start for each case (a session reset would also end the
    // Sylvane session).
    engine->localConsoles.clear();
    engine->dhcpFailures.clear();
    engine->localConsoleTable.Clear();
    engine->dhcpFailureTable.Clear();
    start = clock.now + std::chrono::hours(2);
    Fill();
    ASSERT_EQ(Table().size(), limit);
    if (c.seenAgainAtMs >= 0) {
      At(c.seenAgainAtMs);
      Send(FrameOf(Nth(0)));
      EXPECT_EQ(PlaceSeen(Nth(0)), clock.Now());
    }
    Datagrams(peer);
    std::set<size_t> gone;
    for (size_t n = 0; n < c.newcomers.size(); ++n) {
      const Newcomer& newcomer = c.newcomers[n];
      SCOPED_TRACE(newcomer.atMs);
      const Mac mac = Nth(limit + n);
      At(newcomer.atMs);
      const Bytes frame = FrameOf(mac);
      Said said = Send(frame);
      if (newcomer.displaced < 0) {
        // Not a word about it, and nothing changed.
        EXPECT_EQ(said.out, "");
        EXPECT_TRUE(said.events.empty());
        EXPECT_TRUE(said.sylvane.empty());
        EXPECT_FALSE(Table().count(Key(mac)));
        EXPECT_FALSE(engine->IsLocalConsole(Key(mac)));
      } else {
        // Announced as any new console; nothing said of the one it displaced.
        Said expected = Expected(mac);
        EXPECT_EQ(said.out, expected.out);
        EXPECT_EQ(said.events, expected.events);
        EXPECT_EQ(said.sylvane, expected.sylvane);
        EXPECT_TRUE(Table().count(Key(mac)));
        gone.insert(size_t(newcomer.displaced));
      }
      EXPECT_EQ(Table().size(), limit);
      EXPECT_EQ(Places(), limit);
      // Registration decides what is said, not what crosses: a frame that
      // keeps the rules goes out whether its console found a place or not.
      EXPECT_EQ(Datagrams(peer),
                Failures() ? std::vector<std::string>{} : std::vector<std::string>{Tunnel('p', frame)});
    }
    for (size_t i = 0; i < limit; ++i) EXPECT_EQ(Table().count(Key(Nth(i))) == 0, gone.count(i) != 0) << i;
  }
}

// A flood of ever-new console MACs for three minutes, while one console
// plays (a frame a second): each table announces at most 256 consoles a
// minute, and the console that plays keeps its place and its tunnel.
TEST_P(ConsoleTableTest, AFloodOfNewMacsAnnouncesAtMost256AMinuteAndKeepsThePlayer) {
  const size_t limit = CZuvEngine::kMaxLocalConsoles;
  const Bytes play = Udp(kBroadcast, kPsp, Ip{192, 168, 0, 5});
  Process(play);
  Datagrams(peer);

  const int kSeconds = 180, kPerSecond = 40;
  std::vector<size_t> lines(kSeconds / 60), localEvents(kSeconds / 60), failureEvents(kSeconds / 60),
      sylvane(kSeconds / 60);
  size_t n = 0, played = 0;
  for (int second = 0; second < kSeconds; ++second) {
    ui.received.clear();
    testing::internal::CaptureStdout();
    for (int k = 0; k < kPerSecond; ++k, ++n) {
      At(second * 1000LL + k * 1000 / kPerSecond);
      Process(FrameOf(Nth(n % 60000)));
    }
    At(second * 1000LL + 999);
    Process(play);
    const std::string out = testing::internal::GetCapturedStdout();
    const int minute = second / 60;
    lines[minute] += size_t(std::count(out.begin(), out.end(), '\n'));
    for (const std::wstring& e : ui.received) {
      if (e.rfind(L"ZUV_CLIENT_LOCAL_DEVICE;", 0) == 0) ++localEvents[minute];
      if (e.rfind(L"ZUV_CLIENT_DHCP_FAILURE;", 0) == 0) ++failureEvents[minute];
    }
    for (const std::string& l : SylvaneLines()) sylvane[minute] += l.rfind("ZUV_LOCAL_CONSOLE;", 0) == 0 ? 1 : 0;
    ASSERT_TRUE(engine->IsLocalConsole(Key(kPsp))) << second;
    const std::vector<std::string> got = Datagrams(peer);
    played += size_t(std::count(got.begin(), got.end(), Tunnel('p', play)));
  }
  EXPECT_EQ(played, size_t(kSeconds));
  for (int minute = 0; minute < kSeconds / 60; ++minute) {
    SCOPED_TRACE(minute);
    // The first minute has room for 255 beside the player; each later one
    // gives the places of the last minute's consoles to as many new ones.
    EXPECT_LE(lines[minute], limit);
    EXPECT_LE(localEvents[minute], limit);
    EXPECT_LE(sylvane[minute], limit);
    EXPECT_LE(failureEvents[minute], limit);
    EXPECT_GE(lines[minute], limit - 1);
    if (Failures())
      EXPECT_GE(failureEvents[minute], limit - 1);
    else
      EXPECT_EQ(failureEvents[minute], 0u);
  }
  EXPECT_EQ(engine->localConsoleTable.Size(), limit);
  EXPECT_EQ(engine->dhcpFailures.size(), Failures() ? limit : 0u);
}

// The two tables are apart: a full failure list refuses a failure while the
// console still registers as a local console with room for it, and a console
// on the failure list that is seen again keeps its place there.
TEST_F(ProcessFrameTest, TheFailureListIsBoundedOnItsOwn) {
  const size_t limit = CZuvEngine::kMaxDhcpFailures;
  auto ps3 = [](size_t i) { return Console(7, uint8_t(0x80 | i >> 8), uint8_t(i)); };
  const SteadyTime start = clock.Now();
  for (size_t i = 0; i < limit; ++i) {
    clock.now = start + std::chrono::milliseconds(i);
    engine->ReportDhcpFailure(Key(ps3(i)));
  }
  ASSERT_EQ(engine->dhcpFailures.size(), limit);
  ui.received.clear();

  clock.now = start + std::chrono::seconds(30);
  testing::internal::CaptureStdout();
  Process(Udp(kBroadcast, ps3(limit), Ip{192, 168, 1, 20}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Found local console: 12:5A:07:00:81:00\n");
  EXPECT_EQ(ui.received, (std::vector<std::wstring>{L"ZUV_CLIENT_LOCAL_DEVICE;125A07008100;"}));
  EXPECT_FALSE(engine->dhcpFailures.count(Key(ps3(limit))));
  EXPECT_FALSE(engine->IsLocalConsole(Key(ps3(limit))));

  // Failure 0 is seen again while the local consoles have no room for it:
  // its place on the list is kept with the new time, so at 60 s failure 1
  // gives its place instead.
  for (size_t i = 0; i + 1 < CZuvEngine::kMaxLocalConsoles; ++i) {
    engine->localConsoles.insert(Key(Console(4, 0xC0, uint8_t(i))));
    std::optional<uint64_t> none;
    engine->localConsoleTable.Admit(Key(Console(4, 0xC0, uint8_t(i))), clock.Now(), none);
  }
  ui.received.clear();
  Process(Udp(kBroadcast, ps3(0), Ip{192, 168, 1, 20}));
  EXPECT_TRUE(ui.received.empty());
  EXPECT_EQ(engine->dhcpFailureTable.LastSeen(Key(ps3(0))), clock.Now());
  clock.now = start + std::chrono::milliseconds(60001);
  engine->ReportDhcpFailure(Key(ps3(limit + 1)));
  EXPECT_TRUE(engine->dhcpFailures.count(Key(ps3(0))));
  EXPECT_FALSE(engine->dhcpFailures.count(Key(ps3(1))));
  EXPECT_TRUE(engine->dhcpFailures.count(Key(ps3(limit + 1))));

  engine->ResetSession();
  EXPECT_TRUE(engine->localConsoles.empty());
  EXPECT_TRUE(engine->dhcpFailures.empty());
  EXPECT_EQ(engine->localConsoleTable.Size(), 0u);
  EXPECT_EQ(engine->dhcpFailureTable.Size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothTables, ConsoleTableTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "DhcpFailures" : "LocalConsoles";
                         });

// ---------------------------------------------------------------------------
// Forwarding by destination

TEST_F(ProcessFrameTest, BroadcastGoesToOnlineContactsOnlyInMessengerMode) {
  UdpProbe al, bo, cy;
  AddOnlineContact(L"al", al);
  AddOnlineContact(L"bo", bo);
  AddOnlineContact(L"cy", cy);
  engine->SetContactOffline(L"cy");
  AddArenaPeer(L"vp", cy);  // not a recipient in messenger mode
  const Bytes frame = Udp(kBroadcast, kPsp, Ip{192, 168, 0, 5});
  Process(frame);
  EXPECT_EQ(Datagrams(al), (std::vector<std::string>{Tunnel('p', frame)}));
  EXPECT_EQ(Datagrams(bo), (std::vector<std::string>{Tunnel('p', frame)}));
  EXPECT_TRUE(Datagrams(cy).empty());
  EXPECT_EQ(engine->broadcastToPeers.current, 1u);
  EXPECT_EQ(engine->peerBytesOut.current, 2 * (frame.size() + 2));
  EXPECT_TRUE(engine->lastActivity.has_value());
}

TEST_F(ProcessFrameTest, BroadcastAndMulticastGoToEveryVectorPeerInVectorMode) {
  UdpProbe x, y, contact;
  AddOnlineContact(L"al", contact);
  AddArenaPeer(L"x", x);
  AddArenaPeer(L"y", y);
  engine->currentVector = L"v1";
  const Bytes broadcast = Udp(kBroadcast, kPs4, Own(kPs4, 253));
  const Bytes multicast = Udp(kMulticast, kPs4, Own(kPs4, 253));
  Process(broadcast);
  Process(multicast);
  const std::vector<std::string> both{Tunnel('q', broadcast), Tunnel('q', multicast)};
  EXPECT_EQ(Datagrams(x), both);
  EXPECT_EQ(Datagrams(y), both);
  EXPECT_TRUE(Datagrams(contact).empty());
  // The multicast frame counts in neither.
  EXPECT_EQ(engine->broadcastToPeers.current, 1u);
  EXPECT_EQ(engine->unicastToPeers.current, 0u);
  EXPECT_EQ(engine->peerBytesOut.current, 2 * (broadcast.size() + 2) + 2 * (multicast.size() + 2));
}

TEST_F(ProcessFrameTest, UnicastGoesToTheOwnerOfTheDestinationOnly) {
  UdpProbe al, bo;
  AddOnlineContact(L"al", al);
  AddOnlineContact(L"bo", bo);
  engine->FindContact(L"bo")->devices.Admit(Key(kRemotePsp), clock.Now());
  const Bytes frame = Udp(kRemotePsp, kPsp, Ip{192, 168, 0, 5});
  Process(frame);
  EXPECT_TRUE(Datagrams(al).empty());
  EXPECT_EQ(Datagrams(bo), (std::vector<std::string>{Tunnel('p', frame)}));
  EXPECT_EQ(engine->unicastToPeers.current, 1u);
  EXPECT_EQ(engine->peerBytesOut.current, frame.size() + 2);

  // In vector mode the owner is looked for among the vector peers.
  UdpProbe vp;
  AddArenaPeer(L"vp", vp)->devices.Admit(Key(kRemotePsp), clock.Now());
  engine->currentVector = L"v1";
  Process(frame);
  EXPECT_TRUE(Datagrams(bo).empty());
  EXPECT_EQ(Datagrams(vp), (std::vector<std::string>{Tunnel('q', frame)}));
}

// Counted, sent to nobody, and the adapter that captured it is the one left.
TEST_F(ProcessFrameTest, UnicastThatNobodyOwnsStillKeepsOnlyThisAdapter) {
  UdpProbe al;
  AddOnlineContact(L"al", al);
  // A destination of the broadcast prefix that is not all ones is unicast.
  const Bytes frame = Udp(Mac{0xFF, 0xFF, 0xFF, 0, 0, 1}, kPsp, Ip{192, 168, 0, 5});
  Process(frame, eth1);
  EXPECT_TRUE(Datagrams(al).empty());
  EXPECT_EQ(engine->unicastToPeers.current, 1u);
  EXPECT_EQ(engine->broadcastToPeers.current, 0u);
  EXPECT_EQ(engine->peerBytesOut.current, 0u);
  EXPECT_EQ(g_adapters->adapters, (std::vector<MirelAdapter*>{&eth1}));
  EXPECT_TRUE(eth0.closed);
  EXPECT_FALSE(eth1.closed);
  EXPECT_EQ(engine->captureAdapterName, L"eth1");
}

TEST_F(ProcessFrameTest, DroppedFramesLeaveEveryAdapterOpen) {
  Process(Udp(kBroadcast, kWii, Own(kWii, 254)), eth1);
  Process(Udp(kMulticast, kPsp, Ip{192, 168, 0, 5}), eth1);
  Process(Udp(kBroadcast, kNoConsole, kSomewhere253), eth1);
  EXPECT_EQ(g_adapters->adapters.size(), 2u);
  EXPECT_FALSE(eth0.closed);
  EXPECT_EQ(engine->captureAdapterName, L"No Traffic Yet");
}

// The largest captured frame fits the transmit buffer whole; anything longer
// is no captured frame and is not read.
TEST_F(ProcessFrameTest, LargestFrameIsForwardedWhole) {
  UdpProbe al;
  AddOnlineContact(L"al", al);
  Bytes frame = Udp(kBroadcast, kPsp, Ip{192, 168, 0, 5}, 1000, 1000);
  frame.resize(kMaxCapturedFrame, 0x5A);
  Process(frame);
  Bytes longer = frame;
  longer.push_back(0);
  Process(longer);
  EXPECT_EQ(Datagrams(al), (std::vector<std::string>{Tunnel('p', frame)}));
}

TEST(XboxSystemLink, Table) {
  const Bytes arp = Arp(kBroadcast, kXbox, kSomewhere252, kSomewhere252);
  const Bytes game = Udp(kBroadcast, kXbox, kSomewhere252, 14000, 3074);
  const Bytes other = Udp(kBroadcast, kXbox, kSomewhere252, 3074, 80);
  struct Case {
    int32_t source, destination;
    const Bytes* frame;
    uint32_t length;
    bool expected;
  } cases[] = {
      {1, 1, &arp, 42, true},   {2, 255, &game, 60, true},   {3, 3, &game, 60, true},
      {3, 2, &arp, 42, true},   {1, 254, &arp, 42, false},   {4, 255, &arp, 42, false},
      {1, 0, &game, 60, false}, {1, 255, &other, 60, false}, {1, 255, &game, 37, false},  // ports cut off
      {1, 255, &arp, 14, true},  // the EtherType is enough for ARP
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsXboxSystemLinkFrame(c.source, c.destination, c.frame->data(), c.length), c.expected)
        << c.source << "->" << c.destination << " length " << c.length;
  }
}

}  // namespace
