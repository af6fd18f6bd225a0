// The peer transport (_p2p) on real UDP sockets: the dispatch table, the
// mode filter of tunnel frames, the receive path with its counters, field
// splitting, and the send queue's order and bound.
#include "engine/FrameKit.h"
#include "engine/PeerMessage.h"
#include "links/PeerEndpoint.h"
#include "links/_p2p.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <stdexcept>

namespace {

using namespace framekit;
using boost::asio::ip::udp;

const Mac kPsp = Console(4, 0xE0, 4);
const Mac kXbox = Console(1, 0xE0, 1);

Bytes PspFrame(uint8_t mark, size_t length = 60) {
  Bytes f = Ipv4(kBroadcast, kPsp, Ip{10, 0, 0, 1}, Ip{10, 0, 0, 2}, 1000, 1000, 17, length);
  f[length - 1] = mark;
  return f;
}

class PeerTransportTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(app->ReadServerConfig(kConsolePrefixes), 12);
    engine->UseAdapters(std::make_unique<AdapterSet>());
    g_adapters->adapters = {&eth0};
    engine->AddContact(L"al");
    engine->SetContactOnline(L"al", L"127.0.0.1", peer.Endpoint().port());
    engine->AddArenaPeer(L"al", L"127.0.0.1", peer.Endpoint().port());
  }

  void Send(const std::string& datagram) { ASSERT_TRUE(peer.SendTo(EnginePeerEndpoint(*engine), datagram)); }
  // Runs the I/O service until `count` frames were injected.
  bool InjectedCount(size_t count) {
    return RunUntil([&] { return eth0.sent.size() >= count; });
  }

  FakeAdapter eth0{"eth0"};
  UdpProbe peer;
};

// The peer messages by their codes, and every console family's two tunnel
// letters (engine/ConsoleFamily.h) to the frame handlers of their modes; no
// other code. (The first byte of UPnP answers, 'H', is a tunnel letter, which
// keeps its frame handler.)
TEST_F(PeerTransportTest, DispatchTableHoldsEveryCodeOnce) {
  std::map<uint8_t, PeerHandler> expected{
      {'0', &_p2p::on_server_available}, {'f', &_p2p::on_server_unavailable},
      {'1', &_p2p::on_contact_ping},     {'2', &_p2p::on_contact_pong},
      {'3', &_p2p::on_arena_ping},       {'4', &_p2p::on_arena_pong},
      {'P', &_p2p::on_private_message},  {'$', &_p2p::on_arena_private_message},
      {'}', &_p2p::on_invite},           {'^', &_p2p::on_arena_keepalive},
  };
  for (const ConsoleFamily& family : kConsoleFamilies) {
    expected.emplace(family.Letter(false), &_p2p::on_contact_frame);
    expected.emplace(family.Letter(true), &_p2p::on_arena_frame);
  }
  EXPECT_TRUE(g_peerHandlers == expected);
  // A second transport leaves the table as it is.
  _p2p second("127.0.0.1", 0);
  EXPECT_TRUE(g_peerHandlers == expected);
}

// The frame codes are the console families' letters: each letter reaches the
// frame handler of its mode, and no other code does. A family whose letters
// the code table lacks would have every frame dropped on arrival.
TEST_F(PeerTransportTest, FrameCodesAreTheFamilyLetters) {
  std::set<uint8_t> letters;
  for (const ConsoleFamily& family : kConsoleFamilies) {
    SCOPED_TRACE(family.name);
    for (bool vectorMode : {false, true}) {
      const uint8_t letter = family.Letter(vectorMode);
      letters.insert(letter);
      auto it = g_peerHandlers.find(letter);
      ASSERT_NE(it, g_peerHandlers.end()) << letter;
      EXPECT_TRUE(it->second == (vectorMode ? &_p2p::on_arena_frame : &_p2p::on_contact_frame)) << letter;
    }
  }
  for (const auto& entry : g_peerHandlers) {
    if (entry.second == &_p2p::on_contact_frame || entry.second == &_p2p::on_arena_frame) {
      EXPECT_EQ(letters.count(entry.first), 1u) << entry.first;
    }
  }
}

