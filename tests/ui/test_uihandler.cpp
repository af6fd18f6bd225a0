// The UI command server on real sockets: datagram and stream framing and
// encodings, the attachment commands across the transports, the access rule
// for remote peers and for other endpoints, the bounded stream output, the
// acceptors, and engine events reaching the attached UI.
//
// Each test moves its process into a network namespace of its own (loopback
// plus the non-loopback address 198.18.7.1 on it), so the server listens on
// its real ports and nothing reaches the machine's network.

#include "base/Utf8Units.h"
#include "engine/EngineFixture.h"
#include "ui/UiCommand.h"
#include "ui/UiTestNetwork.h"
#include "ui/_uihandler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>

#include <cerrno>
#include <tuple>
#include <vector>

namespace {

const char kRemoteAddress[] = "198.18.7.1";
const uint16_t kWebPort = 34522;

// The UTF-8 bytes of the lines in the web queue.
std::size_t QueuedBytes() {
  std::size_t bytes = 0;
  for (const std::wstring& line : *g_webQueue) bytes += UnitsToUtf8(line).size();
  return bytes;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A datagram UI: its own UDP socket, read without blocking so the test
// thread can run the I/O service in between.
class DatagramClient {
 public:
  explicit DatagramClient(const char* address = "127.0.0.1") : engine(Address(address, _uihandler::kUdpPort)) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local = Address(address, 0);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    endpoint = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4(address), ntohs(local.sin_port));
  }
  ~DatagramClient() { close(fd); }

  void Send(const std::string& bytes) {
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&engine), sizeof engine);
  }
  bool Poll(std::string& out) {
    char buf[70000];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return false;
    out.assign(buf, size_t(n));
    return true;
  }

  int fd;
  sockaddr_in engine;
  boost::asio::ip::udp::endpoint endpoint;
};

// A stream UI on the engine's stream port: frames of a 16-bit big-endian
// length and the line.
class StreamClient {
 public:
  explicit StreamClient(const char* address = "127.0.0.1", int rcvbuf = 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in local = Address(address, 0);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in engine = Address(address, _uihandler::kStreamPort);
    // The kernel completes the connection from the listen backlog, whether
    // or not the server has accepted it yet.
    connected = connect(fd, reinterpret_cast<sockaddr*>(&engine), sizeof engine) == 0;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~StreamClient() {
    if (fd >= 0) close(fd);
  }
  void Close() {
    close(fd);
    fd = -1;
  }

  // Sends all of `bytes`, running the I/O service while the socket is full.
  void Send(const std::string& bytes) {
    size_t done = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done < bytes.size() && std::chrono::steady_clock::now() < end) {
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += size_t(n);
      } else if (n < 0 && errno != EAGAIN) {
        return;
      } else {
        RunFor(5);
      }
    }
  }
  void Read() {
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        raw.append(buf, size_t(n));
        pending.append(buf, size_t(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) peerClosed = true;
      return;
    }
  }
  bool PollFrame(std::string& out) {
    Read();
    if (pending.size() < 2) return false;
    size_t n = (size_t(static_cast<unsigned char>(pending[0])) << 8) | static_cast<unsigned char>(pending[1]);
    if (pending.size() < 2 + n) return false;
    out = pending.substr(2, n);
    pending.erase(0, 2 + n);
    return true;
  }
  bool Closed() {
    Read();
    return peerClosed;
  }

  int fd;
  bool connected = false;
  bool peerClosed = false;
  std::string raw;
  std::string pending;
};

class UiServerTest : public UiProcessTest {
 protected:
  void SetUp() override {
    UiProcessTest::SetUp();
    if (HasFatalFailure()) return;
    g_strings = {
        {"ID_STATUS_UI_ATTACHED", L"attached (t)"},
        {"ZUV_STATUS_UI_ATTACHED", L"taken over (t)"},
        {"ID_STATUS_SHUTTING_DOWN", L"shutting down (t)"},
    };
    g_uiCommandHandlers[L"TEST_RECORD"] = [this](_uihandler*, UiCommand& command) {
      recorded.push_back(command.fields);
      senders.push_back(command.sender);
    };
    g_uiCommandHandlers[L"TEST_ECHO"] = [](_uihandler* server, UiCommand& command) {
      if (command.fields.size() >= 2) server->send_to_endpoint(command.fields[1], command.sender);
    };
    server = new _uihandler(_uihandler::kUdpPort, kWebPort);
    g_uiHandler = server;
    server->clock = &clock;
  }

  void TearDown() override {
    delete server;
    g_uiHandler = nullptr;
    g_uiCommandHandlers.erase(L"TEST_RECORD");
    g_uiCommandHandlers.erase(L"TEST_ECHO");
    app.reset();
    g_strings.clear();
  }

  std::string Next(DatagramClient& client) {
    std::string got;
    if (!RunUntil([&] { return client.Poll(got); })) return "<nothing>";
    return got;
  }
  std::string Next(StreamClient& client) {
    std::string got;
    if (!RunUntil([&] { return client.PollFrame(got); })) return "<nothing>";
    return got;
  }
  // What arrives within `ms` (expected: nothing).
  std::vector<std::string> Quiet(DatagramClient& client, int ms = 300) {
    RunFor(ms);
    std::vector<std::string> got;
    std::string one;
    while (client.Poll(one)) got.push_back(one);
    return got;
  }
  std::vector<std::string> Quiet(StreamClient& client, int ms = 300) {
    RunFor(ms);
    std::vector<std::string> got;
    std::string one;
    while (client.PollFrame(one)) got.push_back(one);
    return got;
  }

  // Runs until the server has taken a stream client (its ATTACH frame is
  // then on the way).
  void AcceptStream(StreamClient& client) {
    ASSERT_TRUE(client.connected);
    ASSERT_EQ(Next(client), "ZUV_CLIENT_ATTACH;");
  }

  // Sends `bytes` from `client` and then a marker command; returns what
  // TEST_RECORD received before the marker.
  std::vector<std::vector<std::wstring>> RecordedFrom(DatagramClient& client, const std::string& bytes) {
    recorded.clear();
    client.Send(bytes);
    client.Send("TEST_RECORD;--mark--");
    auto marked = [&] {
      return !recorded.empty() && recorded.back() == std::vector<std::wstring>{L"TEST_RECORD", L"--mark--"};
    };
    EXPECT_TRUE(RunUntil(marked));
    std::vector<std::vector<std::wstring>> before(recorded.begin(), recorded.end() - (marked() ? 1 : 0));
    return before;
  }

