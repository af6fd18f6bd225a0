// The UI command table against a real UI server, a real engine with its
// peer socket, a fake Sylvane server and probes standing for a contact's and
// a vector peer's engines: what each command sends to the server and to
// peers, what it answers to the UI and what it changes. The chat commands of
// the engine itself, the URL fetch against an HTTP server on loopback port
// 80, and the web UI upgrade.
//
// Each test moves its process into a network namespace of its own (loopback
// only) before anything opens a socket, so port 80 is free to take and no
// name can be resolved beyond it.

#include "engine/EngineFixture.h"
#include "links/_p2p.h"
#include "ui/UiCommand.h"
#include "ui/UiTestNetwork.h"
#include "ui/_uihandler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <thread>

namespace {

using boost::asio::ip::udp;
using Lines = std::vector<std::string>;

// Enters a network namespace of its own as the first thing a test's fixture
// does, before its members open sockets. Besides loopback the namespace has
// one address of the lab range (on lo too), so that name resolution sees an
// IPv4 address configured.
struct OwnLoopbackNetwork {
  OwnLoopbackNetwork() : failed(EnterUiNetwork()) {}
  std::string failed;  // why the namespace was not entered; empty when it was
};

// A UI command as a datagram UI sends it, the fields split on ';' (the
// receive has already dropped one trailing ';').
class UiCommandTest : public OwnLoopbackNetwork, public SessionTest {
 protected:
  void SetUp() override {
    if (!failed.empty()) GTEST_FAIL() << failed;
    SessionTest::SetUp();
    g_config->utf8 = 1;
    server = new _uihandler(0, 0, 0);
    g_uiHandler = server;
    server->dispatch(new UiCommand(L"ZUV_CLIENT_ATTACH", uiProbe.Endpoint()));
    ASSERT_EQ(Events(), Lines{"ZUV_CLIENT_ATTACH;"});

    engine->AddContact(L"al");
    engine->SetContactOnline(L"al", L"127.0.0.1", contactProbe.Endpoint().port());
    engine->AddArenaPeer(L"vi", L"127.0.0.1", arenaProbe.Endpoint().port());
    engine->chatRoom = L"lobby";
    Events();
    SylvaneLines();
  }

  void TearDown() override {
    delete server;
    server = nullptr;
    g_uiHandler = &ui;
    SessionTest::TearDown();
  }

  void Dispatch(const std::wstring& command) { server->dispatch(new UiCommand(command, uiProbe.Endpoint())); }

  // What the UI has received since the last call.
  Lines Events() {
    Lines events;
    server->send_to_ui(L"--mark--");
    EXPECT_TRUE(uiProbe.ReceiveUntil("--mark--", events));
    return events;
  }

  struct Outcome {
    Lines lines;        // to the Sylvane server
    Lines events;       // to the UI
    Lines toContact;    // to al's engine
    Lines toArenaPeer;  // to vi's engine
  };
  Outcome Run(const std::wstring& command) {
    Dispatch(command);
    Outcome o;
    o.lines = SylvaneLines();
    o.events = Events();
    o.toContact = Datagrams(contactProbe);
    o.toArenaPeer = Datagrams(arenaProbe);
    return o;
  }