TEST_F(PeerTransportTest, TunnelFramesReachTheEngineOnlyInTheirMode) {
  // Messenger mode: 'q' is dropped, 'p' passes; the frame sent after the
  // dropped one is the first to arrive.
  Send(Tunnel('q', PspFrame(1)));
  Send(Tunnel('p', PspFrame(2)));
  ASSERT_TRUE(InjectedCount(1));
  RunFor(50);
  EXPECT_EQ(eth0.sent, (std::vector<Bytes>{PspFrame(2)}));

  eth0.sent.clear();
  engine->currentVector = L"v1";
  const Bytes xbox = Ipv4(kBroadcast, kXbox, Ip{10, 252, 0xE0, 1}, Ip{10, 252, 0, 9}, 1000, 1000);
  Send(Tunnel('p', PspFrame(3)));
  Send(Tunnel('G', xbox));
  Send(Tunnel('H', xbox));
  Send(Tunnel('q', PspFrame(4)));
  ASSERT_TRUE(InjectedCount(2));
  RunFor(50);
  EXPECT_EQ(eth0.sent, (std::vector<Bytes>{xbox, PspFrame(4)}));
}

TEST_F(PeerTransportTest, UnknownCodesAreDroppedButCounted) {
  engine->peerBytesIn.current = 0;
  const std::string unknown[] = {"Zzz", std::string("\x80;abc", 5), std::string("\0p;", 3), ""};
  size_t bytes = 0;
  for (const std::string& d : unknown) {
    Send(d);
    bytes += d.size();
  }
  const std::string frame = Tunnel('p', PspFrame(9));
  Send(frame);
  ASSERT_TRUE(InjectedCount(1));
  RunFor(50);
  EXPECT_EQ(eth0.sent, (std::vector<Bytes>{PspFrame(9)}));
  EXPECT_EQ(engine->peerBytesIn.current, bytes + frame.size());
}

// A handler that throws (here the injection of a peer's frame) must not end
// the receiving: the socket waits again and the next datagram is handled.
TEST_F(PeerTransportTest, ReceivingGoesOnAfterAHandlerThrows) {
  struct ThrowingAdapter : FakeAdapter {
    ThrowingAdapter() : FakeAdapter("bad0") {}
    bool SendFrame(const uint8_t*, uint32_t) override { throw std::runtime_error("inject fault"); }
  } bad;
  g_adapters->adapters = {&bad};
  Send(Tunnel('p', PspFrame(1)));
  EXPECT_THROW(RunFor(1000), std::runtime_error);
  // The injection batch of that wake was closed too: later frames are not
  // held back in the adapters' queues.
  EXPECT_EQ(g_adapters->injectBatchDepth, 0u);

  g_adapters->adapters = {&eth0};
  Send(Tunnel('p', PspFrame(2)));
  ASSERT_TRUE(InjectedCount(1));
  EXPECT_EQ(eth0.sent, (std::vector<Bytes>{PspFrame(2)}));
}

// The largest tunnel frame (a 1600-byte frame) arrives whole both ways.
TEST_F(PeerTransportTest, LargestTunnelFrameArrivesWhole) {
  Bytes frame = PspFrame(0, 1600);
  for (size_t i = 42; i < frame.size(); ++i) frame[i] = uint8_t(i * 7);
  const std::string tunnel = Tunnel('p', frame);
  ASSERT_EQ(tunnel.size(), 1602u);
  Send(tunnel);
  ASSERT_TRUE(InjectedCount(1));
  EXPECT_EQ(eth0.sent[0], frame);

  engine->p2p->send_to_peer(peer.Endpoint(), tunnel.data(), uint32_t(tunnel.size()));
  std::string got;
  ASSERT_TRUE(peer.Receive(got));
  EXPECT_EQ(got, tunnel);
}

// A datagram longer than a receive slot is no message: the kernel hands over
// only its first bytes, and those are not handled as if they were whole.
TEST_F(PeerTransportTest, DatagramLongerThanASlotIsDropped) {
  const std::string ping = "1;al;0;7.4.33;";
  for (size_t length : {size_t(_p2p::kReceiveBufferSize), size_t(3000)}) {
    Send(Tunnel('p', PspFrame(1, length - 2)));
    Send(ping + std::string(length - ping.size(), 'x'));
  }
  Send(Tunnel('p', PspFrame(2)));
  ASSERT_TRUE(InjectedCount(1));
  RunFor(50);
  EXPECT_EQ(eth0.sent, (std::vector<Bytes>{PspFrame(2)}));
  std::string reply;
  EXPECT_FALSE(peer.Receive(reply, 100)) << "a cut ping was answered";

  // The longest datagram a slot holds whole is handled.
  Send(ping + std::string(_p2p::kReceiveBufferSize - 1 - ping.size(), 'x'));
  ASSERT_TRUE(RunUntil([&] { return peer.Receive(reply, 1); }));
  EXPECT_EQ(reply.substr(0, 2), "2;");
}