  _uihandler* server = nullptr;
  ManualClock clock;
  std::vector<std::vector<std::wstring>> recorded;
  std::vector<boost::asio::ip::udp::endpoint> senders;
};

using Fields = std::vector<std::wstring>;

// ---------------------------------------------------------------------------
// Datagram framing and text

TEST_F(UiServerTest, DatagramFraming) {
  DatagramClient ui;
  const std::string x1588(1588, 'x');
  struct Case {
    std::string datagram;
    std::vector<Fields> expected;  // empty: dropped
  };
  const std::vector<Case> cases = {
      {"TEST_RECORD;a;b;", {{L"TEST_RECORD", L"a", L"b"}}},
      {"TEST_RECORD;a;b;;", {{L"TEST_RECORD", L"a", L"b", L""}}},
      {"TEST_RECORD;a;;b", {{L"TEST_RECORD", L"a", L"", L"b"}}},
      {"TEST_RECORD", {{L"TEST_RECORD"}}},
      // The text ends at the first NUL.
      {std::string("TEST_RECORD;ab\0cd;e", 19), {{L"TEST_RECORD", L"ab"}}},
      {std::string("TEST_RECORD;a;\0", 15), {{L"TEST_RECORD", L"a", L""}}},
      // UTF-8 into UTF-16 units; beyond U+FFFF two surrogate units.
      {"TEST_RECORD;caf\xC3\xA9;", {{L"TEST_RECORD", L"caf\u00E9"}}},
      {"TEST_RECORD;\xF0\x9F\x98\x80;", {{L"TEST_RECORD", Fields::value_type{wchar_t(0xD83D), wchar_t(0xDE00)}}}},
      // Not UTF-8: a stray byte, a cut sequence, an overlong form, an encoded
      // surrogate, a value beyond U+10FFFF. The whole datagram is dropped.
      {"TEST_RECORD;\xE9t\xE9;", {}},
      {"TEST_RECORD;\xC3", {}},
      {"TEST_RECORD;\xC0\xAF;", {}},
      {"TEST_RECORD;\xED\xA0\xBD\xED\xB8\x80;", {}},
      {"TEST_RECORD;\xF4\x90\x80\x80;", {}},
      // Names that are no command, and empty names, go nowhere.
      {"test_record;a;", {}},
      {";", {}},
      // 1600 bytes are taken whole; a longer datagram is cut to 1600 bytes,
      // and never inside a character.
      {"TEST_RECORD;" + x1588, {{L"TEST_RECORD", ToWide(x1588)}}},
      {"TEST_RECORD;" + x1588 + "yyyyyyyyyyyyyyyyyyyyyyyyyy;", {{L"TEST_RECORD", ToWide(x1588)}}},
      {"TEST_RECORD;" + x1588.substr(1) + "\xC3\xA9zz", {{L"TEST_RECORD", ToWide(x1588.substr(1))}}},
      {"TEST_RECORD;" + x1588.substr(2) + "\xC3\xA9zz", {{L"TEST_RECORD", ToWide(x1588.substr(2)) + L"\u00E9"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RecordedFrom(ui, c.datagram), c.expected) << Hex(c.datagram.substr(0, 40));
  }
  // An empty datagram changes nothing either; the receive goes on.
  EXPECT_TRUE(RecordedFrom(ui, std::string()).empty());
  ASSERT_FALSE(senders.empty());
  EXPECT_EQ(senders.back(), ui.endpoint);
}

TEST_F(UiServerTest, EventsAreUtf8OfUtf16Units) {
  DatagramClient ui;
  // What a datagram brought in goes back as the same bytes, also beyond
  // U+FFFF.
  ui.Send("TEST_ECHO;caf\xC3\xA9 \xF0\x9F\x98\x80;");
  EXPECT_EQ(Hex(Next(ui)), Hex("caf\xC3\xA9 \xF0\x9F\x98\x80"));

  // A unit that is half of no surrogate pair becomes U+FFFD; a pair held in
  // two wide characters is one character.
  server->send_to_endpoint(std::wstring{L'a', wchar_t(0xD800), L'b', wchar_t(0xDC00)}, ui.endpoint);
  EXPECT_EQ(Hex(Next(ui)), Hex("a\xEF\xBF\xBD"
                               "b\xEF\xBF\xBD"));
  server->send_to_endpoint(std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, ui.endpoint);
  EXPECT_EQ(Hex(Next(ui)), Hex("\xF0\x9F\x98\x80"));

  // A line too long for one datagram is cut at a character boundary.
  server->send_to_endpoint(std::wstring(40000, L'\u00E9'), ui.endpoint);
  std::string got = Next(ui);
  EXPECT_EQ(got.size(), 65506u);
  std::wstring units;
  EXPECT_TRUE(Utf8ToUnits(got, units));
}

// ---------------------------------------------------------------------------
// Stream framing and text

TEST_F(UiServerTest, StreamFraming) {
  StreamClient ui;
  AcceptStream(ui);
  // The first frame: length 0x00 0x12, then the line.
  EXPECT_EQ(Hex(ui.raw.substr(0, 2)), "0012");

  // Two commands in one segment, both dispatched, in order; TAB separates,
  // a trailing TAB leaves an empty field, ';' is part of a field.
  ui.Send("TEST_RECORD\ta;b\x01TEST_RECORD\tc\t\x01");
  ASSERT_TRUE(RunUntil([&] { return recorded.size() == 2; }));
  EXPECT_EQ(recorded[0], (Fields{L"TEST_RECORD", L"a;b"}));
  EXPECT_EQ(recorded[1], (Fields{L"TEST_RECORD", L"c", L""}));
  EXPECT_EQ(senders[0], boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(), 0));

  // A command split over several segments waits for its 0x01.
  ui.Send("TEST_REC");
  RunFor(100);
  ui.Send("ORD\tsp");
  RunFor(100);
  EXPECT_EQ(recorded.size(), 2u);
  ui.Send("lit\x01");
  ASSERT_TRUE(RunUntil([&] { return recorded.size() == 3; }));
  EXPECT_EQ(recorded[2], (Fields{L"TEST_RECORD", L"split"}));

  // Bytes are characters of the same value (ISO 8859-1); events go out as
  // UTF-8.
  ui.Send("TEST_RECORD\t\xE9\xFF\x01");
  ASSERT_TRUE(RunUntil([&] { return recorded.size() == 4; }));
  EXPECT_EQ(recorded[3], (Fields{L"TEST_RECORD", L"\u00E9\u00FF"}));
  ui.Send("TEST_ECHO\t\xE9\x01");
  EXPECT_EQ(Hex(Next(ui)), "C3A9");

  // Events of any size up to the 16-bit length; longer ones are cut at a
  // character boundary.
  server->send_to_ui(std::wstring(70000, L'x'));
  EXPECT_EQ(Next(ui).size(), 65535u);
  server->send_to_ui(std::wstring(40000, L'\u00E9'));
  EXPECT_EQ(Next(ui).size(), 65534u);
  server->send_narrow(std::string("narrow \xE9;", 9));
  EXPECT_EQ(Hex(Next(ui)), Hex("narrow \xE9;"));
}

TEST_F(UiServerTest, OversizedStreamCommandClosesThatClientOnly) {
  DatagramClient other;
  StreamClient ui;
  AcceptStream(ui);

  // 64 KiB before the 0x01 is still a command.
  std::string longest = "TEST_RECORD\t" + std::string(65536 - 12, 'z');
  ui.Send(longest + "\x01");
  ASSERT_TRUE(RunUntil([&] { return recorded.size() == 1; }));
  EXPECT_EQ(recorded[0][1].size(), 65536u - 12);

  // One byte more without its 0x01 closes the client.
  ui.Send(longest + "z");
  ASSERT_TRUE(RunUntil([&] { return ui.Closed(); }));
  EXPECT_EQ(server->attachment.streamMode, 0);
  EXPECT_EQ(server->is_attached(), 0);
  EXPECT_EQ(recorded.size(), 1u);

  // The server goes on: datagrams are served and the stream port accepts
  // the next client.
  other.Send("ZUV_CLIENT_ATTACH;");
  EXPECT_EQ(Next(other), "ZUV_CLIENT_ATTACH;");
  StreamClient next;
  AcceptStream(next);
  EXPECT_EQ(Next(other), "ZUV_CLIENT_DETACH;");
}

TEST_F(UiServerTest, StreamClientThatStopsReadingIsClosedAndNeverBlocks) {
  DatagramClient other;
  StreamClient ui("127.0.0.1", 4096);
  AcceptStream(ui);
  const std::wstring line(50000, L'e');
  // Every send returns at once: the events pile up for the client until the
  // bound is passed, then the client is closed. Bounded by the queue limit
  // and whatever the kernel buffers.
  int sent = 0;
  auto start = std::chrono::steady_clock::now();
  while (server->attachment.streamMode && sent < 2000) {
    server->send_to_ui(line);
    ++sent;
    RunFor(1);
  }
  EXPECT_EQ(server->attachment.streamMode, 0) << sent << " events sent";
  EXPECT_EQ(server->is_attached(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // The client finds its connection closed once it reads.
  EXPECT_TRUE(RunUntil([&] {
    std::string frame;
    while (ui.PollFrame(frame)) {
    }
    return ui.peerClosed;
  }));

  // Other UIs keep being served.
  other.Send("ZUV_CLIENT_ATTACH");
  EXPECT_EQ(Next(other), "ZUV_CLIENT_ATTACH;");
  server->send_to_ui(L"ZUV_CLIENT_STATUS;still here;");
  EXPECT_EQ(Next(other), "ZUV_CLIENT_STATUS;still here;");
}

// ---------------------------------------------------------------------------
// Attachment

TEST_F(UiServerTest, AttachmentScriptOverDatagrams) {
  DatagramClient a, b;
  EXPECT_EQ(server->is_attached(), 0);
  EXPECT_EQ(server->attachment.sessionId, 1u);

  // Nothing attached: events are dropped.
  server->send_to_ui(L"ZUV_CLIENT_STATUS;early;");
  server->send_narrow("ZUV_CLIENT_PM;early;");

  testing::internal::CaptureStdout();
  a.Send("ZUV_CLIENT_ATTACH;");
  EXPECT_EQ(Next(a), "ZUV_CLIENT_ATTACH;");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "attached (t): 127.0.0.1\n");
  EXPECT_EQ(server->is_attached(), 1);
  EXPECT_EQ(server->attachment.uiEndpoint, a.endpoint);
  EXPECT_EQ(server->attachment.sessionId, 1u);

  server->send_to_ui(L"ZUV_CLIENT_STATUS;one;");
  EXPECT_EQ(Next(a), "ZUV_CLIENT_STATUS;one;");

  // A second ATTACH is refused to its sender; the first UI keeps the engine.
  testing::internal::CaptureStdout();
  b.Send("ZUV_CLIENT_ATTACH");
  EXPECT_EQ(Next(b), "ZUV_CLIENT_ENGINE_IN_USE;");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(Quiet(a, 100).empty());
  EXPECT_EQ(server->attachment.uiEndpoint, a.endpoint);

  // TAKEOVER from the attached UI itself does nothing.
  a.Send("ZUV_CLIENT_TAKEOVER;");
  EXPECT_TRUE(Quiet(a).empty());
  EXPECT_EQ(server->attachment.sessionId, 1u);

  // From another endpoint: DETACH to the old UI, ATTACH to the new one.
  testing::internal::CaptureStdout();
  b.Send("ZUV_CLIENT_TAKEOVER;");
  EXPECT_EQ(Next(a), "ZUV_CLIENT_DETACH;");
  EXPECT_EQ(Next(b), "ZUV_CLIENT_ATTACH;");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "taken over (t): 127.0.0.1\n");
  EXPECT_EQ(server->attachment.sessionId, 2u);
  EXPECT_EQ(server->attachment.uiEndpoint, b.endpoint);
  server->send_to_ui(L"ZUV_CLIENT_STATUS;two;");
  EXPECT_EQ(Next(b), "ZUV_CLIENT_STATUS;two;");
  EXPECT_TRUE(Quiet(a, 100).empty());

  // DETACH: the line still reaches the UI, then every event is dropped.
  b.Send("ZUV_CLIENT_DETACH;");
  EXPECT_EQ(Next(b), "ZUV_CLIENT_DETACH;");
  EXPECT_EQ(server->is_attached(), 0);
  server->send_to_ui(L"ZUV_CLIENT_STATUS;dropped;");
  server->send_narrow("ZUV_CLIENT_PM;dropped;");
  server->notify_detach();
  EXPECT_TRUE(Quiet(b).empty());

  // TAKEOVER with nothing attached attaches its sender.
  a.Send("ZUV_CLIENT_TAKEOVER;");
  EXPECT_EQ(Next(a), "ZUV_CLIENT_ATTACH;");
  EXPECT_EQ(server->attachment.sessionId, 3u);
  EXPECT_TRUE(Quiet(b, 100).empty());

  // notify_detach: one DETACH, then detached.
  server->notify_detach();
  EXPECT_EQ(Next(a), "ZUV_CLIENT_DETACH;");
  EXPECT_EQ(server->is_attached(), 0);
  EXPECT_TRUE(Quiet(a).empty());
}

TEST_F(UiServerTest, CommandsFromOtherEndpointsAreIgnoredWhileADatagramUiIsAttached) {
  DatagramClient a, b;
  a.Send("ZUV_CLIENT_ATTACH");
  ASSERT_EQ(Next(a), "ZUV_CLIENT_ATTACH;");

  EXPECT_TRUE(RecordedFrom(a, "TEST_RECORD;from a").size() == 1);
  // RecordedFrom's marker comes from `b` too, and is ignored: send it from a.
  recorded.clear();
  b.Send("TEST_RECORD;from b");
  b.Send("ZUV_CLIENT_DETACH");
  a.Send("TEST_RECORD;--mark--");
  ASSERT_TRUE(RunUntil([&] { return !recorded.empty(); }));
  EXPECT_EQ(recorded, (std::vector<Fields>{{L"TEST_RECORD", L"--mark--"}}));
  EXPECT_EQ(server->is_attached(), 1);
  EXPECT_TRUE(Quiet(a, 100).empty());

  // DISCOVER and ATTACH are still answered to others.
  b.Send("ZUV_CLIENT_DISCOVER");
  EXPECT_EQ(Next(b), "ZUV_CLIENT_ENGINE_HERE;");
  b.Send("ZUV_CLIENT_ATTACH");
  EXPECT_EQ(Next(b), "ZUV_CLIENT_ENGINE_IN_USE;");

  // Once nobody is attached, anyone is heard again.
  a.Send("ZUV_CLIENT_DETACH");
  EXPECT_EQ(Next(a), "ZUV_CLIENT_DETACH;");
  EXPECT_EQ(RecordedFrom(b, "TEST_RECORD;from b"), (std::vector<Fields>{{L"TEST_RECORD", L"from b"}}));
}

// A stream or web UI has no datagram endpoint: while one is attached, no
// datagram sender may do more than look for the engine, ask for it or take
// it over.
TEST_F(UiServerTest, DatagramCommandsAreIgnoredWhileAStreamOrWebUiIsAttached) {
  for (const bool web : {false, true}) {
    SCOPED_TRACE(web ? "web UI" : "stream UI");
    DatagramClient other;
    std::unique_ptr<StreamClient> stream;
    if (web) {
      server->attachment.attached = 1;
      server->attachment.webMode = 1;  // as the web attach route does
      server->attachment.datagramUi = false;
    } else {
      stream = std::make_unique<StreamClient>();
      AcceptStream(*stream);
    }
    recorded.clear();
    other.Send("TEST_RECORD;from a stranger");
    other.Send("ZUV_CLIENT_DETACH");
    other.Send("TEST_ECHO;echo");
    RunFor(300);
    EXPECT_TRUE(recorded.empty());
    EXPECT_EQ(server->is_attached(), 1);
    EXPECT_EQ(server->attachment.webMode, web ? 1 : 0);
    EXPECT_TRUE(Quiet(other, 0).empty());

    // The attached UI's own commands are taken.
    if (web) {
      server->dispatch(new UiCommand(L"TEST_RECORD\tfrom the page"));
    } else {
      stream->Send("TEST_RECORD\tfrom the stream\x01");
    }
    ASSERT_TRUE(RunUntil([&] { return recorded.size() == 1; }));

    // DISCOVER and ATTACH are still answered (on the stream while one is
    // connected), and TAKEOVER takes the engine.
    other.Send("ZUV_CLIENT_ATTACH");
    if (web) {
      EXPECT_EQ(Next(other), "ZUV_CLIENT_ENGINE_IN_USE;");
    } else {
      EXPECT_EQ(Next(*stream), "ZUV_CLIENT_ENGINE_IN_USE;");
    }
    other.Send("ZUV_CLIENT_TAKEOVER");
    EXPECT_TRUE(
        RunUntil([&] { return server->attachment.datagramUi && server->attachment.uiEndpoint == other.endpoint; }));
    EXPECT_EQ(RecordedFrom(other, "TEST_RECORD;now attached").size(), 1u);

    other.Send("ZUV_CLIENT_DETACH");
    EXPECT_TRUE(RunUntil([&] { return server->is_attached() == 0; }));
    stream.reset();
    EXPECT_TRUE(RunUntil([&] { return server->attachment.streamMode == 0; }));
    RunFor(100);
    g_webQueue->clear();
  }
}

TEST_F(UiServerTest, StreamAcceptWhileADatagramUiIsAttached) {
  DatagramClient a;
  a.Send("ZUV_CLIENT_ATTACH");
  ASSERT_EQ(Next(a), "ZUV_CLIENT_ATTACH;");

  testing::internal::CaptureStdout();
  StreamClient first;
  EXPECT_EQ(Next(first), "ZUV_CLIENT_ATTACH;");
  EXPECT_EQ(Hex(first.raw.substr(0, 2)), "0012");
  EXPECT_EQ(Next(a), "ZUV_CLIENT_DETACH;");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "taken over (t)\n");
  EXPECT_EQ(server->attachment.sessionId, 2u);
  EXPECT_EQ(server->attachment.streamMode, 1);

  // While the stream is connected every reply goes on it, even one meant
  // for a datagram sender.
  a.Send("ZUV_CLIENT_ATTACH");
  EXPECT_EQ(Next(first), "ZUV_CLIENT_ENGINE_IN_USE;");
  EXPECT_TRUE(Quiet(a, 100).empty());

  // A second connection waits until the first is gone.
  StreamClient second;
  ASSERT_TRUE(second.connected);
  EXPECT_TRUE(Quiet(second).empty());
  first.Close();
  EXPECT_EQ(Next(second), "ZUV_CLIENT_ATTACH;");
  EXPECT_EQ(server->attachment.sessionId, 3u);

  // The stream UI detaches: the line on the stream, then nothing.
  second.Send("ZUV_CLIENT_DETACH\x01");
  EXPECT_EQ(Next(second), "ZUV_CLIENT_DETACH;");
  server->send_to_ui(L"ZUV_CLIENT_STATUS;dropped;");
  EXPECT_TRUE(Quiet(second).empty());
  EXPECT_EQ(server->attachment.streamMode, 1);
}

