// Text messages between engines on real UDP sockets: pings answered to any
// sender, ping replies that measure a contact or vector peer, private
// messages, invitations and the vector keepalive, taken only from the
// endpoint of the user they name.
#include "engine/EngineFixture.h"
#include "links/PeerEndpoint.h"
#include "links/_p2p.h"

#include <chrono>

namespace {

using boost::asio::ip::udp;

class PeerMessagesTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ui.attached = true;
    version = ToNarrow(app->version);
    // al and bob are contacts and vector peers, each at its own endpoint;
    // `stranger` is no one's.
    const std::pair<std::wstring, UdpProbe*> users[] = {{L"al", &al}, {L"bob", &bob}};
    for (const auto& [name, probe] : users) {
      engine->AddContact(name);
      engine->SetContactOnline(name, L"127.0.0.1", probe->Endpoint().port());
      engine->AddArenaPeer(name, L"127.0.0.1", probe->Endpoint().port());
    }
    ui.received.clear();
  }

  // Pings the one contact (the ping timer is not left running).
  void PingContact() {
    engine->PingNextContact();
    engine->contactPingTimer.Stop();
  }

  // Sends `datagram` from `probe`, then a contact ping, and runs the engine
  // until the ping's answer is back: the datagram has been handled by then.
  // Returns what the engine sent to `probe` before that answer.
  std::vector<std::string> Exchange(UdpProbe& probe, const std::string& datagram) {
    EXPECT_TRUE(probe.SendTo(EnginePeerEndpoint(*engine), datagram));
    EXPECT_TRUE(probe.SendTo(EnginePeerEndpoint(*engine), "1;0;9.9.9;"));
    std::vector<std::string> before;
    bool answered = RunUntil([&] {
      std::string d;
      while (probe.Receive(d, 0)) {
        if (d.rfind("2;", 0) == 0) return true;
        before.push_back(d);
      }
      return false;
    });
    EXPECT_TRUE(answered) << datagram;
    return before;
  }

  // The answer of the engine to one ping datagram from `probe`.
  std::string PingAnswer(UdpProbe& probe, const std::string& ping) {
    EXPECT_TRUE(probe.SendTo(EnginePeerEndpoint(*engine), ping));
    std::string d;
    if (!RunUntil([&] { return probe.Receive(d, 0); })) return "<nothing>";
    return d;
  }

  std::vector<std::wstring> TakeEvents() {
    std::vector<std::wstring> events;
    events.swap(ui.received);
    return events;
  }

  std::string version;
  UdpProbe al, bob, stranger;
};

TEST_F(PeerMessagesTest, PingsAreAnsweredToAnySenderWithVersionAndVector) {
  EXPECT_EQ(engine->reachability, L"not yet (t)");
  struct Case {
    const char* what;
    std::function<void(CZuvEngine&)> setup;
    std::string ping;
    std::string answer;  // the version follows, then a final ';'
  } cases[] = {
      {"contact ping in messenger mode", [](CZuvEngine&) {}, "1;0;7.4.1;", "2;;;"},
      {"contact ping in a vector", [](CZuvEngine& e) { e.currentVector = L"Halo \u00E9"; }, "1;0;7.4.1;",
       "2;Halo \xE9;;"},
      {"vector ping, status 1 and no LAN traffic", [](CZuvEngine&) {}, "3;7.4.1;", "4;0;1;;"},
      {"vector ping, status 1 and LAN traffic", [](CZuvEngine& e) { e.lanTrafficFlag = 1; }, "3;7.4.1;", "4;1;1;;"},
      {"vector ping, status 2", [](CZuvEngine& e) { e.arenaStatus = 2; }, "3;", "4;2;1;;"},
      {"vector ping, status 3 and a negative second status",
       [](CZuvEngine& e) {
         e.arenaStatus = 3;
         e.arenaStatus2 = -7;
       },
       "3;", "4;3;-7;;"},
      // A ping is not split: even the code alone is answered.
      {"bare contact ping", [](CZuvEngine&) {}, "1", "2;;;"},
      // Anyone may ping: a small ping never draws more than 255 bytes of the
      // vector's name.
      {"a vector name of 255 bytes goes whole", [](CZuvEngine& e) { e.currentVector = std::wstring(255, L'v'); }, "1",
       "2;" + std::string(255, 'v') + ";;"},
      {"a longer vector name is cut to its first 255 bytes",
       [](CZuvEngine& e) { e.currentVector = std::wstring(60000, L'w') + L"tail"; }, "1",
       "2;" + std::string(255, 'w') + ";;"},
  };
  for (const Case& c : cases) {
    engine->currentVector.clear();
    engine->arenaStatus = engine->arenaStatus2 = 1;
    engine->lanTrafficFlag = 0;
    c.setup(*engine);
    // From a contact's endpoint and from one that is no one's alike.
    EXPECT_EQ(PingAnswer(stranger, c.ping), c.answer + version + ";") << c.what;
    EXPECT_EQ(PingAnswer(al, c.ping), c.answer + version + ";") << c.what;
  }
  EXPECT_EQ(engine->reachability, L"Yes");
  EXPECT_TRUE(ui.received.empty());
}

