// Registration with the Sylvane servers over the engine's peer socket: the
// datagram bytes, the servers' answers (first available attached, unknown
// senders ignored, order and ping times), the attach over TCP and the engine
// status line. Servers are UDP probes on loopback; the attach goes to the
// fake Sylvane server.

#include "engine/EngineFixture.h"
#include "links/PeerEndpoint.h"
#include "links/_p2p.h"

#include <gmock/gmock.h>

namespace {

using ::testing::ElementsAre;

class RegistrationTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_config->utf8 = 0;
    g_config->pat = 0;
    g_config->preferredSylvane.clear();
    g_strings["ID_STATUS_QUERYING"] = L"querying (t)";
    engine->OpenSylvaneSession();
    engine->userName = L"bob";
    ui.attached = true;
    for (int i = 0; i < 2; ++i) {
      auto* server = new SylvaneServer(std::to_wstring(i + 1), L"server", L"127.0.0.1", 0);
      server->udpEndpoint = probes[i].Endpoint();
      server->tcpEndpoint = sylvane.Endpoint();
      app->sylvaneServers.push_back(server);
    }
  }

  SylvaneServer* Server(int i) { return app->sylvaneServers[size_t(i)]; }

  // A reply from `from` to the engine's peer socket, handled.
  void Reply(UdpProbe& from, const std::string& text) {
    ASSERT_TRUE(from.SendTo(EnginePeerEndpoint(*engine), text));
    // Loopback delivers at once; the engine handles what it reads in the
    // same completion.
    ASSERT_TRUE(RunUntil([&] { return _p2p::Of(engine->p2p)->socket.available() == 0; }));
    RunFor(10);
  }

  UdpProbe probes[2];
};

TEST_F(RegistrationTest, DatagramAnnouncesThePortToReport) {
  struct Case {
    uint8_t pat;
    uint32_t configuredPort;
    const char* datagram;
  } cases[] = {
      {1, 34000, "ZUV_SYLVANE_REGISTER;bob;0;;0;"},
      {0, 0, "ZUV_SYLVANE_REGISTER;bob;0;;0;"},
      {0, 34000, "ZUV_SYLVANE_REGISTER;bob;34000;;0;"},
  };
  for (const Case& c : cases) {
    g_config->pat = c.pat;
    engine->configuredPort = c.configuredPort;
    engine->RegisterWithServers();
    EXPECT_THAT(Datagrams(probes[0]), ElementsAre(c.datagram));
    EXPECT_THAT(Datagrams(probes[1]), ElementsAre(c.datagram));
  }
}

TEST_F(RegistrationTest, TheCommandLineServerIsTheOnlyOneAsked) {
  g_config->preferredSylvane = L"2";
  engine->RegisterWithServers();
  EXPECT_THAT(Datagrams(probes[0]), ElementsAre());
  EXPECT_THAT(Datagrams(probes[1]), ElementsAre("ZUV_SYLVANE_REGISTER;bob;0;;0;"));
  // A name no server has: nothing at all.
  g_config->preferredSylvane = L"9";
  engine->RegisterWithServers();
  EXPECT_THAT(Datagrams(probes[0]), ElementsAre());
  EXPECT_THAT(Datagrams(probes[1]), ElementsAre());
}

TEST_F(RegistrationTest, TheFirstAvailableServerIsAttached) {
  engine->requeryTimer.Start();
  engine->RegisterWithServers();
  clock.Advance(45);
  Reply(probes[1], "0;198.18.0.9;40000;UTF8");
  EXPECT_EQ(engine->attachedServer, Server(1));
  EXPECT_EQ(Server(1)->replyOrder, 0);
  EXPECT_EQ(Server(1)->pingMs, 45u);
  EXPECT_EQ(g_config->utf8, 1);
  EXPECT_EQ(engine->publicAddress, L"198.18.0.9");
  EXPECT_EQ(engine->publicPort, 40000u);
  EXPECT_FALSE(engine->requeryTimer.IsRunning());
  EXPECT_THAT(ui.received, ElementsAre(L"ZUV_CLIENT_STATUS;attaching (t);"));

  // The attach connects and the engine status goes out.
  ASSERT_TRUE(RunUntil([] { return g_sylvane->IsConnected(); }));
  ASSERT_TRUE(sylvane.Accept());
  EXPECT_THAT(SylvaneLines(), ElementsAre("ZUV_ENGINE_STATUS;Linux ARM;7.4.33;2=45/"));

  // A later answer is numbered and timed, and changes nothing else.
  clock.Advance(75);
  Reply(probes[0], "0;203.0.113.1;1;UTF8");
  EXPECT_EQ(engine->attachedServer, Server(1));
  EXPECT_EQ(Server(0)->replyOrder, 1);
  EXPECT_EQ(Server(0)->pingMs, 120u);
  EXPECT_EQ(engine->publicAddress, L"198.18.0.9");
  EXPECT_EQ(engine->publicPort, 40000u);
  engine->SendEngineStatus();
  EXPECT_THAT(SylvaneLines(), ElementsAre("ZUV_ENGINE_STATUS;Linux ARM;7.4.33;1=120/2=45/"));
}