TEST_F(UiServerTest, ClosingTheStreamDetachesOnlyAStreamUi) {
  {
    StreamClient ui;
    AcceptStream(ui);
    EXPECT_EQ(server->is_attached(), 1);
  }
  ASSERT_TRUE(RunUntil([&] { return server->attachment.streamMode == 0; }));
  EXPECT_EQ(server->is_attached(), 0);

  // A web UI that attached while the stream stayed connected stays
  // attached when the stream closes.
  {
    StreamClient ui;
    AcceptStream(ui);
    server->attachment.webMode = 1;  // as the web attach route does
    ++server->attachment.sessionId;
  }
  ASSERT_TRUE(RunUntil([&] { return server->attachment.streamMode == 0; }));
  EXPECT_EQ(server->is_attached(), 1);
  EXPECT_TRUE(server->is_web_attached());
  server->attachment.attached = 0;
  g_webQueue->clear();

  // So does a datagram UI that took the engine over, and its events then
  // reach it.
  DatagramClient a;
  {
    StreamClient ui;
    AcceptStream(ui);
    a.Send("ZUV_CLIENT_TAKEOVER");
    EXPECT_EQ(Next(ui), "ZUV_CLIENT_DETACH;");
    EXPECT_EQ(Next(ui), "ZUV_CLIENT_ATTACH;");
  }
  ASSERT_TRUE(RunUntil([&] { return server->attachment.streamMode == 0; }));
  EXPECT_EQ(server->is_attached(), 1);
  server->send_to_ui(L"ZUV_CLIENT_STATUS;now by datagram;");
  EXPECT_EQ(Next(a), "ZUV_CLIENT_STATUS;now by datagram;");
}

