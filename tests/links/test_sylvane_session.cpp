// The Sylvane session: the message codecs, the framing of the byte stream
// (each input fed whole, byte by byte and split at every offset), and the
// session over a real loopback connection to a fake server: sending,
// dispatching, counting, the bounds, and the loss of the session.

#include "engine/EngineFixture.h"
#include "links/sylvane/SylvaneText.h"

#include <gmock/gmock.h>

#include <thread>

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::wstring Units(std::initializer_list<uint32_t> values) {
  std::wstring out;
  for (uint32_t v : values) out.push_back(wchar_t(v));
  return out;
}

TEST(SylvaneText, Decode) {
  struct Case {
    const char* name;
    std::string bytes;
    bool utf8;
    std::wstring text;
  } cases[] = {
      {"ascii", "abc", false, L"abc"},
      {"ascii stops at a NUL", std::string("a\0b", 3), false, L"a"},
      {"a high byte widens the whole message", "\xe9t\xe9", false, Units({0xE9, 't', 0xE9})},
      {"widened whole, NUL kept", std::string("\xe9\0x", 3), false, Units({0xE9, 0, 'x'})},
      {"UTF-8 is not decoded in the other mode", "\xc3\xa9", false, Units({0xC3, 0xA9})},
      {"utf8", "caf\xc3\xa9", true, Units({'c', 'a', 'f', 0xE9})},
      {"utf8 beyond U+FFFF as a surrogate pair", "\xf0\x9f\x98\x80", true, Units({0xD83D, 0xDE00})},
      {"utf8 keeps a NUL", std::string("a\0b", 3), true, Units({'a', 0, 'b'})},
      {"malformed utf8 widens byte by byte", "a\xff\xc3", true, Units({'a', 0xFF, 0xC3})},
      {"utf8 encoded surrogate is malformed", "\xed\xa0\x80", true, Units({0xED, 0xA0, 0x80})},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeSylvaneText(c.bytes, c.utf8), c.text) << c.name;
}

TEST(SylvaneText, Encode) {
  struct Case {
    const char* name;
    std::wstring text;
    bool utf8;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"ascii", L"ZUV_KEEPALIVE;;", false, true, "ZUV_KEEPALIVE;;"},
      {"a character above 0x7F fails", Units({'a', 0xE9}), false, false, ""},
      {"ends at a NUL character", Units({'a', 0, 0xE9}), false, true, "a"},
      {"utf8", Units({'a', 0xE9}), true, true, "a\xc3\xa9"},
      {"utf8 pair", Units({0xD83D, 0xDE00}), true, true, "\xf0\x9f\x98\x80"},
      {"utf8 lone surrogate", Units({'a', 0xD83D}), true, true, "a\xef\xbf\xbd"},
      {"utf8 keeps a NUL", Units({'a', 0, 'b'}), true, true, std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    std::string out = "junk";
    EXPECT_EQ(EncodeSylvaneText(c.text, c.utf8, out), c.ok) << c.name;
    EXPECT_EQ(out, c.bytes) << c.name;
  }
}

TEST(SylvaneText, FieldsKeepEmptyOnes) {
  EXPECT_THAT(SplitSylvaneFields(L""), ElementsAre(L""));
  EXPECT_THAT(SplitSylvaneFields(L"k"), ElementsAre(L"k"));
  EXPECT_THAT(SplitSylvaneFields(L"k;"), ElementsAre(L"k", L""));
  EXPECT_THAT(SplitSylvaneFields(L"G;a;;b;"), ElementsAre(L"G", L"a", L"", L"b", L""));
  EXPECT_THAT(SplitSylvaneFields(L";;"), ElementsAre(L"", L"", L""));
}

// The messages and the left-over bytes after feeding `input` in the pieces
// that start at each of `cuts`.
struct Framed {
  std::vector<std::string> messages;
  std::string partial;
  bool operator==(const Framed& o) const { return messages == o.messages && partial == o.partial; }
};

Framed Feed(const std::string& input, const std::vector<size_t>& cuts) {
  SylvaneFramer framer;
  Framed out;
  size_t start = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t end = i < cuts.size() ? cuts[i] : input.size();
    framer.Feed(input.data() + start, end - start, [&](const std::string& m) {
      out.messages.push_back(m);
      return true;
    });
    start = end;
  }
  out.partial = framer.Partial();
  return out;
}