  _uihandler* server = nullptr;
  UdpProbe uiProbe, contactProbe, arenaProbe;
};

// ---------------------------------------------------------------------------
// The command table

TEST_F(UiCommandTest, EveryCommandSendsWhatItsRowSays) {
  struct Case {
    std::wstring command;
    Lines lines;
    Lines events = {};
    Lines toContact = {};
    Lines toArenaPeer = {};
  };
  const std::string v = "7.4.33";
  // clang-format off
  const Case cases[] = {
      // Forwarders of their one argument; with the name alone, nothing.
      {L"ZUV_CLIENT_ADD_CONTACT;bo", {"ZUV_ADD_CONTACT;bo;"}},
      {L"ZUV_CLIENT_ADD_CONTACT", {}},
      {L"ZUV_CLIENT_ADD_FRIEND_REQ;bo", {"ZUV_ADD_FRIEND_REQ;bo;"}},
      {L"ZUV_CLIENT_ADD_FRIEND_REQ", {}},
      {L"ZUV_CLIENT_ACCEPT_FRIEND_REQ;bo", {"ZUV_ACCEPT_FRIEND_REQ;bo;"}},
      {L"ZUV_CLIENT_ACCEPT_FRIEND_REQ", {}},
      {L"ZUV_CLIENT_APP_SPECIFIC;k=1", {"ZUV_SPECIFIC;k=1;"}},
      {L"ZUV_CLIENT_APP_SPECIFIC", {}},
      {L"ZUV_CLIENT_ARENA_BAN;bo", {"ZUV_ARENA_BAN;bo;"}},
      {L"ZUV_CLIENT_ARENA_BAN", {}},
      {L"ZUV_CLIENT_ARENA_KICK;bo", {"ZUV_ARENA_KICK;bo;"}},
      {L"ZUV_CLIENT_ARENA_KICK", {}},
      {L"ZUV_CLIENT_AVATAR;bo", {"ZUV_GET_AVATAR;bo;"}},
      {L"ZUV_CLIENT_AVATAR", {}},
      {L"ZUV_CLIENT_BLOCK_USER;bo", {"ZUV_BLOCK_USER;bo;"}},
      {L"ZUV_CLIENT_BLOCK_USER", {}},
      {L"ZUV_CLIENT_CANCEL_FRIEND_REQ;bo", {"ZUV_CANCEL_FRIEND_REQ;bo;"}},
      {L"ZUV_CLIENT_CANCEL_FRIEND_REQ", {}},
      {L"ZUV_CLIENT_GET_PROFILE;bo", {"ZUV_GET_PROFILE;bo;"}},
      {L"ZUV_CLIENT_GET_PROFILE", {}},
      {L"ZUV_CLIENT_GET_VECTORS;halo", {"ZUV_GET_VECTORS;halo;"}},
      {L"ZUV_CLIENT_GET_VECTORS", {}},
      {L"ZUV_CLIENT_IGNORE_FRIEND_REQ;bo", {"ZUV_IGNORE_FRIEND_REQ;bo;"}},
      {L"ZUV_CLIENT_IGNORE_FRIEND_REQ", {}},
      {L"ZUV_CLIENT_REMOVE_CONTACT;bo", {"ZUV_REMOVE_CONTACT;bo;"}},
      {L"ZUV_CLIENT_REMOVE_CONTACT", {}},
      {L"ZUV_CLIENT_REMOVE_FRIEND;bo", {"ZUV_REMOVE_FRIEND;bo;"}},
      {L"ZUV_CLIENT_REMOVE_FRIEND", {}},
      {L"ZUV_CLIENT_SPECIFIC_COUNT;halo", {"ZUV_SPECIFIC_COUNT;halo;"}},
      {L"ZUV_CLIENT_SPECIFIC_COUNT", {}},
      {L"ZUV_CLIENT_UNBLOCK_USER;bo", {"ZUV_UNBLOCK_USER;bo;"}},
      {L"ZUV_CLIENT_UNBLOCK_USER", {}},
      // An empty argument is an argument.
      {L"ZUV_CLIENT_GET_VECTORS;", {"ZUV_GET_VECTORS;;"}},
      // The list requests send their fixed line, given a second field.
      {L"ZUV_CLIENT_GET_PENDING_FRIEND_REQ_LIST;", {"ZUV_GET_PENDING_FRIEND_REQ_LIST;"}},
      {L"ZUV_CLIENT_GET_PENDING_FRIEND_REQ_LIST", {}},
      {L"ZUV_CLIENT_GET_IGNORED_FRIEND_REQ_LIST;x", {"ZUV_GET_IGNORED_FRIEND_REQ_LIST;"}},
      {L"ZUV_CLIENT_GET_IGNORED_FRIEND_REQ_LIST", {}},
      {L"ZUV_CLIENT_GET_BLOCKED_USER_LIST;", {"ZUV_GET_BLOCKED_USER_LIST;"}},
      {L"ZUV_CLIENT_GET_BLOCKED_USER_LIST", {}},
      // Capabilities: accepted, nothing happens.
      {L"ZUV_CLIENT_CAPS;web;chat", {}},
      {L"ZUV_CLIENT_CAPS", {}},
      // Vectors.
      {L"ZUV_CLIENT_VECTOR;Halo;pw", {"ZUV_VECTOR;Halo;pw;"}},
      {L"ZUV_CLIENT_VECTOR;Halo", {}},
      {L"ZUV_CLIENT_CREATE_VECTOR;4;Halo;pw", {"ZUV_CREATE_VECTOR;4;Halo;pw;"}},
      {L"ZUV_CLIENT_CREATE_VECTOR;4x;Halo;pw", {"ZUV_CREATE_VECTOR;0;Halo;pw;"}},
      {L"ZUV_CLIENT_CREATE_VECTOR;-2;Halo;", {"ZUV_CREATE_VECTOR;-2;Halo;;"}},
      {L"ZUV_CLIENT_CREATE_VECTOR;4;Halo", {}},
      {L"ZUV_CLIENT_ARENA_STATUS;-1;abc", {}, {"ZUV_CLIENT_ARENA_STATUS;-1;0;"}},
      {L"ZUV_CLIENT_ARENA_STATUS;3;2", {}, {"ZUV_CLIENT_ARENA_STATUS;3;2;"}},
      {L"ZUV_CLIENT_ARENA_STATUS", {}, {"ZUV_CLIENT_ARENA_STATUS;0;0;"}},
      {L"ZUV_CLIENT_ARENA_BREAK_STREAM;vi", {}},
      {L"ZUV_CLIENT_ARENA_BREAK_STREAM", {}},
      // Private messages: through the server always, to the contact's or
      // vector peer's engine too when there is one of that name.
      {L"ZUV_CLIENT_PM;al;hi there", {"ZUV_PM;al;hi there;"}, {}, {"P;me;hi there;" + v}},
      {L"ZUV_CLIENT_PM;vi;hi", {"ZUV_PM;vi;hi;"}},
      {L"ZUV_CLIENT_PM;al;", {"ZUV_PM;al;;"}, {}, {"P;me;;" + v}},
      {L"ZUV_CLIENT_PM;al", {}},
      {L"ZUV_CLIENT_ARENA_PM;vi;gg", {"ZUV_PM;vi;gg;"}, {}, {}, {"$;me;gg;"}},
      {L"ZUV_CLIENT_ARENA_PM;al;gg", {"ZUV_PM;al;gg;"}},
      {L"ZUV_CLIENT_ARENA_PM;vi", {}},
      // Characters beyond 8 bits are cut to their low byte on the way to a
      // peer; the server gets them whole.
      {L"ZUV_CLIENT_PM;al;caf\u00E9 \u0141", {"ZUV_PM;al;caf\xC3\xA9 \xC5\x81;"}, {}, {"P;me;caf\xE9 A;" + v}},
      // Invitations: no trailing ';' and no length cut.
      {L"ZUV_CLIENT_INVITE;al;Halo;pw", {"ZUV_INVITE;al;Halo;pw"}, {}, {"};me;Halo;pw;" + v}},
      {L"ZUV_CLIENT_INVITE;bo;Halo;pw", {"ZUV_INVITE;bo;Halo;pw"}},
      {L"ZUV_CLIENT_INVITE;al;Halo", {}},
      // A game-channel text for a user, delivered by the server.
      {L"ZUV_CLIENT_GAMECHANNEL;al;hello", {"ZUV_DELIVER;al;7;**GAMECHANNEL;me;hello;;;"}},
      {L"ZUV_CLIENT_GAMECHANNEL;al", {}},
      // A field holding the server's line terminator never reaches it; a
      // peer still gets its message.
      {L"ZUV_CLIENT_ADD_CONTACT;a\x01" L"b", {}},
      {L"ZUV_CLIENT_PM;al;a\x01" L"b", {}, {}, {"P;me;a\x01" "b;" + v}},
      // Not in the table: nothing at all.
      {L"ZUV_CLIENT_NO_SUCH_COMMAND;x", {}},
      {L"zuv_client_pm;al;hi", {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    Outcome o = Run(c.command);
    const std::string what = ToNarrow(c.command);
    EXPECT_EQ(o.lines, c.lines) << what;
    EXPECT_EQ(o.events, c.events) << what;
    EXPECT_EQ(o.toContact, c.toContact) << what;
    EXPECT_EQ(o.toArenaPeer, c.toArenaPeer) << what;
  }
}

TEST_F(UiCommandTest, CommandsChangeOnlyTheirOwnEngineFields) {
  // Entering a vector counts as activity; the vector itself comes with the
  // server's answer.
  engine->lastActivity.reset();
  clock.Advance(10);
  Run(L"ZUV_CLIENT_VECTOR;Halo;pw");
  EXPECT_EQ(engine->lastActivity, clock.now);
  EXPECT_EQ(engine->currentVector, L"");
  clock.Advance(10);
  Run(L"ZUV_CLIENT_VECTOR;Halo");
  EXPECT_EQ(engine->lastActivity, clock.now - std::chrono::milliseconds(10));

  // The status values travel in the answers to vector pings.
  Run(L"ZUV_CLIENT_ARENA_STATUS;-1;abc");
  EXPECT_EQ(engine->arenaStatus, -1);
  EXPECT_EQ(engine->arenaStatus2, 0);
  Run(L"ZUV_CLIENT_ARENA_STATUS;2;7");
  UdpProbe pinger;
  ASSERT_TRUE(
      pinger.SendTo(udp::endpoint(boost::asio::ip::address_v4::loopback(), _p2p::Of(engine->p2p)->LocalPort()), "3;"));
  std::string answer;
  ASSERT_TRUE(RunUntil([&] { return pinger.Receive(answer, 0); }));
  EXPECT_EQ(answer, "4;2;7;;7.4.33;");

  // The break-stream mark of the vector peer named; another name, none.
  std::shared_ptr<CZuvArenaItem> vi = engine->FindArenaPeer(L"vi");
  Run(L"ZUV_CLIENT_ARENA_BREAK_STREAM;al");
  Run(L"ZUV_CLIENT_ARENA_BREAK_STREAM");
  EXPECT_FALSE(vi->breakStreamAt);
  Run(L"ZUV_CLIENT_ARENA_BREAK_STREAM;vi");
  EXPECT_EQ(vi->breakStreamAt, clock.now);

  // A new chat room starts empty and waits for the room's greeting; the
  // current room again changes and sends nothing.
  engine->chatMembers = {L"x", L"y"};
  engine->savedMeshChat = L"ZUV_CLIENT_CHAT2;old;";
  engine->awaitMeshGreeting = 0;
  Outcome same = Run(L"ZUV_CLIENT_CHATMODE;lobby");
  EXPECT_TRUE(same.lines.empty());
  EXPECT_TRUE(same.events.empty());
  EXPECT_EQ(engine->chatMembers.size(), 2u);
  EXPECT_EQ(engine->awaitMeshGreeting, 0);
  Outcome changed = Run(L"ZUV_CLIENT_CHATMODE;Game Room \u00E9");
  EXPECT_EQ(changed.lines, Lines{"ZUV_CHATMODE;Game Room \xC3\xA9;"});
  EXPECT_EQ(changed.events, Lines{"ZUV_CLIENT_CHATMODE;Game Room \xC3\xA9;"});
  EXPECT_EQ(engine->chatRoom, L"Game Room \u00E9");
  EXPECT_TRUE(engine->chatMembers.empty());
  EXPECT_TRUE(engine->savedMeshChat.empty());
  EXPECT_EQ(engine->awaitMeshGreeting, 1);
  Outcome none = Run(L"ZUV_CLIENT_CHATMODE");
  EXPECT_TRUE(none.lines.empty());
  EXPECT_EQ(engine->chatRoom, L"Game Room \u00E9");

  // A private message to a contact that is offline still goes to its
  // engine's last endpoint (none: nothing leaves) and to the server.
  engine->SetContactOffline(L"al");
  Events();
  Outcome offline = Run(L"ZUV_CLIENT_PM;al;later");
  EXPECT_EQ(offline.lines, Lines{"ZUV_PM;al;later;"});
  EXPECT_TRUE(offline.toContact.empty());
}

// Over real datagrams: the receive drops one trailing ';', so a list
// request needs two of them to arrive with its second, empty field.
TEST_F(UiCommandTest, ListRequestsOverDatagramsNeedTwoSeparators) {
  const udp::endpoint engineUi(boost::asio::ip::address_v4::loopback(), server->udp_port());
  auto send = [&](const std::string& datagram) {
    ASSERT_TRUE(uiProbe.SendTo(engineUi, datagram));
    // A command with an answer after it: once that is back, the one before
    // it has been handled.
    ASSERT_TRUE(uiProbe.SendTo(engineUi, "ZUV_CLIENT_ARENA_STATUS;1;1"));
    std::string answer;
    ASSERT_TRUE(RunUntil([&] { return uiProbe.Receive(answer, 0); }));
    ASSERT_EQ(answer, "ZUV_CLIENT_ARENA_STATUS;1;1;");
  };
  send("ZUV_CLIENT_GET_BLOCKED_USER_LIST");
  send("ZUV_CLIENT_GET_BLOCKED_USER_LIST;");
  EXPECT_TRUE(SylvaneLines().empty());
  send("ZUV_CLIENT_GET_BLOCKED_USER_LIST;;");
  send("ZUV_CLIENT_GET_PENDING_FRIEND_REQ_LIST;;");
  send("ZUV_CLIENT_ADD_CONTACT;bo;");
  EXPECT_EQ(SylvaneLines(),
            (Lines{"ZUV_GET_BLOCKED_USER_LIST;", "ZUV_GET_PENDING_FRIEND_REQ_LIST;", "ZUV_ADD_CONTACT;bo;"}));
}

// ---------------------------------------------------------------------------
// Chat

TEST_F(UiCommandTest, ChatLinesAndTheEnginesOwnCommands) {
  engine->chatMembers = {L"x", L"y"};
  g_app->sylvaneServers.push_back(new SylvaneServer(L"1", L"one", L"198.18.0.10", 0));
  g_app->sylvaneServers.push_back(new SylvaneServer(L"2", L"two", L"198.18.0.11", 0));
  g_app->sylvaneServers[0]->pingMs = 0;
  g_app->sylvaneServers[1]->pingMs = 35;
  const std::string local = "ZUV_CLIENT_CHAT;General Chat;Local Zuv Engine;";
  const std::string status =
      local + "I've got 1 messenger contacts, and 1 arena contacts.  I have cached 2 chat users. ";
  struct Case {
    std::wstring text;
    Lines lines;
    Lines events = {};
    std::function<void(CZuvEngine&)> setup = {};
    std::function<void(const CZuvEngine&)> check = {};
  };
  const Case cases[] = {
      {L"Hello World", {"ZUV_CHAT;lobby;Hello World;"}},
      // Case and white space of a chat line are kept.
      {L"  Mixed  Case  ", {"ZUV_CHAT;lobby;  Mixed  Case  ;"}},
      {L"say /engine status", {"ZUV_CHAT;lobby;say /engine status;"}},
      {L"  /ENGINE STATUS", {}, {status + "I'm using standard Zuv routing.;"}},
      {L"/engine status", {}, {status + "I'm using open Zuv routing.;"}, [](CZuvEngine& e) { e.routingMode = 1; }},
      {L"/engine status",
       {},
       {status + "I'm using Zuv host managed routing.;"},
       [](CZuvEngine& e) { e.routingMode = 5; }},
      {L"/engine status", {}, {status + ";"}, [](CZuvEngine& e) { e.routingMode = 6; }},
      // In a vector the answer's room is the vector.
      {L"/engine status",
       {},
       {"ZUV_CLIENT_CHAT;Halo;Local Zuv Engine;I've got 1 messenger contacts, and 1 arena contacts.  I have cached 2 "
        "chat users. I'm using strict Zuv routing.;"},
       [](CZuvEngine& e) {
         e.routingMode = 2;
         e.currentVector = L"Halo";
       }},
      {L"/engine distance", {}, {local + "1: No response\n2: 35ms\n;"}},
      {L"/engine debugkernel",
       {},
       {local + "Remote user debugging is active.;"},
       {},
       [](const CZuvEngine& e) { EXPECT_EQ(e.debugMode, 1); }},
      {L"/engine gcncast dynamic",
       {},
       {local + "GCN Cast has been set.;"},
       {},
       [](const CZuvEngine& e) { EXPECT_EQ(e.gcnCastSetting, -1); }},
      {L"/engine gcncast 7",
       {},
       {local + "GCN Cast has been set.;"},
       {},
       [](const CZuvEngine& e) { EXPECT_EQ(e.gcnCastSetting, 7); }},
      {L"/Engine GcnCast Dynamic ",
       {},
       {local + "GCN Cast has been set.;"},
       {},
       [](const CZuvEngine& e) { EXPECT_EQ(e.gcnCastSetting, -1); }},
      {L"/engine gcncast x",
       {},
       {local + "GCN Cast has been set.;"},
       {},
       [](const CZuvEngine& e) { EXPECT_EQ(e.gcnCastSetting, 0); }},
      // No value: read as 0, like any value that is no number.
      {L"/engine gcncast",
       {},
       {local + "GCN Cast has been set.;"},
       [](CZuvEngine& e) { e.gcnCastSetting = 4; },
       [](const CZuvEngine& e) { EXPECT_EQ(e.gcnCastSetting, 0); }},
      // A word that is no local command, or none at all: a chat line as
      // typed.
      {L"/Engine Frobnicate", {"ZUV_CHAT;lobby;/Engine Frobnicate;"}},
      {L"/engine", {"ZUV_CHAT;lobby;/engine;"}},
      {L"/engine ", {"ZUV_CHAT;lobby;/engine ;"}},
      {L"/enginestatus", {"ZUV_CHAT;lobby;/enginestatus;"}},
      // File links never leave, in any case.
      {L"see file:///etc/passwd", {}},
      {L"/engine status FiLe:x", {}},
      // Server commands, as typed after "/syl ".
      {L"/syl who", {"ZUV_SYL_COMMAND;who;"}},
      {L"/SYL Who Is", {"ZUV_SYL_COMMAND;Who Is;"}},
      {L"/syl", {}},
      {L"/syl ", {"ZUV_SYL_COMMAND;;"}},
  };
  for (const Case& c : cases) {
    engine->routingMode = 0;
    engine->currentVector.clear();
    if (c.setup) c.setup(*engine);
    Outcome o = Run(L"ZUV_CLIENT_CHAT;" + c.text);
    const std::string what = ToNarrow(c.text);
    EXPECT_EQ(o.lines, c.lines) << what;
    EXPECT_EQ(o.events, c.events) << what;
    if (c.check) c.check(*engine);
  }

  // Every chat command counts as activity, a dropped one too; the name
  // alone is ignored.
  clock.Advance(5);
  Run(L"ZUV_CLIENT_CHAT;file:x");
  EXPECT_EQ(engine->lastActivity, clock.now);
  clock.Advance(5);
  Outcome bare = Run(L"ZUV_CLIENT_CHAT");
  EXPECT_TRUE(bare.lines.empty());
  EXPECT_EQ(engine->lastActivity, clock.now - std::chrono::milliseconds(5));
}

// Chat lines and private messages leave with at most 1024 UTF-16 units,
// never half a surrogate pair.
TEST_F(UiCommandTest, LongTextsAreCutToTheirFirst1024Units) {
  const std::wstring smiley{wchar_t(0xD83D), wchar_t(0xDE00)};
  const std::string smileyUtf8 = "\xF0\x9F\x98\x80";
  struct Case {
    std::wstring text;
    size_t kept;       // units that leave
    std::string sent;  // the text as it reaches the server (UTF-8)
  } cases[] = {
      {std::wstring(2000, L'x'), 1024, std::string(1024, 'x')},
      {std::wstring(1024, L'x'), 1024, std::string(1024, 'x')},
      // The pair would be cut in two: it goes whole.
      {std::wstring(1023, L'a') + smiley + L"b", 1023, std::string(1023, 'a')},
      {std::wstring(1022, L'a') + smiley + L"b", 1024, std::string(1022, 'a') + smileyUtf8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(L"ZUV_CLIENT_CHAT;" + c.text).lines, Lines{"ZUV_CHAT;lobby;" + c.sent + ";"});
    Outcome pm = Run(L"ZUV_CLIENT_PM;al;" + c.text);
    EXPECT_EQ(pm.lines, Lines{"ZUV_PM;al;" + c.sent + ";"});
    // To the peer narrowed: each unit one byte.
    EXPECT_EQ(pm.toContact, Lines{"P;me;" + ToNarrow(c.text.substr(0, c.kept)) + ";7.4.33"});
    Outcome arenaPm = Run(L"ZUV_CLIENT_ARENA_PM;vi;" + c.text);
    EXPECT_EQ(arenaPm.lines, Lines{"ZUV_PM;vi;" + c.sent + ";"});
    EXPECT_EQ(arenaPm.toArenaPeer, Lines{"$;me;" + ToNarrow(c.text.substr(0, c.kept)) + ";"});
  }
  // The work text of the local commands is cut too: "file:" beyond the
  // first 1024 units does not stop a chat line.
  EXPECT_EQ(Run(L"ZUV_CLIENT_CHAT;" + std::wstring(1024, L'x') + L"file:").lines,
            Lines{"ZUV_CHAT;lobby;" + std::string(1024, 'x') + ";"});
  // The server command is taken whole.
  EXPECT_EQ(Run(L"ZUV_CLIENT_CHAT;/syl " + std::wstring(1500, L's')).lines,
            Lines{"ZUV_SYL_COMMAND;" + std::string(1500, 's') + ";"});
}

// ---------------------------------------------------------------------------
// The URL fetch

// An HTTP server on 127.0.0.1 port 80 that answers every request on a
// thread and records the request lines.
class LoopbackHttpServer {
 public:
  LoopbackHttpServer() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 8) == 0;
    if (listening) thread = std::thread([this] { Serve(); });
  }
  ~LoopbackHttpServer() {
    stop = true;
    if (thread.joinable()) thread.join();
    close(fd);
  }
  std::vector<std::string> RequestLines() {
    std::lock_guard<std::mutex> lock(mutex);
    return requestLines;
  }

  bool listening = false;

 private:
  void Serve() {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 2000) != 1) break;
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      std::string line = request.substr(0, request.find("\r\n"));
      {
        std::lock_guard<std::mutex> lock(mutex);
        requestLines.push_back(line);
      }
      std::string answer;
      if (line.find(" /missing") != std::string::npos) {
        answer = "HTTP/1.0 404 Not Found\r\nContent-Length: 4\r\n\r\ngone";
      } else {
        answer = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nhello \xE9t\xE9!!";
      }
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  int fd;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::mutex mutex;
  std::vector<std::string> requestLines;
};