// The endpoint of the datagram UI that was attached counts only while a
// datagram UI holds the engine: displaced by a web UI or a stream UI, it
// takes the engine back with TAKEOVER from the same socket.
TEST_F(UiServerTest, ADisplacedDatagramUiTakesTheEngineBack) {
  DatagramClient a;
  a.Send("ZUV_CLIENT_ATTACH");
  ASSERT_EQ(Next(a), "ZUV_CLIENT_ATTACH;");

  // A web UI takes the engine, as the connector's attach route does.
  server->send_to_ui(L"ZUV_CLIENT_DETACH;");
  EXPECT_EQ(Next(a), "ZUV_CLIENT_DETACH;");
  ++server->attachment.sessionId;
  server->attachment.webMode = 1;
  server->attachment.datagramUi = false;
  g_webQueue->clear();
  a.Send("ZUV_CLIENT_TAKEOVER");
  EXPECT_EQ(Next(a), "ZUV_CLIENT_ATTACH;");
  EXPECT_EQ(server->attachment.webMode, 0);
  EXPECT_EQ(server->attachment.sessionId, 3u);
  // The web UI's session ended: its poll learns it (404), and nothing is
  // kept for it.
  EXPECT_TRUE(g_webQueue->empty());

  // A stream UI takes it; while the stream is connected every line goes on
  // it, the datagram UI's ATTACH too.
  StreamClient s;
  EXPECT_EQ(Next(s), "ZUV_CLIENT_ATTACH;");
  EXPECT_EQ(Next(a), "ZUV_CLIENT_DETACH;");
  a.Send("ZUV_CLIENT_TAKEOVER");
  EXPECT_EQ(Next(s), "ZUV_CLIENT_DETACH;");
  EXPECT_EQ(Next(s), "ZUV_CLIENT_ATTACH;");
  EXPECT_EQ(server->attachment.sessionId, 5u);
  // Now the datagram UI holds the engine: its TAKEOVER does nothing.
  a.Send("ZUV_CLIENT_TAKEOVER");
  EXPECT_TRUE(Quiet(s).empty());
  EXPECT_EQ(server->attachment.sessionId, 5u);
}