TEST(SylvaneFramer, SameMessagesHoweverTheBytesArrive) {
  const std::string big(SylvaneFramer::kMessageLimit, 'x');
  struct Case {
    const char* name;
    std::string input;
    Framed expected;
    bool everyOffset;
  } cases[] = {
      {"two whole and the start of a third", "one\x01two\x01thr", {{"one", "two"}, "thr"}, true},
      {"two terminators make empty messages", "\x01\x01", {{"", ""}, ""}, true},
      {"a split inside a UTF-8 sequence", "A;r;caf\xc3\xa9\x01", {{"A;r;caf\xc3\xa9"}, ""}, true},
      {"nothing but a partial message", "abc", {{}, "abc"}, true},
      {"a message at the limit", big + "\x01", {{big}, ""}, false},
      {"one byte over the limit is dropped, the next one kept", big + "y\x01ok\x01", {{"ok"}, ""}, false},
      {"an oversized message without terminator is not kept", big + "yy", {{}, ""}, false},
      {"after an oversized message", big + "yy\x01" + "k\x01" + "par", {{"k"}, "par"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Feed(c.input, {}), c.expected) << c.name << ": whole";
    std::vector<size_t> bytes;
    for (size_t i = 1; i < c.input.size(); ++i) bytes.push_back(i);
    EXPECT_EQ(Feed(c.input, bytes), c.expected) << c.name << ": byte by byte";
    if (c.everyOffset) {
      for (size_t cut = 0; cut <= c.input.size(); ++cut) {
        EXPECT_EQ(Feed(c.input, {cut}), c.expected) << c.name << ": split at " << cut;
      }
    } else {
      for (size_t cut : {size_t(1), big.size() - 1, big.size(), big.size() + 1, big.size() + 2}) {
        if (cut > c.input.size()) continue;
        EXPECT_EQ(Feed(c.input, {cut}), c.expected) << c.name << ": split at " << cut;
      }
    }
  }
}

TEST(SylvaneFramer, StopsWhenTheReceiverSaysSo) {
  SylvaneFramer framer;
  std::vector<std::string> got;
  std::string input =
      "a\x01"
      "b\x01"
      "c\x01";
  EXPECT_FALSE(framer.Feed(input.data(), input.size(), [&](const std::string& m) {
    got.push_back(m);
    return m != "b";
  }));
  EXPECT_THAT(got, ElementsAre("a", "b"));
}

// ---------------------------------------------------------------------------
// The session on a real connection

const char kChallenge[] = "AAECAwQFBgcICQoLDA0O";  // 15 bytes 00..0E

class SylvaneSessionTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    g_config->utf8 = 0;
    engine->userName = L"me";
    engine->password = L"secret";
    engine->machineId = L"0EVAiRBM";
  }
};

TEST_F(SylvaneSessionTest, LinesBeforeTheConnectionAreDroppedAndTheStatusComesFirst) {
  engine->OpenSylvaneSession();
  g_sylvane->Send(L"ZUV_EARLY;");
  g_sylvane->Connect(MakeServer());
  EXPECT_FALSE(g_sylvane->IsConnected());
  g_sylvane->Send(L"ZUV_CONNECTING;");
  ASSERT_TRUE(RunUntil([] { return g_sylvane->IsConnected(); }));
  ASSERT_TRUE(sylvane.Accept());
  g_sylvane->Send(L"ZUV_LATE;");
  EXPECT_THAT(SylvaneLines(), ElementsAre("ZUV_ENGINE_STATUS;Linux ARM;7.4.33;", "ZUV_LATE;"));
}

TEST_F(SylvaneSessionTest, WhatGoesOnTheWire) {
  ConnectSylvane();
  SylvaneLines();
  g_sylvane->Send(L"ZUV_CHAT;room;hi;");
  // A field holding the terminator would cut the line in two: not sent.
  g_sylvane->Send(std::wstring(L"ZUV_CHAT;room;a") + wchar_t(1) + L"b;");
  // Not encodable without UTF-8: an empty message goes in its place.
  g_sylvane->Send(Units({'Z', ';', 0xE9, ';'}));
  g_config->utf8 = 1;
  g_sylvane->Send(Units({'Z', ';', 0xE9, ';', 0xD83D, 0xDE00, ';'}));
  EXPECT_THAT(SylvaneLines(), ElementsAre("ZUV_CHAT;room;hi;", "", "Z;\xc3\xa9;\xf0\x9f\x98\x80;"));
}