// More datagrams than one batch and than one wake-up: all handled, in order.
TEST_F(PeerTransportTest, ManyWaitingDatagramsAreAllHandledInOrder) {
  int size = 8 << 20;
  if (setsockopt(_p2p::Of(engine->p2p)->socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    GTEST_FAIL() << "needs root to enlarge the receive buffer";
  }
  const int kCount = 600;
  std::vector<Bytes> expected;
  for (int i = 0; i < kCount; ++i) {
    Bytes f = PspFrame(uint8_t(i));
    f[40] = uint8_t(i >> 8);
    expected.push_back(f);
    Send(Tunnel('p', f));
  }
  ASSERT_TRUE(InjectedCount(kCount));
  EXPECT_EQ(eth0.sent, expected);
}

// Room for bursts: the peer socket's buffers are beyond the system's
// defaults (the kernel reports twice what was set).
TEST_F(PeerTransportTest, PeerSocketHasLargeBuffers) {
  if (geteuid() != 0) GTEST_FAIL() << "needs root to exceed the system's limit";
  int size = 0;
  socklen_t length = sizeof size;
  ASSERT_EQ(getsockopt(_p2p::Of(engine->p2p)->socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, &length), 0);
  EXPECT_GE(size, _p2p::kReceiveBufferBytes);
  ASSERT_EQ(getsockopt(_p2p::Of(engine->p2p)->socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, &length), 0);
  EXPECT_GE(size, _p2p::kSendBufferBytes);
}

TEST(PeerMessageTest, SplitFields) {
  struct Case {
    std::string text;
    std::vector<std::string> fields;
  } cases[] = {
      {"2;abc;;1.0;", {"2", "abc", "", "1.0", ""}},
      {"P;a;b", {"P", "a", "b"}},
      {"P;a;b;", {"P", "a", "b", ""}},
      {";;", {"", "", ""}},
      {"0", {"0"}},
      {"", {""}},
      {std::string("P;a\0b;c", 7), {"P", "a"}},  // the text ends at a byte 0
  };
  for (const Case& c : cases) {
    std::vector<char> buffer(c.text.begin(), c.text.end());
    buffer.push_back(0);
    PeerMessage message(buffer.data(), uint32_t(c.text.size()), udp::endpoint());
    message.SplitFields();
    EXPECT_EQ(message.fields, c.fields) << c.text;
    message.SplitFields();  // splitting again replaces the fields
    EXPECT_EQ(message.fields, c.fields) << c.text;
  }
}

// A socket on 127.0.0.1 with room for thousands of datagrams.
class BigReceiver {
 public:
  BigReceiver() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    int size = 32 << 20;
    enlarged = setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    endpoint = udp::endpoint(boost::asio::ip::address_v4::loopback(), ntohs(addr.sin_port));
  }
  ~BigReceiver() { close(fd); }
  bool Receive(std::string& out, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return false;
    out.assign(buf, size_t(n));
    return true;
  }
  int fd;
  bool enlarged;  // false without root: the system's limit holds
  udp::endpoint endpoint;
};

// Send batches: the datagrams of a batch wait until it ends (the outermost of
// nested batches) or until a system call's worth waits, then leave in the
// order they were handed over, also when a batch holds more than the queue.
class SendBatchTest : public EngineTest {};