TEST_F(PeerMessagesTest, ContactPingReplyMeasuresTheContactAndReportsItsVector) {
  engine->contacts.erase(L"bob");
  std::shared_ptr<CZuvMessengerItem> contact = engine->FindContact(L"al");
  ASSERT_EQ(contact->vector, L"_unknown_");

  // Our ping goes out; its answer 40 ms later names an empty vector.
  PingContact();
  EXPECT_EQ(Datagrams(al), std::vector<std::string>{"1;0;" + version + ";"});
  clock.Advance(40);
  Exchange(al, "2;;;7.4.33;");
  EXPECT_EQ(TakeEvents(), std::vector<std::wstring>{L"ZUV_CLIENT_CONTACT_PING;al;;40;;7.4.33;"});
  EXPECT_EQ(contact->vector, L"");
  EXPECT_EQ(contact->distance, 40 / 15 + 3);
  EXPECT_EQ(contact->lastSeen, clock.now);
  EXPECT_FALSE(contact->pingSentAt);
  EXPECT_FALSE(contact->pingReplyAt);

  // The same answer again, with no ping outstanding: ignored.
  clock.Advance(5);
  Exchange(al, "2;;;7.4.33;");
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(contact->lastSeen, clock.now - std::chrono::milliseconds(5));

  // The next ping's answer names the same vector: no event, but the contact
  // was seen and measured.
  PingContact();
  clock.Advance(100);
  Exchange(al, "2;;;7.4.33;");
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(contact->lastSeen, clock.now);
  EXPECT_EQ(contact->distance, 100 / 15 + 3);

  // Too short an answer, or one from an endpoint that is no contact's,
  // changes nothing; the ping stays outstanding.
  PingContact();
  const SteadyTime sent = clock.now;
  clock.Advance(7);
  Exchange(al, "2");
  Exchange(stranger, "2;v9;;1.0;");
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(contact->pingSentAt, sent);
  EXPECT_EQ(contact->vector, L"");

  // An answer of two fields: the reply text is empty and no version follows.
  Exchange(al, "2;v9");
  EXPECT_EQ(TakeEvents(), std::vector<std::wstring>{L"ZUV_CLIENT_CONTACT_PING;al;v9;7;;"});
  EXPECT_EQ(contact->vector, L"v9");
  EXPECT_EQ(contact->distance, 3);
}

TEST_F(PeerMessagesTest, VectorPingReplySetsThePeersTimeAndStatus) {
  engine->currentVector = L"v1";
  engine->arenaPeers.erase(L"bob");
  std::shared_ptr<CZuvArenaItem> peer = engine->FindArenaPeer(L"al");

  engine->PingNextArenaPeer();
  EXPECT_EQ(Datagrams(al), std::vector<std::string>{"3;" + version + ";"});
  clock.Advance(25);
  Exchange(al, "4;2;3;busy;7.4.33;");
  EXPECT_EQ(TakeEvents(), std::vector<std::wstring>{L"ZUV_CLIENT_ARENA_PING;al;25;2;3;busy;7.4.33;"});
  EXPECT_EQ(peer->pingMs, 25);
  EXPECT_EQ(peer->peerStatus, 2);
  EXPECT_EQ(peer->peerStatus2, 3);
  EXPECT_EQ(peer->peerText, L"busy");
  EXPECT_EQ(peer->gcnCast, 2);
  EXPECT_EQ(peer->lastPingReply, clock.now);
  EXPECT_FALSE(peer->pingSentAt);

  // A reply with no ping outstanding, too short a reply and one from an
  // endpoint that is no vector peer's: ignored.
  clock.Advance(3);
  Exchange(al, "4;9;9;x;");
  engine->PingNextArenaPeer();
  Exchange(al, "4;9");
  Exchange(stranger, "4;9;9;x;");
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(peer->peerStatus, 2);
  EXPECT_EQ(peer->lastPingReply, clock.now - std::chrono::milliseconds(3));

  // Numbers are read as atol reads them; exactly three fields clear the
  // text; with dynamic cast the cast value is -1.
  struct Case {
    std::string reply;
    int status, status2;
    std::wstring event;
  } cases[] = {
      {"4;-5x; 12abc", -5, 12, L"ZUV_CLIENT_ARENA_PING;al;9;-5;12;;"},
      {"4;abc;+7;", 0, 7, L"ZUV_CLIENT_ARENA_PING;al;9;0;7;;"},
      {"4;99999999999;-99999999999;t;1.0", 2147483647, -2147483647 - 1,
       L"ZUV_CLIENT_ARENA_PING;al;9;2147483647;-2147483648;t;"},
  };
  engine->gcnCastSetting = -1;
  for (const Case& c : cases) {
    peer->peerText = L"old";
    engine->PingNextArenaPeer();
    clock.Advance(9);
    Exchange(al, c.reply);
    EXPECT_EQ(TakeEvents(), std::vector<std::wstring>{c.event}) << c.reply;
    EXPECT_EQ(peer->peerStatus, c.status) << c.reply;
    EXPECT_EQ(peer->peerStatus2, c.status2) << c.reply;
    EXPECT_EQ(peer->gcnCast, -1);
  }
  EXPECT_EQ(peer->peerText, L"t");
}