TEST_F(UiCommandTest, GetUrlAnswersWithStatusAndBody) {
  LoopbackHttpServer http;
  ASSERT_TRUE(http.listening);
  const std::string tick = "tick=[0-9a-f]{16}";
  struct Case {
    std::wstring command;
    std::string requestLine;  // a pattern
    std::string event;        // a pattern
  } cases[] = {
      {L"ZUV_CLIENT_GET_URL;127.0.0.1;/page", "GET /page\\?" + tick + " HTTP/1\\.0",
       "ZUV_CLIENT_HTTP_RESPONSE;127\\.0\\.0\\.1;/page\\?" + tick + ";200;hello \xC3\xA9t\xC3\xA9!!;"},
      {L"ZUV_CLIENT_GET_URL;127.0.0.1;/list?a=1", "GET /list\\?a=1&" + tick + " HTTP/1\\.0",
       "ZUV_CLIENT_HTTP_RESPONSE;127\\.0\\.0\\.1;/list\\?a=1&" + tick + ";200;hello \xC3\xA9t\xC3\xA9!!;"},
      // Not 200: answered all the same, with the body that came.
      {L"ZUV_CLIENT_GET_URL;localhost;/missing", "GET /missing\\?" + tick + " HTTP/1\\.0",
       "ZUV_CLIENT_HTTP_RESPONSE;localhost;/missing\\?" + tick + ";404;gone;"},
  };
  size_t requests = 0;
  for (const Case& c : cases) {
    Dispatch(c.command);
    std::string event;
    ASSERT_TRUE(RunUntil([&] { return uiProbe.Receive(event, 0); })) << ToNarrow(c.command);
    EXPECT_TRUE(std::regex_match(event, std::regex(c.event))) << event;
    std::vector<std::string> lines = http.RequestLines();
    ASSERT_EQ(lines.size(), ++requests);
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex(c.requestLine))) << lines.back();
  }

  // Too few fields: no request.
  Dispatch(L"ZUV_CLIENT_GET_URL;127.0.0.1");
  RunFor(200);
  EXPECT_EQ(http.RequestLines().size(), requests);
  EXPECT_TRUE(Events().empty());
}

