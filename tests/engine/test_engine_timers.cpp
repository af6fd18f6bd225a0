// The engine's timer tasks, driven by hand with an injected clock: silent
// contacts, the idle vector, the keepalives, the counter roll-over and the
// registration repeat.
#include "EngineFixture.h"

namespace {

using HousekeepingTest = SessionTest;

TEST_F(HousekeepingTest, ContactSilentForOver30SecondsGoesOfflineOnce) {
  UdpProbe peer;
  engine->AddContact(L"al");
  engine->SetContactOnline(L"al", L"127.0.0.1", peer.Endpoint().port());
  // Reading the Sylvane lines once here discards what the setup sent, so later checks see only
  // what the timer sends.
  SylvaneLines();
  ui.attached = true;

  // Exactly 30000 ms of silence keeps the contact online (state 1), because the limit is strictly
  // more than 30 s. The single extra millisecond below crosses it.
  clock.Advance(30000);
  engine->OnHousekeepingTimer();
  EXPECT_EQ(engine->FindContact(L"al")->state, 1);
  EXPECT_TRUE(ui.received.empty());
  EXPECT_TRUE(SylvaneLines().empty());

  clock.Advance(1);
  engine->OnHousekeepingTimer();
  auto al = engine->FindContact(L"al");
  EXPECT_EQ(al->state, 0);
  EXPECT_EQ(al->endpoint, boost::asio::ip::udp::endpoint());
  // Going offline clears the endpoint, tells the UI once and sends one ZUV_DELIVER line naming the
  // contact.
  EXPECT_EQ(ui.received, (std::vector<std::wstring>{L"ZUV_CLIENT_CONTACT_OFFLINE;al;"}));
  EXPECT_EQ(SylvaneLines(), (std::vector<std::string>{"ZUV_DELIVER;al;6;me;198.18.0.1;34001;;0;"}));

  // Offline contacts are left alone however old their last sign of life.
  ui.received.clear();
  clock.Advance(15000);
  engine->OnHousekeepingTimer();
  EXPECT_TRUE(ui.received.empty());
  EXPECT_TRUE(SylvaneLines().empty());
  EXPECT_EQ(engine->contacts.size(), 1u);
}

TEST_F(HousekeepingTest, OnlyTheSilentContactsGoOffline) {
  engine->AddContact(L"al");
  engine->AddContact(L"bob");
  engine->AddContact(L"cy");
  engine->SetContactOnline(L"al", L"127.0.0.1", 40000);
  // At the timer, al was last seen 35 s ago, bob 15 s ago and cy just now, so only al is past the
  // 30 s limit.
  clock.Advance(20000);
  engine->SetContactOnline(L"bob", L"127.0.0.1", 40001);
  engine->SetContactOnline(L"cy", L"127.0.0.1", 40002);
  clock.Advance(15000);
  engine->FindContact(L"cy")->lastSeen = clock.now;  // answered a ping
  SylvaneLines();
  engine->OnHousekeepingTimer();
  EXPECT_EQ(engine->FindContact(L"al")->state, 0);
  EXPECT_EQ(engine->FindContact(L"bob")->state, 1);
  EXPECT_EQ(engine->FindContact(L"cy")->state, 1);
  EXPECT_EQ(SylvaneLines(), (std::vector<std::string>{"ZUV_DELIVER;al;6;me;198.18.0.1;34001;;0;"}));
}

TEST_F(HousekeepingTest, IdleVectorIsLeftAfterMoreThan1800Seconds) {
  struct {
    int32_t arenaStatus;
    bool activitySet;
    const wchar_t* vector;
    long long idleSeconds;
    bool leaves;
  } cases[] = {
      {1, true, L"V", 1800, false}, {1, true, L"V", 1801, true},  {2, true, L"V", 1801, true},
      {3, true, L"V", 5000, false}, {4, true, L"V", 5000, false}, {1, false, L"V", 5000, false},
      {1, true, L"", 5000, false},
  };
  // A leave happens only with status 1 or 2, a set lastActivity, a non-empty vector and more than
  // 1800 whole seconds idle. Statuses 3 and 4 never leave, and neither does a missing stamp or an
  // empty vector, even at 5000 s.
  for (auto& c : cases) {
    engine->arenaStatus = c.arenaStatus;
    engine->currentVector = c.vector;
    engine->lastActivity.reset();
    if (c.activitySet) engine->lastActivity = clock.now;
    // 999 ms more still counts as the same whole second.
    clock.Advance(c.idleSeconds * 1000 + 999);
    engine->OnHousekeepingTimer();
    std::vector<std::string> expected;
    if (c.leaves) expected = {"ZUV_CHATMODE;;", "ZUV_VECTOR;;;"};
    EXPECT_EQ(SylvaneLines(), expected) << c.arenaStatus << " " << c.idleSeconds;
    if (c.leaves) {
      // Leaving restamps lastActivity with now, which is what keeps the next leave at least 1800 s
      // away.
      EXPECT_EQ(engine->lastActivity, SteadyStamp(clock.now));
    }
  }
}

TEST_F(HousekeepingTest, IdleVectorIsLeftAtMostOncePer1800Seconds) {
  engine->currentVector = L"V";
  engine->lastActivity = clock.now;
  clock.Advance(1801 * 1000);
  engine->OnHousekeepingTimer();
  EXPECT_EQ(SylvaneLines().size(), 2u);
  // The server has not answered yet: the vector is still set.
  clock.Advance(1800 * 1000);
  // 1800 s after the restamp is not more than 1800, so nothing is sent. One second later the
  // still-set vector is left again.
  engine->OnHousekeepingTimer();
  EXPECT_TRUE(SylvaneLines().empty());
  clock.Advance(1000);
  engine->OnHousekeepingTimer();
  EXPECT_EQ(SylvaneLines().size(), 2u);
}

TEST_F(HousekeepingTest, KeepalivesOnlyWhileAttached) {
  UdpProbe server;
  boost::asio::ip::udp::endpoint udp = server.Endpoint();
  engine->attachedServer = MakeServer(&udp);
  // Both timers are driven in each state: detached, neither sends anything. Attached, the
  // keepalive timer sends "K;" to the server's UDP endpoint and the housekeeping timer sends
  // ZUV_KEEPALIVE on the Sylvane line.
  engine->attached = 0;
  engine->OnHousekeepingTimer();
  engine->OnKeepaliveTimer();
  EXPECT_TRUE(Datagrams(server).empty());
  EXPECT_TRUE(SylvaneLines().empty());

  engine->attached = 1;
  engine->OnHousekeepingTimer();
  engine->OnKeepaliveTimer();
  EXPECT_EQ(Datagrams(server), (std::vector<std::string>{"K;"}));
  EXPECT_EQ(SylvaneLines(), (std::vector<std::string>{"ZUV_KEEPALIVE;;"}));
}

TEST_F(EngineTest, RollCountersKeepsTheLastSecond) {
  struct {
    const char* name;
    // Pointers to members let one loop set and check all eight counters. Each gets a distinct
    // value from 101 to 108, so two counters rolled into each other would show.
    SecondCounter CZuvEngine::*counter;
  } counters[] = {
      {"unicastFromPeers", &CZuvEngine::unicastFromPeers},
      {"unicastToPeers", &CZuvEngine::unicastToPeers},
      {"broadcastFromPeers", &CZuvEngine::broadcastFromPeers},
      {"broadcastToPeers", &CZuvEngine::broadcastToPeers},
      {"sylvaneBytesIn", &CZuvEngine::sylvaneBytesIn},
      {"peerBytesOut", &CZuvEngine::peerBytesOut},
      {"peerBytesIn", &CZuvEngine::peerBytesIn},
      {"sylvaneChatBytesIn", &CZuvEngine::sylvaneChatBytesIn},
  };
  uint32_t value = 100;
  for (auto& c : counters) ((*engine).*(c.counter)).current = ++value;
  engine->RollCounters();
  value = 100;
  for (auto& c : counters) {
    EXPECT_EQ(((*engine).*(c.counter)).last, ++value) << c.name;
    EXPECT_EQ(((*engine).*(c.counter)).current, 0u) << c.name;
  }
  // A second roll with nothing counted gives last 0, so last holds only the previous second, not a
  // running total.
  engine->RollCounters();
  for (auto& c : counters) EXPECT_EQ(((*engine).*(c.counter)).last, 0u) << c.name;
}

TEST_F(EngineTest, RequeryTimerReportsAndRegistersAgain) {
  UdpProbe registrar;
  auto* server = new SylvaneServer(L"1", L"test", L"127.0.0.1", 0);  // the application deletes it
  server->udpEndpoint = registrar.Endpoint();
  app->sylvaneServers.push_back(server);
  // With pat 0 and no preferred Sylvane, the registration goes to the one server listed, whose UDP
  // endpoint is the probe.
  g_config->pat = 0;
  g_config->preferredSylvane.clear();
  engine->userName = L"bob";
  engine->configuredPort = 34000;
  ui.attached = true;
  engine->OnRequeryTimer();
  EXPECT_EQ(ui.received, (std::vector<std::wstring>{L"ZUV_CLIENT_STATUS;requerying (t);"}));
  EXPECT_EQ(Datagrams(registrar), (std::vector<std::string>{"ZUV_SYLVANE_REGISTER;bob;34000;;0;"}));
}

// The counters roll over once a second on the real timer.
TEST_F(EngineTest, SecondTimerRollsTheCountersOver) {
  engine->secondTimer.Start();
  engine->peerBytesIn.current = 42;
  // The real timer runs here, and the test waits up to 5000 ms for a tick to move 42 into last.
  ASSERT_TRUE(RunUntil([&] { return engine->peerBytesIn.last == 42; }, 5000));
  EXPECT_EQ(engine->peerBytesIn.current, 0u);
}

}  // namespace