// Private messages, vector messages and invitations reach the UI only from
// the endpoint of the contact or vector peer that their field 1 names.
TEST_F(PeerMessagesTest, MessagesAreTakenOnlyFromTheUserTheyName) {
  engine->AddContact(L"zo\u00EB");
  engine->SetContactOnline(L"zo\u00EB", L"127.0.0.1", stranger.Endpoint().port());
  ui.received.clear();
  struct Case {
    UdpProbe* from;
    std::string datagram;
    std::vector<std::wstring> events;
  } cases[] = {
      {&al, "P;al;hello;7.4.33", {L"ZUV_CLIENT_PM;al;hello;"}},
      {&al, "P;al;hello there;", {L"ZUV_CLIENT_PM;al;hello there;"}},
      {&al, "P;al", {}},
      {&al, "P;bob;hello;7.4.33", {}},  // al's endpoint speaking for bob
      {&bob, "P;al;hello;7.4.33", {}},  // bob's endpoint speaking for al
      {&stranger, "P;al;hello;1", {}},  // no contact's endpoint
      {&stranger, "P;zo\xEB;salut;1", {L"ZUV_CLIENT_PM;zo\u00EB;salut;"}},
      {&al, "$;al;gg;", {L"ZUV_CLIENT_ARENA_PM;al;gg"}},
      {&al, "$;al", {}},
      {&al, "$;bob;gg;", {}},
      {&stranger, "$;al;gg;", {}},
      {&al, "};al;Halo;secret;7.4.33", {L"ZUV_CLIENT_INVITE;al;Halo;secret;7.4.33;"}},
      {&al, "};al;Halo;secret", {L"ZUV_CLIENT_INVITE;al;Halo;secret;"}},
      {&al, "};al;Halo", {L"ZUV_CLIENT_INVITE;al;Halo;;"}},
      {&al, "};al", {}},
      {&al, "};bob;Halo;secret;1", {}},
      {&stranger, "};al;Halo;secret;1", {}},
  };
  for (const Case& c : cases) {
    Exchange(*c.from, c.datagram);
    EXPECT_EQ(TakeEvents(), c.events) << c.datagram;
  }
  EXPECT_TRUE(engine->inviteBacklog.empty());
}

// With no UI attached an invitation waits in the backlog (at most 16 lines,
// equal lines once); a private message from a peer is not kept.
TEST_F(PeerMessagesTest, InvitationsWaitForAUiPrivateMessagesDoNot) {
  ui.attached = false;
  Exchange(al, "P;al;hello;7.4.33");
  Exchange(al, "$;al;gg;");
  Exchange(al, "};bob;Halo;secret;1");
  EXPECT_TRUE(engine->inviteBacklog.empty());

  Exchange(al, "};al;Halo;secret;7.4.33");
  Exchange(al, "};al;Halo;secret;7.4.33");
  Exchange(al, "};al;Halo");
  EXPECT_EQ(engine->inviteBacklog, (std::set<std::string>{"ZUV_CLIENT_INVITE_BACKLOG;al;Halo;;",
                                                          "ZUV_CLIENT_INVITE_BACKLOG;al;Halo;secret;7.4.33;"}));
  for (int i = 0; i < 20; ++i) Exchange(al, "};al;room" + std::to_string(i) + ";pw");
  EXPECT_EQ(engine->inviteBacklog.size(), CZuvEngine::kInviteBacklogLimit);
  EXPECT_TRUE(engine->inviteBacklog.count("ZUV_CLIENT_INVITE_BACKLOG;al;room0;pw;"));
  EXPECT_FALSE(engine->inviteBacklog.count("ZUV_CLIENT_INVITE_BACKLOG;al;room14;pw;"));
  EXPECT_TRUE(ui.received.empty());
}