TEST_F(UiCommandTest, GetUrlOfAHostThatCannotBeReachedIsStillAnswered) {
  struct Case {
    std::wstring host;
    std::string status;
  } cases[] = {
      {L"no-such-host.invalid", "502"},  // cannot be resolved
      {L"127.0.0.1", "502"},             // nobody listens on port 80
      {L"bad\rhost", "0"},               // never sent
  };
  for (const Case& c : cases) {
    Dispatch(L"ZUV_CLIENT_GET_URL;" + c.host + L";/x");
    std::string event;
    ASSERT_TRUE(RunUntil([&] { return uiProbe.Receive(event, 0); }, 20000)) << ToNarrow(c.host);
    const std::string start = "ZUV_CLIENT_HTTP_RESPONSE;" + ToNarrow(c.host) + ";/x?tick=";
    ASSERT_EQ(event.substr(0, start.size()), start);
    EXPECT_TRUE(std::regex_match(event.substr(start.size()), std::regex("[0-9a-f]{16};" + c.status + ";;"))) << event;
  }
  // The engine goes on serving.
  EXPECT_EQ(Run(L"ZUV_CLIENT_ADD_CONTACT;bo").lines, Lines{"ZUV_ADD_CONTACT;bo;"});
}

// An answer that comes after the UI detached is dropped; one that comes
// after the UI server is gone touches nothing.
TEST_F(UiCommandTest, GetUrlAnswerGoesOnlyToAUiAttachedByThen) {
  LoopbackHttpServer http;
  ASSERT_TRUE(http.listening);
  Dispatch(L"ZUV_CLIENT_GET_URL;127.0.0.1;/page");
  Dispatch(L"ZUV_CLIENT_DETACH");
  std::string event;
  ASSERT_TRUE(uiProbe.Receive(event));
  EXPECT_EQ(event, "ZUV_CLIENT_DETACH;");
  ASSERT_TRUE(RunUntil([&] { return http.RequestLines().size() == 1; }));
  RunFor(300);
  EXPECT_FALSE(uiProbe.Receive(event, 0));

  Dispatch(L"ZUV_CLIENT_ATTACH");
  ASSERT_TRUE(uiProbe.Receive(event));
  Dispatch(L"ZUV_CLIENT_GET_URL;127.0.0.1;/page");
  delete server;
  server = nullptr;
  g_uiHandler = &ui;
  ASSERT_TRUE(RunUntil([&] { return http.RequestLines().size() == 2; }));
  RunFor(300);
  EXPECT_TRUE(ui.calls.empty());
}