TEST_F(SendBatchTest, DatagramsWaitForTheEndOfTheOutermostBatch) {
  BigReceiver receiver;
  UdpProbe other;
  _p2p& p2p = *_p2p::Of(engine->p2p);
  p2p.BeginSendBatch();
  for (int i = 0; i < 10; ++i) {
    std::string d = "b:" + std::to_string(i);
    p2p.send_to_peer(i % 2 ? other.Endpoint() : receiver.endpoint, d.data(), uint32_t(d.size()));
  }
  p2p.BeginSendBatch();
  p2p.send_to_peer(receiver.endpoint, "inner", 5);
  p2p.EndSendBatch();
  EXPECT_EQ(p2p.QueuedCount(), 11u);
  EXPECT_FALSE(p2p.sending);
  std::string d;
  EXPECT_FALSE(receiver.Receive(d, 100));
  p2p.EndSendBatch();
  EXPECT_EQ(p2p.QueuedCount(), 0u);
  for (int i = 0; i < 10; i += 2) {
    ASSERT_TRUE(receiver.Receive(d, 5000));
    EXPECT_EQ(d, "b:" + std::to_string(i));
    ASSERT_TRUE(other.Receive(d, 5000));
    EXPECT_EQ(d, "b:" + std::to_string(i + 1));
  }
  ASSERT_TRUE(receiver.Receive(d, 5000));
  EXPECT_EQ(d, "inner");
  // Outside a batch a datagram leaves at once again; an unmatched end
  // changes nothing.
  p2p.EndSendBatch();
  p2p.send_to_peer(receiver.endpoint, "after", 5);
  EXPECT_EQ(p2p.QueuedCount(), 0u);
  ASSERT_TRUE(receiver.Receive(d, 5000));
  EXPECT_EQ(d, "after");
}

TEST_F(SendBatchTest, ABatchLargerThanTheQueueLosesNothing) {
  BigReceiver receiver;
  if (!receiver.enlarged) GTEST_FAIL() << "needs root to enlarge the receive buffer";
  _p2p& p2p = *_p2p::Of(engine->p2p);
  const uint32_t count = _p2p::kSendQueueLimit + 1000;
  p2p.BeginSendBatch();
  for (uint32_t i = 0; i < count; ++i) {
    std::string d = "n:" + std::to_string(i);
    p2p.send_to_peer(receiver.endpoint, d.data(), uint32_t(d.size()));
    // A system call's worth leaves without waiting for the end.
    EXPECT_LT(p2p.QueuedCount(), _p2p::kSendBatch);
  }
  p2p.EndSendBatch();
  RunUntil([&] { return p2p.QueuedCount() == 0; }, 20000);
  EXPECT_EQ(p2p.droppedDatagrams, 0u);
  std::string d;
  uint32_t next = 0;
  while (next < count && receiver.Receive(d, 5000)) {
    ASSERT_EQ(d, "n:" + std::to_string(next));
    ++next;
  }
  EXPECT_EQ(next, count);
}

