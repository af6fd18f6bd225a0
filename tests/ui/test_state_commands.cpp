// The session state replay and the metrics line, through a real UI server
// and a real engine: the whole replay of a logged-in engine in a vector, the
// not-logged-in forms and who may see the configured credentials, the
// backlog that leaves only once delivered, and the metrics fields.
//
// Each test moves its process into a network namespace of its own (loopback
// plus the non-loopback address 198.18.7.1 on it), so UIs can come from a
// remote address without anything reaching the machine's network.

#include "engine/EngineFixture.h"
#include "engine/FrameKit.h"
#include "engine/TunnelFrame.h"
#include "ui/UiCommand.h"
#include "ui/UiTestNetwork.h"
#include "ui/_uihandler.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Lines = std::vector<std::string>;

const char kRemoteAddress[] = "198.18.7.1";

// A UI on a socket of its own: datagrams (commands end with ';') or the
// stream (commands end with 0x01, events come in frames of a 16-bit length
// and the line).
class UiClient {
 public:
  UiClient(bool stream, const char* address, uint16_t port) : stream(stream) {
    fd = socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    sockaddr_in local = Address(address, 0);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    engine = Address(address, port);
    if (stream) connect(fd, reinterpret_cast<sockaddr*>(&engine), sizeof engine);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~UiClient() { close(fd); }

  void Send(const std::string& command) {
    if (stream) {
      std::string bytes = command + '\x01';
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } else {
      std::string bytes = command + ';';
      sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&engine), sizeof engine);
    }
  }

  // The events that arrive while the engine runs: until at least `count`
  // lines are there, then for a short while more (nothing else may come).
  Lines Events(std::size_t count = 0) {
    RunUntil([&] {
      Read();
      return lines.size() >= count;
    });
    RunFor(150);
    Read();
    Lines got;
    got.swap(lines);
    return got;
  }

 private:
  void Read() {
    char buf[70000];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!stream) {
        lines.emplace_back(buf, size_t(n));
        continue;
      }
      pending.append(buf, size_t(n));
      while (pending.size() >= 2) {
        size_t length = size_t(static_cast<unsigned char>(pending[0])) << 8 | static_cast<unsigned char>(pending[1]);
        if (pending.size() < 2 + length) break;
        lines.push_back(pending.substr(2, length));
        pending.erase(0, 2 + length);
      }
    }
  }

  bool stream;
  int fd;
  sockaddr_in engine;
  std::string pending;
  Lines lines;
};

class StateCommandTest : public EngineTest {
 protected:
  void SetUp() override {
    const std::string failed = EnterUiNetwork();
    if (!failed.empty()) GTEST_FAIL() << failed;
    EngineTest::SetUp();
    g_strings["ID_STATUS_ONLINE"] = L"online (t)";
    g_strings["ID_STATUS_UI_ATTACHED"] = L"attached (t)";
    g_strings["ID_CONFIG_LIBPCAP"] = L"libpcap (t)";
    g_config->acceptRemote = 1;
    g_config->uiClose = 0;
    g_config->codepage = 1252;
    server = new _uihandler(0, 0, 0);
    g_uiHandler = server;
  }
  void TearDown() override {
    if (g_uiHandler == server) g_uiHandler = nullptr;
    delete server;
    // The adapters are the test's own: the engine's set must not close them.
    if (g_adapters) g_adapters->adapters.clear();
    EngineTest::TearDown();
  }

  // A UI attached over datagrams from `address`.
  std::unique_ptr<UiClient> AttachDatagramUi(const char* address = "127.0.0.1") {
    auto ui = std::make_unique<UiClient>(false, address, server->udp_port());
    ui->Send("ZUV_CLIENT_ATTACH");
    EXPECT_THAT(ui->Events(1), ElementsAre("ZUV_CLIENT_ATTACH;"));
    return ui;
  }
  std::unique_ptr<UiClient> AttachStreamUi(const char* address) {
    auto ui = std::make_unique<UiClient>(true, address, server->stream_port());
    EXPECT_THAT(ui->Events(1), ElementsAre("ZUV_CLIENT_ATTACH;"));
    return ui;
  }
  // The web UI: what the web server's attach route sets, and its queue.
  Lines WebGetState() {
    server->attachment.attached = 1;
    server->attachment.webMode = 1;
    g_webQueue->clear();
    server->dispatch(new UiCommand(L"ZUV_CLIENT_GETSTATE"));
    Lines got;
    for (const std::wstring& line : *g_webQueue) got.push_back(ToNarrow(line));
    return got;
  }

  void LogIn() {
    engine->attached = 1;
    engine->syncedServerName = L"Syl One";
  }