TEST_F(SylvaneSessionTest, MessagesAreDispatchedAndCountedHoweverTheyArrive) {
  ConnectSylvane();
  SylvaneLines();
  // A challenge split over three writes, with a chat line and an unknown
  // code in the same stream.
  std::string stream = std::string("A;room;bob;hi\x01") + "!;" + kChallenge + "\x01zz\x01";
  ASSERT_TRUE(sylvane.SendBytes(stream.substr(0, 9)));
  RunFor(50);
  ASSERT_TRUE(sylvane.SendBytes(stream.substr(9, 10)));
  RunFor(50);
  ASSERT_TRUE(sylvane.SendBytes(stream.substr(19)));
  ASSERT_TRUE(RunUntil([&] { return !engine->sessionKey.empty(); }));
  std::vector<std::string> lines = SylvaneLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ZUV_AUTH_SECURE;me;" + ToNarrow(engine->sessionKey) + ";0EVAiRBM;");
  RunFor(50);
  EXPECT_EQ(engine->sylvaneChatBytesIn.current, 14u);   // "A;room;bob;hi" and its terminator
  EXPECT_EQ(engine->sylvaneBytesIn.current, 23u + 3u);  // the challenge and "zz"
}

TEST_F(SylvaneSessionTest, AnOversizedMessageIsDroppedAndTheSessionGoesOn) {
  ConnectSylvane();
  SylvaneLines();
  ASSERT_TRUE(sylvane.SendBytes(std::string(SylvaneFramer::kMessageLimit + 4000, 'x')));
  RunFor(100);
  ASSERT_TRUE(sylvane.SendBytes(std::string("\x01!;") + kChallenge + "\x01"));
  ASSERT_TRUE(RunUntil([&] { return !engine->sessionKey.empty(); }));
  EXPECT_EQ(SylvaneLines().size(), 1u);
  EXPECT_TRUE(g_sylvane->IsConnected());
}

// How many losses of the session `printed` tells of.
long Losses(const std::string& printed) {
  long n = 0;
  for (size_t at = printed.find("Error: Sylvane read error\n"); at != std::string::npos;
       at = printed.find("Error: Sylvane read error\n", at + 1)) {
    ++n;
  }
  return n;
}

// The losses are counted from what the engine printed: a new session object
// may well sit where the old one was (the allocator hands the block back),
// so comparing addresses would tell nothing.
TEST_F(SylvaneSessionTest, TheServerClosingTheSessionIsOneLossAndNoReconnect) {
  ui.attached = true;
  ConnectSylvane();
  engine->attached = 1;
  // The login is done (a close before it is a failed connect).
  testing::internal::CaptureStdout();
  ASSERT_TRUE(sylvane.SendBytes("o;Test Sylvane\x01"));
  ASSERT_TRUE(RunUntil([&] { return engine->syncedServerName == L"Test Sylvane"; }));
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  sylvane.CloseSession();
  ASSERT_TRUE(RunUntil([&] { return !g_sylvane->IsConnected(); }));
  RunFor(200);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Losses(out), 1);
  EXPECT_EQ(out, "Error: Sylvane read error\nEngine (t): sync lost (t)\n");
  // The UI is told twice (the reset, then the detach) and is detached.
  EXPECT_THAT(ui.received, ElementsAre(L"ZUV_CLIENT_DETACH;", L"ZUV_CLIENT_DETACH;"));
  EXPECT_FALSE(ui.attached);
  EXPECT_FALSE(g_sylvane->IsConnected());
  EXPECT_EQ(engine->attached, 0);
  // Nothing tries to connect again.
  EXPECT_FALSE(sylvane.Accept(300));
}

