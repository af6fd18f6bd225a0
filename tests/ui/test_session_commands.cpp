// The UI's login command over a real UI server and a real engine: the status
// it answers, the registration it starts, and the login on a session that is
// up already. (The logout ends the process; the lab tests show it.) Every
// socket is on loopback, the UI server's on free ports.

#include "engine/EngineFixture.h"
#include "ui/_uihandler.h"

#include <gmock/gmock.h>

namespace {

using ::testing::ElementsAre;

// A datagram UI on loopback.
class UiClient {
 public:
  explicit UiClient(uint16_t enginePort) : engine(boost::asio::ip::address_v4::loopback(), enginePort) {}
  void Send(const std::string& text) { probe.SendTo(engine, text); }
  // Every event that arrives while the engine runs for `ms`.
  std::vector<std::string> Events(int ms = 200) {
    RunFor(ms);
    std::vector<std::string> got;
    std::string event;
    while (probe.Receive(event, 0)) got.push_back(event);
    return got;
  }

  UdpProbe probe;
  boost::asio::ip::udp::endpoint engine;
};

class SessionCommandTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_strings["ID_STATUS_QUERYING"] = L"querying (t)";
    g_strings["ID_STATUS_AUTH_FAILED"] = L"auth failed (t)";
    g_config->acceptRemote = 0;
    server = new _uihandler(0, 0, 0);
    g_uiHandler = server;
    engine->OpenSylvaneSession();
    auto* record = new SylvaneServer(L"1", L"server", L"127.0.0.1", 0);
    record->udpEndpoint = registrar.Endpoint();
    record->tcpEndpoint = sylvane.Endpoint();
    app->sylvaneServers.push_back(record);
    client = std::make_unique<UiClient>(server->udp_port());
    client->Send("ZUV_CLIENT_ATTACH;");
    EXPECT_THAT(client->Events(), ElementsAre("ZUV_CLIENT_ATTACH;"));
  }
  void TearDown() override {
    client.reset();
    if (g_uiHandler == server) g_uiHandler = nullptr;
    delete server;
    EngineTest::TearDown();
  }

  _uihandler* server = nullptr;
  UdpProbe registrar;
  std::unique_ptr<UiClient> client;
};

TEST_F(SessionCommandTest, LoginWithoutASessionRegistersWithTheServers) {
  client->Send("ZUV_CLIENT_LOGIN;bob;pa;ss;");
  EXPECT_THAT(client->Events(), ElementsAre("ZUV_CLIENT_STATUS;querying (t);"));
  EXPECT_EQ(engine->userName, L"bob");
  EXPECT_EQ(engine->password, L"pa");
  EXPECT_TRUE(engine->requeryTimer.IsRunning());
  EXPECT_THAT(Datagrams(registrar), ElementsAre("ZUV_SYLVANE_REGISTER;bob;0;;0;"));
  // The configured user and password are not touched.
  EXPECT_EQ(g_config->username, L"");
}

TEST_F(SessionCommandTest, LoginWithoutAUserNameFailsAtOnce) {
  for (const char* command : {"ZUV_CLIENT_LOGIN;;pw;", "ZUV_CLIENT_LOGIN;", "ZUV_CLIENT_LOGIN"}) {
    client->Send(command);
    EXPECT_THAT(client->Events(),
                ElementsAre("ZUV_CLIENT_STATUS;auth failed (t);", "ZUV_CLIENT_AUTHENTICATION_FAILED;"))
        << command;
  }
  EXPECT_EQ(engine->userName, L"");
  EXPECT_FALSE(engine->requeryTimer.IsRunning());
  EXPECT_THAT(Datagrams(registrar), ElementsAre());
}

TEST_F(SessionCommandTest, LoginWithoutAPasswordUsesAnEmptyOne) {
  engine->password = L"old";
  client->Send("ZUV_CLIENT_LOGIN;bob");
  EXPECT_THAT(client->Events(), ElementsAre("ZUV_CLIENT_STATUS;querying (t);"));
  EXPECT_EQ(engine->password, L"");
}

TEST_F(SessionCommandTest, LoginOnAnOpenSessionSendsTheEngineStatusAgain) {
  ConnectSylvane();
  client->Send("ZUV_CLIENT_LOGIN;carol;pw;");
  EXPECT_THAT(client->Events(), ElementsAre());
  EXPECT_EQ(engine->userName, L"carol");
  EXPECT_THAT(SylvaneLines(), ElementsAre("ZUV_ENGINE_STATUS;Linux ARM;7.4.33;"));
  EXPECT_THAT(Datagrams(registrar), ElementsAre());
  EXPECT_FALSE(engine->requeryTimer.IsRunning());
}

}  // namespace