  // A logged-in engine in a vector with everything the replay reports.
  void FillSession() {
    LogIn();
    engine->userName = L"me";
    engine->sessionKey = L"k3y";
    engine->arenaStatus = 2;
    engine->arenaStatus2 = -5;
    engine->currentVector = L"Vec A";
    engine->vectorEvent = L"ZUV_CLIENT_VECTOR;Vec A;7;0;";
    engine->chatRoom = L"Vec A";
    engine->chatMembers = {L"al", L"Zed"};
    engine->savedMeshChat = L"ZUV_CLIENT_MESH_CHAT;Vec A;on;";
    engine->adminPrivileges = L"0";
    engine->moderatorPrivileges = L"1";
    for (const wchar_t* name : {L"bob", L"\u00C9mile", L"amy"}) {
      auto contact = std::make_shared<CZuvMessengerItem>();
      contact->name = name;
      contact->vector = L"Vec A";
      contact->state = name[0] == L'b' ? 0 : 1;
      engine->contacts[name] = contact;
    }
    auto pia = engine->AddArenaPeer(L"pia", L"198.18.7.9", 4000);
    pia->lastPingReply = clock.Now();
    pia->pingMs = 42;
    pia->peerStatus = 3;
    pia->peerStatus2 = -1;
    pia->peerText = L"ready";
    engine->AddArenaPeer(L"oli", L"198.18.7.8", 4000);  // never answered a ping
    engine->localConsoles = {framekit::Key({0x0A, 0x5A, 0x01, 0, 0, 0x09}),
                             framekit::Key({0x12, 0x5A, 0x04, 0, 0, 0x02})};
    engine->dhcpFailures = {framekit::Key({0x1A, 0x5A, 0x09, 0, 0, 0x01})};
  }

  _uihandler* server = nullptr;
};

// The lines after the login part, in both forms: local devices (ordered by
// their key, whose sixth MAC byte weighs most), then DHCP failures.
const Lines kDeviceLines = {
    "ZUV_CLIENT_LOCAL_DEVICE;125A04000002;",
    "ZUV_CLIENT_LOCAL_DEVICE;0A5A01000009;",
    "ZUV_CLIENT_DHCP_FAILURE;1A5A09000001;",
};

Lines Concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(StateCommandTest, LoggedInReplayInAVector) {
  FillSession();
  // Waiting while no UI is attached, and kept in byte order, not arrival order.
  engine->DeliverOrKeep("live", "ZUV_CLIENT_PM_BACKLOG;zo\xE9;second;");
  engine->DeliverOrKeep("live", "ZUV_CLIENT_INVITE_BACKLOG;amy;Vec A;");
  engine->DeliverOrKeep("live", "ZUV_CLIENT_PM_BACKLOG;al;first;");

  auto ui = AttachDatagramUi();
  ui->Send("ZUV_CLIENT_GETSTATE");
  const Lines session = {
      "ZUV_CLIENT_LOGGED_IN;",
      "ZUV_CLIENT_CODEPAGE;1252;",
      "ZUV_CLIENT_SESSION_KEY;k3y;",
      "ZUV_CLIENT_STATUS;online (t);",
      "ZUV_CLIENT_USER_DATA;me;",
      "ZUV_CLIENT_ARENA_STATUS;2;-5;",
      "ZUV_CLIENT_VECTOR;Vec A;7;0;",
      "ZUV_CLIENT_CONNECTED_ARENA;",
      "ZUV_CLIENT_CHATMODE;Vec A;",
      "ZUV_CLIENT_JOINS_CHAT;Vec A;Zed;",
      "ZUV_CLIENT_JOINS_CHAT;Vec A;al;",
      "ZUV_CLIENT_MESH_CHAT;Vec A;on;",
      "ZUV_CLIENT_ADMIN_PRIVILEGES;0;",
      "ZUV_CLIENT_MODERATOR_PRIVILEGES;1;",
      "ZUV_CLIENT_ADD_CONTACT;amy;",
      "ZUV_CLIENT_CONTACT_ONLINE;amy;",
      "ZUV_CLIENT_ADD_CONTACT;bob;",
      "ZUV_CLIENT_ADD_CONTACT;\xC3\x89mile;",
      "ZUV_CLIENT_CONTACT_ONLINE;\xC3\x89mile;",
      "ZUV_CLIENT_JOINS_VECTOR;oli;",
      "ZUV_CLIENT_JOINS_VECTOR;pia;",
      "ZUV_CLIENT_ARENA_PING;pia;42;3;-1;ready;",
  };
  // The backlog's bytes go out unchanged (this one is no UTF-8).
  const Lines backlog = {
      "ZUV_CLIENT_INVITE_BACKLOG;amy;Vec A;",
      "ZUV_CLIENT_PM_BACKLOG;al;first;",
      "ZUV_CLIENT_PM_BACKLOG;zo\xE9;second;",
  };
  Lines expected = Concat(Concat(session, backlog), kDeviceLines);
  EXPECT_THAT(ui->Events(expected.size()), ElementsAreArray(expected));

  // Online contacts now have an unknown vector; offline ones keep theirs.
  EXPECT_EQ(engine->FindContact(L"amy")->vector, L"_unknown_");
  EXPECT_EQ(engine->FindContact(L"\u00C9mile")->vector, L"_unknown_");
  EXPECT_EQ(engine->FindContact(L"bob")->vector, L"Vec A");
  EXPECT_TRUE(engine->inviteBacklog.empty());

  // Asked again: the same, without the delivered backlog.
  ui->Send("ZUV_CLIENT_GETSTATE");
  expected = Concat(session, kDeviceLines);
  EXPECT_THAT(ui->Events(expected.size()), ElementsAreArray(expected));
}