TEST_F(SylvaneSessionTest, AServerThatStopsReadingEndsTheSessionInsteadOfStallingTheEngine) {
  ConnectSylvane();
  testing::internal::CaptureStdout();
  // The fake never reads: the kernel's buffers fill, then the engine's
  // bounded queue; the engine keeps running all along. The session after
  // the loss is a new, unconnected one.
  const std::wstring line(60000, L'x');
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000 && g_sylvane->IsConnected(); ++i) {
    g_sylvane->Send(line);
    RunFor(1);
  }
  RunUntil([&] { return !g_sylvane->IsConnected(); }, 2000);
  RunFor(100);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(g_sylvane->IsConnected());
  EXPECT_EQ(Losses(out), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A write completion that is already due when a later line fails the
// queue (more than the bound waits) finds its queue gone: the socket is
// closed and the lines dropped. It must do nothing; the read side reports
// the loss once. (A completion due before the close may even report
// success.)
TEST_F(SylvaneSessionTest, AWriteCompletionDueWhenTheQueueFailsDoesNothing) {
  ConnectSylvane();
  SylvaneLines();
  testing::internal::CaptureStdout();
  // The first line goes to the socket at once; its completion waits for
  // the I/O service. The next two overflow the queue before it runs.
  g_sylvane->Send(L"ZUV_KEEPALIVE;;");
  const std::wstring big(SylvaneConnection::kWriteQueueLimit / 2 + 1, L'x');
  g_sylvane->Send(big);
  g_sylvane->Send(big);
  RunUntil([] { return !g_sylvane->IsConnected(); });
  RunFor(100);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Losses(out), 1);
  EXPECT_FALSE(g_sylvane->IsConnected());
  EXPECT_TRUE(sylvane.WaitClosed(2000));
}

// `n` keepalive requests of the server, as one run of bytes.
std::string KeepaliveRequests(std::size_t n) {
  std::string bytes;
  bytes.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) bytes += "k\x01";
  return bytes;
}

// A server's burst of requests, each answered by a line (keepalives here):
// what one read queues goes out in one write, so the answers leave as fast
// as the socket takes them; and while many wait, the session reads no more
// requests, so a server that takes its answers slowly (here: only after a
// second) holds its burst back instead of filling the queue. Every request
// is answered and the session stays.
TEST_F(SylvaneSessionTest, ABurstOfRequestsIsAnsweredAndTheSessionStays) {
  struct Case {
    const char* what;
    int readAfterMs;
  } cases[] = {
      {"a server that reads all along", 0},
      {"a server that starts reading a second late", 1000},
  };
  ConnectSylvane();
  SylvaneLines();
  constexpr std::size_t kRequests = 500000;
  const std::string burst = KeepaliveRequests(kRequests);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStdout();
    bool sent = false;
    // The server's side sends while this thread runs the engine and reads
    // its answers: a blocking send of the whole burst would wait for the
    // engine.
    std::thread server([&] { sent = sylvane.SendBytes(burst); });
    RunFor(c.readAfterMs);
    std::size_t answers = 0;
    std::size_t others = 0;
    std::vector<std::string> lines;
    RunUntil(
        [&] {
          sylvane.LinesUntil("--none--", lines, 0);
          for (const std::string& line : lines) ++(line == "ZUV_KEEPALIVE;;" ? answers : others);
          lines.clear();
          return answers >= kRequests || !g_sylvane->IsConnected();
        },
        60000);
    server.join();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(sent);
    EXPECT_EQ(answers, kRequests);
    EXPECT_EQ(others, 0u);
    EXPECT_EQ(Losses(out), 0);
    ASSERT_TRUE(g_sylvane->IsConnected());
    // The session goes on as before.
    g_sylvane->Send(L"ZUV_GET_CONTACTS;");
    EXPECT_THAT(SylvaneLines(), ElementsAre("ZUV_GET_CONTACTS;"));
  }
}

// A server that sends a burst and never reads: the session stops reading
// while its answers wait; when the engine's own lines then overflow the
// queue, the session ends as a loss all the same (the read that reports it
// is started again).
TEST_F(SylvaneSessionTest, AServerThatSendsABurstAndNeverReadsStillEndsTheSession) {
  ConnectSylvane();
  SylvaneLines();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(sylvane.SendBytes("o;Test Sylvane\x01"));
  ASSERT_TRUE(RunUntil([&] { return engine->syncedServerName == L"Test Sylvane"; }));
  testing::internal::GetCapturedStdout();
  const std::string burst = KeepaliveRequests(500000);
  // Blocks once the engine stops reading; ends when the engine closes.
  std::thread server([&] { sylvane.SendBytes(burst); });
  RunFor(1000);
  testing::internal::CaptureStdout();
  // Lines of the engine's own, until the kernel's buffers and then the
  // queue are full.
  const std::wstring line(60000, L'x');
  bool ended = RunUntil(
      [&] {
        if (g_sylvane->IsConnected()) g_sylvane->Send(line);
        return !g_sylvane->IsConnected();
      },
      20000);
  RunFor(100);
  server.join();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ended);
  EXPECT_EQ(Losses(out), 1);
  EXPECT_THAT(out, HasSubstr("sync lost"));
}