TEST_F(UiServerTest, DiscoveryIsAnsweredAtMostOnceInTwoSeconds) {
  DatagramClient a, b;
  a.Send("ZUV_CLIENT_DISCOVER;");
  EXPECT_EQ(Next(a), "ZUV_CLIENT_ENGINE_HERE;");
  clock.Advance(2000);
  a.Send("ZUV_CLIENT_DISCOVER;");
  b.Send("ZUV_CLIENT_DISCOVER;");
  EXPECT_TRUE(Quiet(a).empty());
  EXPECT_TRUE(Quiet(b, 0).empty());
  clock.Advance(1);
  b.Send("ZUV_CLIENT_DISCOVER;");
  EXPECT_EQ(Next(b), "ZUV_CLIENT_ENGINE_HERE;");
}

TEST_F(UiServerTest, RemotePeersAreServedOnlyWithAcceptRemote) {
  DatagramClient local;
  DatagramClient remote(kRemoteAddress);
  local.Send("ZUV_CLIENT_ATTACH");
  ASSERT_EQ(Next(local), "ZUV_CLIENT_ATTACH;");

  // acceptRemote 0: a non-loopback peer gets nothing on any listener.
  int hooked = 0;
  server->webServer.connectionHook = [&](boost::asio::ip::tcp::socket) { ++hooked; };
  remote.Send("ZUV_CLIENT_DISCOVER");
  remote.Send("ZUV_CLIENT_ATTACH");
  remote.Send("ZUV_CLIENT_TAKEOVER");
  EXPECT_TRUE(Quiet(remote).empty());
  StreamClient stream(kRemoteAddress);
  ASSERT_TRUE(stream.connected);
  EXPECT_TRUE(RunUntil([&] { return stream.Closed(); }));
  EXPECT_EQ(stream.raw, "");
  {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = Address(kRemoteAddress, 0), to = Address(kRemoteAddress, kWebPort);
    bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    RunFor(300);
    close(fd);
  }
  EXPECT_EQ(hooked, 0);
  // The local UI was never disturbed.
  EXPECT_EQ(server->attachment.uiEndpoint, local.endpoint);
  EXPECT_EQ(server->attachment.streamMode, 0);
  EXPECT_TRUE(Quiet(local, 0).empty());
  {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = Address("127.0.0.1", kWebPort);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    EXPECT_TRUE(RunUntil([&] { return hooked == 1; }));
    close(fd);
  }
  local.Send("ZUV_CLIENT_DETACH");
  ASSERT_EQ(Next(local), "ZUV_CLIENT_DETACH;");

  // acceptRemote 1: the same peer is answered and may attach.
  g_config->acceptRemote = 1;
  remote.Send("ZUV_CLIENT_DISCOVER");
  EXPECT_EQ(Next(remote), "ZUV_CLIENT_ENGINE_HERE;");
  testing::internal::CaptureStdout();
  remote.Send("ZUV_CLIENT_ATTACH");
  EXPECT_EQ(Next(remote), "ZUV_CLIENT_ATTACH;");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "attached (t): 198.18.7.1\n");
  StreamClient remoteStream(kRemoteAddress);
  EXPECT_EQ(Next(remoteStream), "ZUV_CLIENT_ATTACH;");
  EXPECT_EQ(Next(remote), "ZUV_CLIENT_DETACH;");
}