TEST_F(StateCommandTest, LoggedInReplayInMessengerMode) {
  FillSession();
  engine->currentVector.clear();
  engine->chatRoom = L"General Chat";
  engine->chatMembers.clear();
  engine->savedMeshChat.clear();
  engine->contacts.clear();
  engine->localConsoles.clear();
  engine->dhcpFailures.clear();
  auto ui = AttachDatagramUi();
  ui->Send("ZUV_CLIENT_GETSTATE");
  // No vector line and no vector peers, though the table holds two.
  EXPECT_THAT(ui->Events(10),
              ElementsAre("ZUV_CLIENT_LOGGED_IN;", "ZUV_CLIENT_CODEPAGE;1252;", "ZUV_CLIENT_SESSION_KEY;k3y;",
                          "ZUV_CLIENT_STATUS;online (t);", "ZUV_CLIENT_USER_DATA;me;", "ZUV_CLIENT_ARENA_STATUS;2;-5;",
                          "ZUV_CLIENT_CONNECTED_MESSENGER;", "ZUV_CLIENT_CHATMODE;General Chat;",
                          "ZUV_CLIENT_ADMIN_PRIVILEGES;0;", "ZUV_CLIENT_MODERATOR_PRIVILEGES;1;"));
}

struct NotLoggedInCase {
  const char* name;
  std::function<void(CZuvEngine&, UserConfig&)> setup;
  const char* line;
};

TEST_F(StateCommandTest, NotLoggedInReplayToALoopbackUi) {
  const NotLoggedInCase cases[] = {
      {"connected but not synced, no auto login", [](CZuvEngine& e, UserConfig&) { e.attached = 1; },
       "ZUV_CLIENT_NOT_LOGGED_IN;;;0;"},
      {"auto login with a user and no password",
       [](CZuvEngine&, UserConfig& c) {
         c.autoLogin = 1;
         c.username = L"me";
       },
       "ZUV_CLIENT_NOT_LOGGED_IN;me;;1;"},
      {"auto login with user and password",
       [](CZuvEngine&, UserConfig& c) {
         c.autoLogin = 1;
         c.username = L"me";
         c.password = L"s3cret";
       },
       "ZUV_CLIENT_NOT_LOGGED_IN;me;s3cret;1;"},
      {"auto login skipped this run",
       [](CZuvEngine&, UserConfig& c) {
         c.autoLogin = 1;
         c.skipAutoLogin = 1;
         c.username = L"me";
         c.password = L"s3cret";
       },
       "ZUV_CLIENT_NOT_LOGGED_IN;;;0;"},
      {"synced name but not attached", [](CZuvEngine& e, UserConfig&) { e.syncedServerName = L"Syl One"; },
       "ZUV_CLIENT_NOT_LOGGED_IN;;;0;"},
  };
  auto ui = AttachDatagramUi();
  for (const NotLoggedInCase& c : cases) {
    SCOPED_TRACE(c.name);
    FillSession();
    engine->attached = 0;
    engine->syncedServerName = L"Unknown / Error";
    engine->inviteBacklog = {"ZUV_CLIENT_PM_BACKLOG;al;hi;"};
    g_config->autoLogin = 0;
    g_config->skipAutoLogin = 0;
    g_config->username.clear();
    g_config->password.clear();
    c.setup(*engine, *g_config);
    ui->Send("ZUV_CLIENT_GETSTATE");
    EXPECT_THAT(ui->Events(4), ElementsAreArray(Concat({c.line}, kDeviceLines)));
    // The backlog waits for a login.
    EXPECT_EQ(engine->inviteBacklog.size(), 1u);
    EXPECT_EQ(engine->FindContact(L"amy")->vector, L"Vec A");
  }
}