// A UI sink that ends the Sylvane session (as the engine's loss handling
// does) when it is handed an event starting with `endOn`, once.
class SessionEndingUi : public RecordingUi {
 public:
  void send_to_ui(const std::wstring& line) override {
    RecordingUi::send_to_ui(line);
    if (!endOn.empty() && line.rfind(endOn, 0) == 0 && g_engine) {
      endOn.clear();
      g_engine->OnSylvaneLost();
    }
  }
  std::wstring endOn;
};

// The session that a handler's own work ends (the loss handling replaces
// g_sylvane) is still a whole object while that handler goes on: the login
// data handler reports to the UI and then, with the general chat opening by
// itself, sends on its session. The old session takes no more lines and is
// deleted after the handler has returned.
TEST_F(SylvaneSessionTest, ASessionEndedInsideItsOwnHandlerLivesUntilTheHandlerReturns) {
  SessionEndingUi endingUi;
  endingUi.attached = true;
  endingUi.endOn = L"ZUV_CLIENT_USER_DATA;";
  g_uiHandler = &endingUi;
  g_config->autoOpenChat = 1;
  ConnectSylvane();
  SylvaneConnection* first = g_sylvane;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(sylvane.SendBytes("#;me;abcdef\x01"));
  bool ended = RunUntil([&] { return endingUi.endOn.empty(); });
  RunFor(100);
  std::string out = testing::internal::GetCapturedStdout();
  g_uiHandler = &ui;
  ASSERT_TRUE(ended);
  EXPECT_NE(g_sylvane, first);
  EXPECT_FALSE(g_sylvane->IsConnected());
  EXPECT_THAT(out, HasSubstr("Engine (t): sync lost (t)\n"));
  // The old session was closed, and the handler's lines after the end went
  // nowhere.
  std::vector<std::string> lines;
  sylvane.LinesUntil("--none--", lines, 2000);
  EXPECT_TRUE(sylvane.WaitClosed(0));
  EXPECT_THAT(lines, ElementsAre());
}

// A failed connect lets the next registration answer attach, and that
// attach connects at once: the failed socket is not used again (on Linux a
// socket whose connect failed fails the next connect with ECONNABORTED).
TEST_F(SylvaneSessionTest, AFailedConnectLetsTheNextAnswerAttach) {
  // A server whose TCP port takes no connections.
  servers.push_back(std::make_unique<SylvaneServer>(L"1", L"test", L"127.0.0.1", 0));
  SylvaneServer* refusing = servers.back().get();
  refusing->tcpEndpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 1);
  engine->OpenSylvaneSession();
  testing::internal::CaptureStdout();
  engine->attachedServer = refusing;
  engine->AttachToServer();
  ASSERT_TRUE(RunUntil([&] { return engine->attachedServer == nullptr; }));
  EXPECT_TRUE(engine->requeryTimer.IsRunning());
  EXPECT_FALSE(g_sylvane->IsConnected());

  engine->attachedServer = MakeServer();
  engine->AttachToServer();
  EXPECT_TRUE(RunUntil([] { return g_sylvane->IsConnected(); }, 2000));
  EXPECT_NE(engine->attachedServer, nullptr);
  EXPECT_TRUE(sylvane.Accept());
  // A failed connect is silent.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A server that takes the connection and then says nothing, or stops after