// The datagram and stream ports can't ask for the web password: while one is
// set they serve loopback peers only, whatever acceptRemote says. The web
// server asks for it itself.
TEST_F(UiServerTest, AWebPasswordKeepsTheCommandPortsToLoopback) {
  g_config->acceptRemote = 1;
  g_config->httpPassword = L"pw";
  int hooked = 0;
  server->webServer.connectionHook = [&](boost::asio::ip::tcp::socket) { ++hooked; };

  DatagramClient remote(kRemoteAddress);
  recorded.clear();
  remote.Send("ZUV_CLIENT_DISCOVER");
  remote.Send("ZUV_CLIENT_ATTACH");
  remote.Send("TEST_RECORD;remote");
  EXPECT_TRUE(Quiet(remote).empty());
  EXPECT_TRUE(recorded.empty());
  EXPECT_EQ(server->is_attached(), 0);
  StreamClient stream(kRemoteAddress);
  ASSERT_TRUE(stream.connected);
  EXPECT_TRUE(RunUntil([&] { return stream.Closed(); }));
  EXPECT_EQ(stream.raw, "");
  EXPECT_EQ(server->is_attached(), 0);
  {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = Address(kRemoteAddress, 0), to = Address(kRemoteAddress, kWebPort);
    bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    EXPECT_TRUE(RunUntil([&] { return hooked == 1; }));
    close(fd);
  }

  // Loopback peers are served.
  DatagramClient local;
  local.Send("ZUV_CLIENT_DISCOVER");
  EXPECT_EQ(Next(local), "ZUV_CLIENT_ENGINE_HERE;");
  local.Send("ZUV_CLIENT_ATTACH");
  EXPECT_EQ(Next(local), "ZUV_CLIENT_ATTACH;");
  local.Send("ZUV_CLIENT_DETACH");
  EXPECT_EQ(Next(local), "ZUV_CLIENT_DETACH;");

  // Without the password the remote peer is served again.
  g_config->httpPassword.clear();
  clock.Advance(5000);
  remote.Send("ZUV_CLIENT_DISCOVER");
  EXPECT_EQ(Next(remote), "ZUV_CLIENT_ENGINE_HERE;");
  StreamClient again(kRemoteAddress);
  EXPECT_EQ(Next(again), "ZUV_CLIENT_ATTACH;");
}

TEST_F(UiServerTest, DiscoveryOverTheStreamNeedsAcceptRemote) {
  StreamClient ui;
  AcceptStream(ui);
  // Its sender is the all-zero endpoint, which is not 127.0.0.1.
  ui.Send("ZUV_CLIENT_DISCOVER\x01");
  EXPECT_TRUE(Quiet(ui).empty());
  g_config->acceptRemote = 1;
  ui.Send("ZUV_CLIENT_DISCOVER\x01");
  EXPECT_EQ(Next(ui), "ZUV_CLIENT_ENGINE_HERE;");
}

TEST_F(UiServerTest, DetachWithUiCloseEndsTheProcess) {
  DatagramClient a;
  a.Send("ZUV_CLIENT_ATTACH");
  ASSERT_EQ(Next(a), "ZUV_CLIENT_ATTACH;");
  g_config->uiClose = 1;
  EXPECT_EXIT(
      {
        UiCommand* detach = new UiCommand(std::wstring(L"ZUV_CLIENT_DETACH"), a.endpoint);
        server->dispatch(detach);
        std::exit(3);  // not reached
      },
      testing::ExitedWithCode(0), "");
  // The DETACH line went out before the end.
  EXPECT_EQ(Next(a), "ZUV_CLIENT_DETACH;");
}

// ---------------------------------------------------------------------------
// Send operations

TEST_F(UiServerTest, SendOperationsFormatTheirLines) {
  DatagramClient a;
  a.Send("ZUV_CLIENT_ATTACH");
  ASSERT_EQ(Next(a), "ZUV_CLIENT_ATTACH;");

  server->send_status(L"fine");
  EXPECT_EQ(Next(a), "ZUV_CLIENT_STATUS;fine;");
  server->send_chat(L"Local Zuv Engine", L"hello");
  EXPECT_EQ(Next(a), "ZUV_CLIENT_CHAT;General Chat;Local Zuv Engine;hello;");
  server->send_user_sub_vector(L"bob", 1, -1, true, 7, L"text");
  EXPECT_EQ(Next(a), "ZUV_CLIENT_USER_SUB_VECTOR;bob;1;4294967295;1;7;text;");
  server->send_format_to_ui(std::wstring(L"ZUV_CLIENT_ARENA_STATUS;%u;%u;"), -1, 0);
  EXPECT_EQ(Next(a), "ZUV_CLIENT_ARENA_STATUS;-1;0;");
  server->send_narrow_format(std::string("ZUV_CLIENT_PM;%s;%s;"), std::string("bob"), std::string("caf\xE9"));
  EXPECT_EQ(Hex(Next(a)), Hex("ZUV_CLIENT_PM;bob;caf\xE9;"));
  server->send_format_to_endpoint(std::wstring(L"X;%1%;"), a.endpoint, 5);
  EXPECT_EQ(Next(a), "X;5;");
}