// The configured password goes only to a UI on a loopback address, or to
// the web UI while the web server asks for the HTTP password.
TEST_F(StateCommandTest, CredentialsOnlyForALoopbackOrPasswordProtectedUi) {
  g_config->autoLogin = 1;
  g_config->username = L"me";
  g_config->password = L"s3cret";
  const std::string with = "ZUV_CLIENT_NOT_LOGGED_IN;me;s3cret;1;";
  const std::string without = "ZUV_CLIENT_NOT_LOGGED_IN;;;0;";
  {
    auto ui = AttachDatagramUi("127.0.0.1");
    ui->Send("ZUV_CLIENT_GETSTATE");
    EXPECT_THAT(ui->Events(1), ElementsAre(with));
    ui->Send("ZUV_CLIENT_DETACH");
    EXPECT_THAT(ui->Events(1), ElementsAre("ZUV_CLIENT_DETACH;"));
  }
  {
    auto ui = AttachDatagramUi(kRemoteAddress);
    ui->Send("ZUV_CLIENT_GETSTATE");
    EXPECT_THAT(ui->Events(1), ElementsAre(without));
    ui->Send("ZUV_CLIENT_DETACH");
    EXPECT_THAT(ui->Events(1), ElementsAre("ZUV_CLIENT_DETACH;"));
  }
  {
    auto ui = AttachStreamUi("127.0.0.1");
    ui->Send("ZUV_CLIENT_GETSTATE");
    EXPECT_THAT(ui->Events(1), ElementsAre(with));
  }
  {
    // The next stream client takes the stream over.
    auto ui = AttachStreamUi(kRemoteAddress);
    ui->Send("ZUV_CLIENT_GETSTATE");
    EXPECT_THAT(ui->Events(1), ElementsAre(without));
  }
  RunFor(100);
  g_config->httpPassword.clear();
  EXPECT_THAT(WebGetState(), ElementsAre(without));
  g_config->httpPassword = L"web pass";
  EXPECT_THAT(WebGetState(), ElementsAre(with));
}

TEST_F(StateCommandTest, BacklogLeavesOnlyWhenDelivered) {
  LogIn();
  engine->DeliverOrKeep("live", "ZUV_CLIENT_PM_BACKLOG;al;hi;");
  // Nobody attached: every line is dropped and the backlog stays.
  server->dispatch(new UiCommand(L"ZUV_CLIENT_GETSTATE"));
  EXPECT_THAT(engine->inviteBacklog, ElementsAre("ZUV_CLIENT_PM_BACKLOG;al;hi;"));

  auto ui = AttachDatagramUi();
  ui->Send("ZUV_CLIENT_GETSTATE");
  Lines got = ui->Events(11);
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got.back(), "ZUV_CLIENT_PM_BACKLOG;al;hi;");
  EXPECT_TRUE(engine->inviteBacklog.empty());
}

TEST_F(StateCommandTest, MetricsLine) {
  engine->syncedServerName = L"Syl One";
  engine->reachability = L"Yes";
  engine->publicAddress = L"198.18.0.1";
  engine->publicPort = 34001;
  engine->captureAdapterName = L"eth0";
  engine->peerBytesOut.last = 1000;
  engine->peerBytesIn.last = 2000;
  engine->sylvaneChatBytesIn.last = 30;
  engine->sylvaneBytesIn.last = 40;
  engine->broadcastFromPeers.last = 5;
  engine->broadcastToPeers.last = 6;
  engine->unicastFromPeers.last = 7;
  engine->unicastToPeers.last = 4000000000u;
  // Counters are what they count: unsigned.
  const std::string head = "ZUV_CLIENT_METRICS;Syl One;Yes;198.18.0.1;34001;7.4.33;Linux/libpcap (t);Team Mirel;eth0;";
  const std::string tail = ";1000;2000;0;30;0;40;libpcap (t);0;5;6;7;4000000000;;";
  auto ui = AttachDatagramUi();
  // Capture adapters that are only counted.
  framekit::FakeAdapter one("one"), two("two");
  engine->UseAdapters(std::make_unique<AdapterSet>());
  for (const auto& adapters : std::vector<std::vector<MirelAdapter*>>{{}, {&one}, {&one, &two}}) {
    g_adapters->adapters = adapters;
    ui->Send("ZUV_CLIENT_GET_METRICS");
    EXPECT_THAT(ui->Events(1), ElementsAre(head + (adapters.size() == 1 ? "1" : "0") + tail));
  }
  EXPECT_EQ(app->version, L"7.4.33");
  // Nothing changed.
  EXPECT_EQ(engine->peerBytesOut.last, 1000u);
}

TEST_F(StateCommandTest, MetricsBeforeTheEngineKnowsItsServer) {
  auto ui = AttachDatagramUi();
  ui->Send("ZUV_CLIENT_GET_METRICS");
  EXPECT_THAT(ui->Events(1), ElementsAre("ZUV_CLIENT_METRICS;Unknown / Error;not yet (t);;0;7.4.33;Linux/libpcap "
                                         "(t);Team Mirel;No Traffic Yet;0;0;0;0;0;0;0;libpcap (t);0;0;0;0;0;;"));
}

}  // namespace