// the login data ("#") without its "o", is left when the login deadline
// ends: one line, the socket closed, and the engine registers again, so the
// next answer attaches on a new connection. The deadline ends with the
// server's "o" or its "?".
TEST_F(SylvaneSessionTest, AServerThatDoesNotFinishTheLoginIsLeftAtTheDeadline) {
  struct Case {
    const char* what;
    std::string said;
  } cases[] = {
      {"nothing at all", ""},
      {"the challenge only", std::string("!;") + kChallenge + "\x01"},
      {"the login data without its o", "#;me;abcdef\x01"},
  };
  engine->OpenSylvaneSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_sylvane->loginDeadline = std::chrono::milliseconds(300);
    engine->requeryTimer.Stop();
    engine->attachedServer = MakeServer();
    engine->AttachToServer();
    ASSERT_TRUE(RunUntil([] { return g_sylvane->IsConnected(); }));
    ASSERT_TRUE(sylvane.Accept());
    testing::internal::CaptureStdout();
    if (!c.said.empty()) {
      ASSERT_TRUE(sylvane.SendBytes(c.said));
    }
    auto start = std::chrono::steady_clock::now();
    bool left = RunUntil([&] { return engine->attachedServer == nullptr; }, 3000);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(left);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_THAT(out, HasSubstr("Error: the Sylvane server did not finish the login in time\n"));
    EXPECT_EQ(Losses(out), 0);
    EXPECT_FALSE(g_sylvane->IsConnected());
    EXPECT_TRUE(engine->requeryTimer.IsRunning());
    EXPECT_TRUE(sylvane.WaitClosed(2000));
  }

  // The answers that end the deadline.
  for (const char* answer : {"o;Test Sylvane\x01", "?\x01"}) {
    SCOPED_TRACE(answer);
    engine->attachedServer = MakeServer();
    engine->AttachToServer();
    ASSERT_TRUE(RunUntil([] { return g_sylvane->IsConnected(); }));
    ASSERT_TRUE(sylvane.Accept());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(sylvane.SendBytes(answer));
    RunFor(700);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(g_sylvane->IsConnected());
    EXPECT_NE(engine->attachedServer, nullptr);
    // Next round: a fresh connection.
    sylvane.CloseSession();
    RunUntil([] { return !g_sylvane->IsConnected(); });
    RunFor(50);
    g_sylvane->loginDeadline = std::chrono::milliseconds(300);
  }
}

// A server that closes the session half-way through the login (before it
// answered it with "o" or "?") is handled as a failed connect, as the login
// deadline is: the session was never up, so nothing is lost (the UI stays
// attached, the user's login stands) and the registration goes on (the
// next round passes that server over once: test_registration.cpp). After a refused login ("?") a
// close is the loss of the session, as before.
TEST_F(SylvaneSessionTest, AServerThatClosesDuringTheLoginIsAFailedConnect) {
  struct Case {
    const char* what;
    std::string said;
    bool loss;
  } cases[] = {
      {"nothing at all", "", false},
      {"half a challenge", "!;AAECAwQF", false},
      {"the challenge", std::string("!;") + kChallenge + "\x01", false},
      {"the login data without its o", "#;me;abcdef\x01", false},
      {"a refused login", "?\x01", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui.attached = true;
    ui.received.clear();
    engine->userName = L"me";
    engine->requeryTimer.Stop();
    if (!g_sylvane) engine->OpenSylvaneSession();
    engine->attachedServer = MakeServer();
    engine->AttachToServer();
    ASSERT_TRUE(RunUntil([] { return g_sylvane->IsConnected(); }));
    ASSERT_TRUE(sylvane.Accept());
    testing::internal::CaptureStdout();
    if (!c.said.empty()) {
      ASSERT_TRUE(sylvane.SendBytes(c.said));
      RunFor(50);
    }
    sylvane.CloseSession();
    bool ended = RunUntil([&] { return !g_sylvane->IsConnected(); }, 3000);
    RunFor(50);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    EXPECT_EQ(Losses(out), 1);
    EXPECT_EQ(out.find("sync lost") != std::string::npos, c.loss);
    EXPECT_EQ(engine->requeryTimer.IsRunning(), !c.loss);
    EXPECT_EQ(engine->attachedServer, nullptr);
    if (c.loss) {
      EXPECT_FALSE(ui.attached);
      EXPECT_TRUE(engine->userName.empty());
    } else {
      EXPECT_EQ(engine->userName, L"me");
      EXPECT_TRUE(ui.attached);
      EXPECT_THAT(ui.received, Not(Contains(L"ZUV_CLIENT_DETACH;")));
    }
  }
}

}  // namespace