// ---------------------------------------------------------------------------
// The web UI upgrade

TEST_F(UiCommandTest, UpgradeJoinsTheOneArchiveDownload) {
  g_config->webUiUpdateNeeded = 0;
  Run(L"ZUV_CLIENT_UPGRADE");
  EXPECT_EQ(g_config->webUiUpdateNeeded, 1);
  ASSERT_EQ(host.requests.size(), 1u);
  // Asked again while the download runs: the same download.
  Run(L"ZUV_CLIENT_UPGRADE;again");
  EXPECT_EQ(host.requests.size(), 1u);

  // A good archive ends the update notice, once; the attached web UI is
  // told to reload.
  host.archiveValid = true;
  server->attachment.webMode = 1;
  g_webQueue->clear();
  host.requests[0](true);
  EXPECT_EQ(g_config->webUiUpdateNeeded, 0);
  EXPECT_EQ(std::vector<std::wstring>(g_webQueue->begin(), g_webQueue->end()),
            std::vector<std::wstring>{L"ZUV_CLIENT_RELOAD;"});
  server->attachment.webMode = 0;
  g_webQueue->clear();

  // A later upgrade downloads again.
  Run(L"ZUV_CLIENT_UPGRADE");
  EXPECT_EQ(host.requests.size(), 2u);
  EXPECT_EQ(g_config->webUiUpdateNeeded, 1);
}

// The seeds of the UI command fuzz target (fuzz/corpus/ui_command) are
// command lines after one byte of set-up; each seed ends with a line end,
// so that a command line appended to one (as a new command's is) stays a
// line of its own instead of joining the seed's last.
TEST(UiCommandSeeds, EachEndsWithALineEnd) {
  const std::filesystem::path corpus = std::filesystem::path(ZUV_SOURCE_DIR) / "fuzz/corpus/ui_command";
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(bytes.size() > 1 && bytes.back() == '\n') << entry.path().filename() << " does not end with a line end";
    ++seeds;
  }
  EXPECT_GT(seeds, 0) << corpus;
}

}  // namespace