// A 0x01 in a peer's text would end the web UI's record there and make the
// rest an event of the peer's choosing; every text field that reaches an
// event, a kept invitation or a record shown again later carries '?' in its
// place.
TEST_F(PeerMessagesTest, NoPeerTextCanWriteAnEventOfItsOwn) {
  engine->contacts.erase(L"bob");
  engine->arenaPeers.erase(L"bob");
  engine->currentVector = L"v1";
  std::shared_ptr<CZuvMessengerItem> contact = engine->FindContact(L"al");
  std::shared_ptr<CZuvArenaItem> peer = engine->FindArenaPeer(L"al");
  const std::string forged = "hi\x01ZUV_CLIENT_RELOAD";
  struct Case {
    std::function<void()> before;
    std::string datagram;
    std::wstring event;
  } cases[] = {
      {nullptr, "P;al;" + forged + ";7.4.33", L"ZUV_CLIENT_PM;al;hi?ZUV_CLIENT_RELOAD;"},
      {nullptr, "$;al;" + forged + ";", L"ZUV_CLIENT_ARENA_PM;al;hi?ZUV_CLIENT_RELOAD"},
      {nullptr, "};al;" + forged + ";a\x01\x01;7.4\x01", L"ZUV_CLIENT_INVITE;al;hi?ZUV_CLIENT_RELOAD;a??;7.4?;"},
      {[this] { PingContact(); }, "2;" + forged + ";x\x01;7\x01;",
       L"ZUV_CLIENT_CONTACT_PING;al;hi?ZUV_CLIENT_RELOAD;0;x?;7?;"},
      {[this] { engine->PingNextArenaPeer(); }, "4;1;2;" + forged + ";7\x01;",
       L"ZUV_CLIENT_ARENA_PING;al;0;1;2;hi?ZUV_CLIENT_RELOAD;7?;"},
  };
  for (const Case& c : cases) {
    if (c.before) c.before();
    Exchange(al, c.datagram);
    EXPECT_EQ(TakeEvents(), std::vector<std::wstring>{c.event}) << c.datagram;
  }
  // What is kept for the session state replay.
  EXPECT_EQ(contact->vector, L"hi?ZUV_CLIENT_RELOAD");
  EXPECT_EQ(peer->peerText, L"hi?ZUV_CLIENT_RELOAD");
  ui.attached = false;
  Exchange(al, "};al;" + forged);
  EXPECT_EQ(engine->inviteBacklog, std::set<std::string>{"ZUV_CLIENT_INVITE_BACKLOG;al;hi?ZUV_CLIENT_RELOAD;;"});
}

TEST_F(PeerMessagesTest, KeepaliveHoldsTheNamedPeerInAHostManagedVector) {
  std::shared_ptr<CZuvArenaItem> peerAl = engine->FindArenaPeer(L"al");
  std::shared_ptr<CZuvArenaItem> peerBob = engine->FindArenaPeer(L"bob");
  struct Case {
    const char* what;
    std::wstring vector;
    int32_t routing;
    UdpProbe* from;
    std::string datagram;
    bool held;  // al's unicast mark lies 10 s ahead
  } cases[] = {
      {"messenger mode", L"", 5, &al, "^;al", false},
      {"routing mode 4", L"v1", 4, &al, "^;al", false},
      {"no name", L"v1", 5, &al, "^", false},
      {"another peer's endpoint", L"v1", 5, &bob, "^;al", false},
      {"no peer's endpoint", L"v1", 5, &stranger, "^;al", false},
      {"the peer itself", L"v1", 5, &al, "^;al", true},
  };
  for (const Case& c : cases) {
    peerAl->lastUnicastRx.reset();
    engine->currentVector = c.vector;
    engine->routingMode = c.routing;
    Exchange(*c.from, c.datagram);
    if (c.held) {
      EXPECT_EQ(peerAl->lastUnicastRx, clock.now + std::chrono::seconds(10)) << c.what;
    } else {
      EXPECT_FALSE(peerAl->lastUnicastRx) << c.what;
    }
    EXPECT_FALSE(peerBob->lastUnicastRx) << c.what;
  }
}

}  // namespace