TEST_F(UiServerTest, WebModeQueuesLinesWithABound) {
  server->attachment.attached = 1;
  server->attachment.webMode = 1;
  EXPECT_TRUE(server->is_web_attached());
  server->send_to_ui(L"ZUV_CLIENT_STATUS;\u00E9;");
  server->send_narrow(std::string("ZUV_CLIENT_PM;\xE9;"));
  ASSERT_EQ(g_webQueue->size(), 2u);
  EXPECT_EQ((*g_webQueue)[0], L"ZUV_CLIENT_STATUS;\u00E9;");
  EXPECT_EQ((*g_webQueue)[1], L"ZUV_CLIENT_PM;\u00E9;");

  // A queued line ends a waiting poll at once.
  bool cancelled = false;
  g_webPollTimer->expires_after(std::chrono::seconds(20));
  g_webPollTimer->async_wait(
      [&](const boost::system::error_code& e) { cancelled = e == boost::asio::error::operation_aborted; });
  server->send_to_ui(L"ZUV_CLIENT_STATUS;wake;");
  EXPECT_TRUE(RunUntil([&] { return cancelled; }, 1000));

  for (int i = 0; i < 5000; ++i) server->send_to_ui(L"L" + std::to_wstring(i));
  EXPECT_EQ(g_webQueue->size(), 4096u);
  EXPECT_EQ(g_webQueue->back(), L"L4999");
  EXPECT_EQ(g_webQueue->front(), L"L" + std::to_wstring(5000 - 4096));

  // At most 8 MiB, counted as the UTF-8 the poll answer carries: lines of
  // 1 MiB and a byte push the oldest out.
  const std::wstring mib(512 * 1024, L'\u00E9');
  for (int i = 0; i < 10; ++i) server->send_to_ui(std::to_wstring(i) + mib);
  EXPECT_EQ(g_webQueue->size(), 7u);
  // (Compared whole, but not printed.)
  EXPECT_TRUE(g_webQueue->front() == L"3" + mib);
  EXPECT_TRUE(g_webQueue->back() == L"9" + mib);
  EXPECT_EQ(QueuedBytes(), 7u * (1024 * 1024 + 1));
  // A line that alone passes the bound is dropped; one of exactly 8 MiB
  // takes the queue for itself.
  server->send_to_ui(std::wstring(8 * 1024 * 1024 + 1, L'x'));
  EXPECT_EQ(g_webQueue->size(), 7u);
  server->send_narrow(std::string(8 * 1024 * 1024, 'x'));
  EXPECT_EQ(g_webQueue->size(), 1u);
  EXPECT_EQ(QueuedBytes(), 8u * 1024 * 1024);
}

// A web UI that has lost the engine can't poll its lines any more: however
// it is detached, the queue is emptied. A detach that leaves the page its
// session keeps the DETACH line for the poll that may be waiting; a takeover
// ends the session, and the page learns it from the answer to its poll.
TEST_F(UiServerTest, DetachingTheWebUiEmptiesItsQueue) {
  DatagramClient other;
  const std::vector<std::wstring> none;
  const std::vector<std::wstring> detachLine = {L"ZUV_CLIENT_DETACH;"};
  const std::vector<std::tuple<const char*, std::function<void()>, const std::vector<std::wstring>*>> detaches = {
      {"its own DETACH", [&] { server->dispatch(new UiCommand(L"ZUV_CLIENT_DETACH")); }, &detachLine},
      {"the engine's", [&] { server->notify_detach(); }, &detachLine},
      {"a datagram TAKEOVER", [&] { server->dispatch(new UiCommand(L"ZUV_CLIENT_TAKEOVER", other.endpoint)); }, &none},
      {"a stream UI",
       [&] {
         StreamClient stream;
         AcceptStream(stream);
       },
       &none},
  };
  for (const auto& [name, detach, left] : detaches) {
    server->attachment.attached = 1;
    server->attachment.webMode = 1;
    server->attachment.datagramUi = false;
    for (int i = 0; i < 100; ++i) server->send_to_ui(std::wstring(10000, L'r'));
    ASSERT_EQ(g_webQueue->size(), 100u);
    detach();
    EXPECT_EQ(std::vector<std::wstring>(g_webQueue->begin(), g_webQueue->end()), *left) << name;
    EXPECT_EQ(QueuedBytes(), left->empty() ? 0u : 18u) << name;
    g_webQueue->clear();
    server->attachment.attached = 0;
    ASSERT_TRUE(RunUntil([&] { return server->attachment.streamMode == 0; }));
  }
}

// Event lines carry texts of peers and servers: a NUL or a 0x01 in one
// reaches no UI, whatever the transport, and the web queue never holds a
// 0x01 inside a line (the web UI would take the rest for another event).
// Line feeds stay.
TEST_F(UiServerTest, NulAndRecordEndsReachNoUi) {
  const std::wstring wide = L"ZUV_CLIENT_CHAT;r;" + std::wstring(1, L'\0') + L"u;a\x01ZUV_CLIENT_RELOAD;\n\u00E9;";
  const std::string narrow = "ZUV_CLIENT_PM;" + std::string(1, '\0') + "u;a\x01ZUV_CLIENT_RELOAD;\n\xE9;";
  const std::string wideOut = "ZUV_CLIENT_CHAT;r;?u;a?ZUV_CLIENT_RELOAD;\n\xC3\xA9;";
  const std::string narrowOut = "ZUV_CLIENT_PM;?u;a?ZUV_CLIENT_RELOAD;\n\xE9;";

  DatagramClient datagram;
  datagram.Send("ZUV_CLIENT_ATTACH");
  ASSERT_EQ(Next(datagram), "ZUV_CLIENT_ATTACH;");
  server->send_to_ui(wide);
  EXPECT_EQ(Hex(Next(datagram)), Hex(wideOut));
  server->send_narrow(narrow);
  EXPECT_EQ(Hex(Next(datagram)), Hex(narrowOut));
  server->send_to_endpoint(wide, datagram.endpoint);
  EXPECT_EQ(Hex(Next(datagram)), Hex(wideOut));

  StreamClient stream;
  AcceptStream(stream);
  server->send_to_ui(wide);
  EXPECT_EQ(Hex(Next(stream)), Hex(wideOut));
  server->send_narrow(narrow);
  EXPECT_EQ(Hex(Next(stream)), Hex(narrowOut));

  server->attachment.webMode = 1;
  g_webQueue->clear();
  server->send_to_ui(wide);
  server->send_narrow(narrow);
  ASSERT_EQ(g_webQueue->size(), 2u);
  EXPECT_EQ(UnitsToUtf8((*g_webQueue)[0]), wideOut);
  EXPECT_EQ(ToNarrow((*g_webQueue)[1]), narrowOut);
}