TEST_F(RegistrationTest, AnswersThatAttachNothing) {
  engine->requeryTimer.Start();
  engine->RegisterWithServers();
  clock.Advance(30);
  // From an endpoint that is no server's.
  UdpProbe stranger;
  Reply(stranger, "0;198.18.0.9;40000");
  EXPECT_EQ(engine->attachedServer, nullptr);
  EXPECT_EQ(Server(0)->replyOrder, -1);
  EXPECT_EQ(Server(0)->pingMs, 0u);
  // "Not available": stamped, never attached; the engine keeps asking.
  Reply(probes[0], "f;198.18.0.9;40000");
  EXPECT_EQ(engine->attachedServer, nullptr);
  EXPECT_EQ(Server(0)->replyOrder, -1);
  EXPECT_EQ(Server(0)->pingMs, 30u);
  EXPECT_TRUE(engine->requeryTimer.IsRunning());
  // Too short to be an answer.
  Reply(probes[1], "0");
  EXPECT_EQ(engine->attachedServer, nullptr);
  EXPECT_THAT(ui.received, ElementsAre());
  EXPECT_EQ(engine->serverReplyCounter, 0);
}

TEST_F(RegistrationTest, PublicPortAndTextMode) {
  struct Case {
    uint32_t configuredPort;
    std::string reply;
    uint32_t publicPort;
    uint8_t utf8;
  } cases[] = {
      {0, "0;198.18.0.9;40000", 40000, 0},
      {34000, "0;198.18.0.9;40000", 34000, 0},
      {0, "0;198.18.0.9", 0, 0},
      {0, "0;198.18.0.9;port", 0, 0},
      {0, "0;198.18.0.9;40000;utf8", 40000, 0},
      {0, "0;198.18.0.9;40000;UTF8;more", 40000, 1},
  };
  for (const Case& c : cases) {
    engine->attachedServer = nullptr;
    engine->configuredPort = c.configuredPort;
    g_config->utf8 = 0;
    Reply(probes[0], c.reply);
    EXPECT_EQ(engine->attachedServer, Server(0)) << c.reply;
    EXPECT_EQ(engine->publicPort, c.publicPort) << c.reply;
    EXPECT_EQ(g_config->utf8, c.utf8) << c.reply;
  }
}

// A server whose connect or login failed is passed over in the next round,
// so that another server that answers is attached; the round after that may
// take it again, since it may be the only one.
TEST_F(RegistrationTest, AServerThatFailedIsPassedOverForOneRound) {
  engine->attachedServer = Server(0);
  engine->OnSylvaneConnectFailed();
  EXPECT_EQ(engine->attachedServer, nullptr);
  EXPECT_TRUE(engine->requeryTimer.IsRunning());
  engine->OnRequeryTimer();
  Reply(probes[0], "0;198.18.0.1;4000");
  EXPECT_EQ(engine->attachedServer, nullptr);
  Reply(probes[1], "0;198.18.0.1;4000");
  EXPECT_EQ(engine->attachedServer, Server(1));

  // Only the failed server answers: one round without an attach, then it.
  engine->attachedServer = Server(0);
  engine->OnSylvaneConnectFailed();
  engine->OnRequeryTimer();
  Reply(probes[0], "0;198.18.0.1;4000");
  EXPECT_EQ(engine->attachedServer, nullptr);
  engine->OnRequeryTimer();
  Reply(probes[0], "0;198.18.0.1;4000");
  EXPECT_EQ(engine->attachedServer, Server(0));
}

// The pass-over belongs to the session: once the session that passed a
// server over is lost, the next login may attach that server in its first
// round.
TEST_F(RegistrationTest, ANewSessionMayAttachTheServerTheOldOnePassedOver) {
  engine->attachedServer = Server(0);
  engine->OnSylvaneConnectFailed();
  engine->OnRequeryTimer();
  Reply(probes[1], "0;198.18.0.1;4000");
  ASSERT_EQ(engine->attachedServer, Server(1));
  engine->ResetSession();
  engine->userName = L"bob";
  engine->StartServerQuery();
  Reply(probes[0], "0;198.18.0.1;4000");
  EXPECT_EQ(engine->attachedServer, Server(0));
}

TEST_F(RegistrationTest, TheRequeryTaskAsksAgain) {
  engine->OnRequeryTimer();
  EXPECT_THAT(ui.received, ElementsAre(L"ZUV_CLIENT_STATUS;requerying (t);"));
  EXPECT_THAT(Datagrams(probes[0]), ElementsAre("ZUV_SYLVANE_REGISTER;bob;0;;0;"));
}

}  // namespace