// The send queue, in a network namespace of the test's own: a neighbour that
// does not answer ARP holds the first datagrams, so with a small send buffer
// the socket has no room and the next datagrams queue up.
class SendQueueTest : public EngineTest {
 protected:
  void SetUp() override {
    if (!EnterOwnNetwork()) GTEST_FAIL() << "needs root to make a network namespace";
    EngineTest::SetUp();
    ASSERT_EQ(std::system("ip addr add 198.18.99.1/24 dev zuvlab0"), 0);
    int size = 1;  // the kernel's smallest send buffer
    setsockopt(_p2p::Of(engine->p2p)->socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }

  // Sends to the silent neighbour until a datagram has to wait.
  uint32_t BlockTheSocket() {
    const udp::endpoint silent(boost::asio::ip::make_address("198.18.99.2"), 9);
    for (int i = 0; i < 1000 && _p2p::Of(engine->p2p)->QueuedCount() == 0; ++i)
      engine->p2p->send_to_peer(silent, "hold", 4);
    return _p2p::Of(engine->p2p)->QueuedCount();
  }
  void ReleaseTheNeighbour() {
    ASSERT_EQ(std::system("ip neigh replace 198.18.99.2 lladdr 02:00:00:00:00:02 dev zuvlab0 nud permanent"), 0);
  }
};

TEST_F(SendQueueTest, QueueKeepsOrderAndDropsTheNewestWhenFull) {
  BigReceiver receiver;
  const uint32_t held = BlockTheSocket();
  ASSERT_GT(held, 0u);
  EXPECT_TRUE(_p2p::Of(engine->p2p)->sending);

  // A datagram that cannot be sent at all (no route in this namespace) does
  // not stop the ones behind it.
  engine->p2p->send_to_peer(udp::endpoint(boost::asio::ip::make_address("192.0.2.1"), 9), "lost", 4);
  const uint32_t room = _p2p::kSendQueueLimit - held - 1;
  const uint32_t extra = 50;
  for (uint32_t i = 0; i < room + extra; ++i) {
    std::string d = "n:" + std::to_string(i);
    engine->p2p->send_to_peer(receiver.endpoint, d.data(), uint32_t(d.size()));
  }
  EXPECT_EQ(_p2p::Of(engine->p2p)->QueuedCount(), _p2p::kSendQueueLimit);
  EXPECT_EQ(_p2p::Of(engine->p2p)->droppedDatagrams, extra);

  ReleaseTheNeighbour();
  ASSERT_TRUE(RunUntil([&] { return _p2p::Of(engine->p2p)->QueuedCount() == 0; }, 20000));
  EXPECT_FALSE(_p2p::Of(engine->p2p)->sending);

  uint32_t next = 0;
  std::string d;
  while (receiver.Receive(d, next < room ? 5000 : 200)) {
    ASSERT_EQ(d, "n:" + std::to_string(next));
    ++next;
  }
  EXPECT_EQ(next, room);

  // With the queue empty a datagram goes straight out again.
  engine->p2p->send_to_peer(receiver.endpoint, "after", 5);
  EXPECT_EQ(_p2p::Of(engine->p2p)->QueuedCount(), 0u);
  ASSERT_TRUE(receiver.Receive(d, 5000));
  EXPECT_EQ(d, "after");
}

// A batch while the socket has no room: its datagrams wait behind the
// queued ones; one without a route is dropped and the rest still go, in
// order.
TEST_F(SendQueueTest, BatchesWaitForRoomInOrderPastAFailedDatagram) {
  BigReceiver receiver;
  const uint32_t held = BlockTheSocket();
  ASSERT_GT(held, 0u);
  _p2p& p2p = *_p2p::Of(engine->p2p);
  p2p.BeginSendBatch();
  for (int i = 0; i < 100; ++i) {
    std::string d = "n:" + std::to_string(i);
    p2p.send_to_peer(receiver.endpoint, d.data(), uint32_t(d.size()));
    if (i == 50) p2p.send_to_peer(udp::endpoint(boost::asio::ip::make_address("192.0.2.1"), 9), "lost", 4);
  }
  p2p.EndSendBatch();
  EXPECT_EQ(p2p.QueuedCount(), held + 101);
  EXPECT_TRUE(p2p.sending);
  ReleaseTheNeighbour();
  ASSERT_TRUE(RunUntil([&] { return p2p.QueuedCount() == 0; }, 20000));
  EXPECT_FALSE(p2p.sending);
  std::string d;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(receiver.Receive(d, 5000)) << i;
    ASSERT_EQ(d, "n:" + std::to_string(i));
  }

  // Once the queue is empty, a batch in which the first datagram has no
  // route sends the others.
  p2p.BeginSendBatch();
  p2p.send_to_peer(udp::endpoint(boost::asio::ip::make_address("192.0.2.1"), 9), "lost", 4);
  p2p.send_to_peer(receiver.endpoint, "a", 1);
  p2p.send_to_peer(receiver.endpoint, "b", 1);
  p2p.EndSendBatch();
  EXPECT_EQ(p2p.QueuedCount(), 0u);
  ASSERT_TRUE(receiver.Receive(d, 5000));
  EXPECT_EQ(d, "a");
  ASSERT_TRUE(receiver.Receive(d, 5000));
  EXPECT_EQ(d, "b");
}

// The caller's bytes may change as soon as send_to_peer returns.
TEST_F(SendQueueTest, QueuedDatagramsAreCopies) {
  BigReceiver receiver;
  ASSERT_GT(BlockTheSocket(), 0u);
  char buffer[1602];
  for (int i = 0; i < 3; ++i) {
    std::memset(buffer, 'a' + i, sizeof buffer);
    engine->p2p->send_to_peer(receiver.endpoint, buffer, i == 1 ? 1602 : 10);
  }
  std::memset(buffer, 'z', sizeof buffer);
  ReleaseTheNeighbour();
  ASSERT_TRUE(RunUntil([&] { return _p2p::Of(engine->p2p)->QueuedCount() == 0; }, 20000));
  std::string d;
  ASSERT_TRUE(receiver.Receive(d, 5000));
  EXPECT_EQ(d, std::string(10, 'a'));
  ASSERT_TRUE(receiver.Receive(d, 5000));
  EXPECT_EQ(d, std::string(1602, 'b'));
  ASSERT_TRUE(receiver.Receive(d, 5000));
  EXPECT_EQ(d, std::string(10, 'c'));
}

}  // namespace