// ---------------------------------------------------------------------------
// Listeners

TEST_F(UiServerTest, AcceptorsAcceptAgainAfterAnError) {
  int hooked = 0;
  server->webServer.connectionHook = [&](boost::asio::ip::tcp::socket socket) {
    ++hooked;
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  // Both connections wait in the backlogs while no descriptor is left for
  // the server to accept them with.
  int streamFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int webFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
  }
  rlimit tight = saved;
  tight.rlim_cur = rlim_t(highest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  sockaddr_in streamAddr = Address("127.0.0.1", _uihandler::kStreamPort);
  sockaddr_in webAddr = Address("127.0.0.1", kWebPort);
  ASSERT_EQ(connect(streamFd, reinterpret_cast<sockaddr*>(&streamAddr), sizeof streamAddr), 0);
  ASSERT_EQ(connect(webFd, reinterpret_cast<sockaddr*>(&webAddr), sizeof webAddr), 0);
  RunFor(400);
  EXPECT_EQ(hooked, 0);
  EXPECT_EQ(server->attachment.streamMode, 0);

  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(RunUntil([&] { return hooked == 1 && server->attachment.streamMode == 1; }));
  close(streamFd);
  close(webFd);
}

TEST_F(UiServerTest, PortsInUseAreReportedAndTheServerGoesOn) {
  testing::internal::CaptureStdout();
  _uihandler* second = new _uihandler(_uihandler::kUdpPort, kWebPort);
  std::string lines = testing::internal::GetCapturedStdout();
  EXPECT_NE(lines.find("Error: the UI server cannot listen on UDP port 34522: "), std::string::npos) << lines;
  EXPECT_NE(lines.find("Error: the UI server cannot listen on TCP port 34522: "), std::string::npos) << lines;
  EXPECT_NE(lines.find("Error: the UI server cannot listen on TCP port 34528: "), std::string::npos) << lines;
  EXPECT_EQ(second->udp_port(), 0);
  EXPECT_EQ(second->stream_port(), 0);
  EXPECT_EQ(second->web_port(), 0);
  delete second;

  // The first server still works, with its poll timer.
  EXPECT_NE(g_webPollTimer, nullptr);
  DatagramClient a;
  a.Send("ZUV_CLIENT_DISCOVER");
  EXPECT_EQ(Next(a), "ZUV_CLIENT_ENGINE_HERE;");
  EXPECT_EQ(server->udp_port(), _uihandler::kUdpPort);
  EXPECT_EQ(server->stream_port(), _uihandler::kStreamPort);
  EXPECT_EQ(server->web_port(), kWebPort);
}

// Each server has a web queue and a poll timer of its own; g_webQueue and
// g_webPollTimer name those of the server that came first, and nothing once
// it has gone.
TEST_F(UiServerTest, TheWebQueueAndPollTimerAreEachServersOwn) {
  EXPECT_EQ(g_webQueue, &server->webServer.queue);
  EXPECT_EQ(g_webPollTimer, server->webServer.PollTimer());
  auto second = std::make_unique<_uihandler>(0, 0, 0);
  ASSERT_NE(second->webServer.PollTimer(), nullptr);
  EXPECT_NE(second->webServer.PollTimer(), server->webServer.PollTimer());
  second->attachment.attached = 1;
  second->attachment.webMode = 1;
  second->send_to_ui(L"ZUV_CLIENT_STATUS;second;");
  EXPECT_EQ(second->webServer.queue.size(), 1u);
  EXPECT_TRUE(server->webServer.queue.empty());
  second.reset();
  EXPECT_EQ(g_webQueue, &server->webServer.queue);
  EXPECT_EQ(g_webPollTimer, server->webServer.PollTimer());

  g_uiHandler = nullptr;
  delete server;
  server = nullptr;
  EXPECT_EQ(g_webQueue, nullptr);
  EXPECT_EQ(g_webPollTimer, nullptr);
}

// ---------------------------------------------------------------------------
// The engine's events

TEST_F(UiServerTest, EngineEventsReachTheAttachedUi) {
  char pattern[] = "/tmp/zuv-ui-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  g_config->configDir = ToWide(std::string(pattern) + "/");
  g_config->p2pPort = 0;
  RecordingHost host;
  NetworkLinks links;
  auto engine = std::make_unique<CZuvEngine>(&host, &clock, &links);
  g_engine = engine.get();

  DatagramClient a;
  a.Send("ZUV_CLIENT_ATTACH");
  ASSERT_EQ(Next(a), "ZUV_CLIENT_ATTACH;");
  engine->AddContact(L"Zo\u00EB");
  EXPECT_EQ(Hex(Next(a)), Hex("ZUV_CLIENT_ADD_CONTACT;Zo\xC3\xAB;"));

  StreamClient s;
  AcceptStream(s);
  EXPECT_EQ(Next(a), "ZUV_CLIENT_DETACH;");
  engine->currentVector = L"Halo";
  g_uiHandler->send_chat(L"bob", L"hi");
  EXPECT_EQ(Next(s), "ZUV_CLIENT_CHAT;Halo;bob;hi;");
  engine->Shutdown();
  EXPECT_EQ(Next(s), "ZUV_CLIENT_STATUS;shutting down (t);");
  EXPECT_EQ(Next(s), "ZUV_CLIENT_DETACH;");
  // Losing the server: the engine's own DETACH, then notify_detach's.
  engine->ResetSession();
  EXPECT_EQ(Next(s), "ZUV_CLIENT_DETACH;");
  EXPECT_EQ(Next(s), "ZUV_CLIENT_DETACH;");
  EXPECT_EQ(server->is_attached(), 0);
  EXPECT_TRUE(Quiet(s).empty());

  engine.reset();
  g_engine = nullptr;
  CloseEngineDatabase();
  std::filesystem::remove_all(pattern);
}

}  // namespace
