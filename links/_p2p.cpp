#include "links/_p2p.h"

#include "app/CZuvApp.h"
#include "app/UserConfig.h"
#include "base/ScopeExit.h"
#include "base/ThreadCheck.h"
#include "engine/AdapterSet.h"
#include "engine/CZuvEngine.h"
#include "engine/ConsoleFamily.h"
#include "engine/TunnelFrame.h"

#include <boost/asio/buffer.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

std::map<uint8_t, PeerHandler> g_peerHandlers;

namespace {

// The first byte of UPnP search answers, which reach the peer socket too.
constexpr uint8_t kUpnpAnswerCode = 'H';

// The peer messages other than tunnel frames, by their first byte.
constexpr std::pair<uint8_t, PeerHandler> kMessageCodes[] = {
    {'0', &_p2p::on_server_available},
    {'f', &_p2p::on_server_unavailable},
    {'1', &_p2p::on_contact_ping},
    {'3', &_p2p::on_arena_ping},
    {'P', &_p2p::on_private_message},
    {'$', &_p2p::on_arena_private_message},
    {'}', &_p2p::on_invite},
    {'2', &_p2p::on_contact_pong},
    {'4', &_p2p::on_arena_pong},
    {'^', &_p2p::on_arena_keepalive},
    {kUpnpAnswerCode, &_p2p::on_ssdp_response},
};

// Tunnel frames: every family's messenger-mode letter goes to the contact
// frame handler, its vector-mode letter to the vector one
// (engine/ConsoleFamily.h); rows that share their letters enter them twice.
constexpr std::size_t kLetterCodeCount = 2 * kConsoleFamilyCount;

constexpr std::pair<uint8_t, PeerHandler> PeerCode(std::size_t i) {
  if (i >= kLetterCodeCount) return kMessageCodes[i - kLetterCodeCount];
  const bool vectorMode = i % 2 == 1;
  return {kConsoleFamilies[i / 2].Letter(vectorMode), vectorMode ? &_p2p::on_arena_frame : &_p2p::on_contact_frame};
}

template <std::size_t... I>
constexpr std::array<std::pair<uint8_t, PeerHandler>, sizeof...(I)> PeerCodes(std::index_sequence<I...>) {
  return {{PeerCode(I)...}};
}

// The code table in the order it is entered: the family letters, then the
// other messages. A code entered twice keeps its first handler: the UPnP
// search offers its handler for 'H' too, the first byte of its answers,
// which the Xbox vector-mode frames already hold.
constexpr auto kPeerCodes = PeerCodes(std::make_index_sequence<kLetterCodeCount + std::size(kMessageCodes)>{});

// A family letter that another message took would send its frames to that
// message's handler (or the other way round): no letter but the UPnP
// answers' 'H' is a message code.
constexpr bool LettersAreNoMessageCodes() {
  for (const auto& code : kMessageCodes) {
    if (code.first == kUpnpAnswerCode) continue;
    for (const ConsoleFamily& family : kConsoleFamilies) {
      if (code.first == family.Letter(false) || code.first == family.Letter(true)) return false;
    }
  }
  return true;
}
static_assert(LettersAreNoMessageCodes(), "a tunnel letter is taken by a peer message code");

bool SocketFull(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace

_p2p::_p2p(const std::string& address, uint16_t port)
    : socket(g_ioService),
      sending(false),
      droppedDatagrams(0),
      receiveSlots(kReceiveBatch),
      receiveHeaders(kReceiveBatch),
      receiveVectors(kReceiveBatch),
      sendQueue(kSendQueueLimit),
      queueHead(0),
      queueCount(0),
      batchDepth(0),
      sendHeaders(kSendBatch),
      sendVectors(kSendBatch),
      alive(this) {
  boost::system::error_code ec;
  boost::asio::ip::address ip = boost::asio::ip::make_address(address, ec);
  if (ec) throw boost::system::system_error(ec, "peer socket address");
  boost::asio::ip::udp::endpoint local(ip, port);
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  // Sends and receives never wait: the I/O thread runs everything else too.
  // A full socket queues the datagram (see send_to_peer).
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
    throw boost::system::system_error(ec, "peer socket");
  }
  set_buffer_size(SO_RCVBUF, SO_RCVBUFFORCE, kReceiveBufferBytes);
  set_buffer_size(SO_SNDBUF, SO_SNDBUFFORCE, kSendBufferBytes);

  for (const auto& code : kPeerCodes) g_peerHandlers.emplace(code.first, code.second);
  handlers.fill(nullptr);
  for (const auto& entry : g_peerHandlers) handlers[entry.first] = entry.second;

  if (g_config) g_config->boundP2pPort = LocalPort();

  std::memset(receiveHeaders.data(), 0, receiveHeaders.size() * sizeof(mmsghdr));
  for (unsigned i = 0; i < kReceiveBatch; ++i) {
    receiveVectors[i].iov_base = receiveSlots[i].bytes;
    // One byte stays free for the terminating 0.
    receiveVectors[i].iov_len = kReceiveBufferSize - 1;
    receiveHeaders[i].msg_hdr.msg_iov = &receiveVectors[i];
    receiveHeaders[i].msg_hdr.msg_iovlen = 1;
  }
  start_receive();
}

_p2p::~_p2p() {
  alive.Revoke();
  sendQueue.clear();
  queueCount = 0;
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Asks for `bytes` of socket buffer; above the system's limit only with the
// right to exceed it. Failing leaves the default, which works, only with
// less room for bursts.
void _p2p::set_buffer_size(int option, int forceOption, int bytes) {
  const int fd = socket.native_handle();
  int got = 0;
  socklen_t length = sizeof got;
  setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
  // The kernel reports twice the size asked for (its bookkeeping share).
  if (getsockopt(fd, SOL_SOCKET, option, &got, &length) == 0 && got / 2 < bytes) {
    setsockopt(fd, SOL_SOCKET, forceOption, &bytes, sizeof bytes);
  }
}

uint16_t _p2p::LocalPort() const {
  boost::system::error_code ec;
  boost::asio::ip::udp::endpoint local = socket.local_endpoint(ec);
  return ec ? 0 : local.port();
}

// ---------------------------------------------------------------------------
// Receiving

void _p2p::start_receive() {
  socket.async_wait(boost::asio::ip::udp::socket::wait_read, alive.Bind<&_p2p::handle_receive>());
}

void _p2p::handle_receive(const boost::system::error_code& error) {
  ZUV_CHECK_IO_THREAD();
  if (error == boost::asio::error::operation_aborted) return;  // the socket closed
  // The socket waits again however this ends, also when a handler throws:
  // otherwise it would never receive again.
  ScopeExit rearm([this] { start_receive(); });
  if (!error) {
    // The peers' frames this wake injects leave together at its end, however
    // it ends (a throwing handler too), or later frames would wait in the
    // adapters' queues.
    AdapterSet* injecting = g_adapters;
    if (injecting) injecting->BeginInjectBatch();
    ScopeExit endInjectBatch([injecting] {
      if (injecting && injecting == g_adapters) injecting->EndInjectBatch();
    });
    // Every datagram that is ready, a batch per system call, up to a limit so
    // captured frames waiting on the I/O thread get their turn too.
    unsigned handled = 0;
    while (handled < kReceivesPerWake) {
      for (unsigned i = 0; i < kReceiveBatch; ++i) {
        receiveHeaders[i].msg_hdr.msg_name = receiveSlots[i].from.data();
        receiveHeaders[i].msg_hdr.msg_namelen = socklen_t(receiveSlots[i].from.capacity());
        receiveHeaders[i].msg_hdr.msg_flags = 0;
        receiveHeaders[i].msg_len = 0;
      }
      int count = recvmmsg(socket.native_handle(), receiveHeaders.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
      if (count <= 0) break;  // nothing more (or a receive error: the datagram is lost)
      for (int i = 0; i < count; ++i) {
        ReceiveSlot& slot = receiveSlots[i];
        const socklen_t nameLength = receiveHeaders[i].msg_hdr.msg_namelen;
        if (nameLength > slot.from.capacity()) continue;
        // A datagram longer than the slot was cut by the kernel. No message
        // is that long, and a cut one must not be handled as if it were
        // whole (a tunnel frame cut short would be injected on the LAN).
        if (receiveHeaders[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        slot.from.resize(nameLength);
        dispatch(slot.bytes, receiveHeaders[i].msg_len, slot.from);
      }
      handled += unsigned(count);
      if (unsigned(count) < kReceiveBatch) break;
    }
  }
}

void _p2p::dispatch(char* bytes, uint32_t length, const boost::asio::ip::udp::endpoint& from) {
  // Text handlers read the datagram as a zero-terminated text; an empty
  // datagram reads as code 0, which has no handler.
  bytes[length] = 0;
  if (g_engine) g_engine->CountPeerBytesIn(length);
  PeerHandler handler = handlers[static_cast<uint8_t>(bytes[0])];
  if (handler == nullptr) return;
  PeerMessage message(bytes, length, from);
  (this->*handler)(&message);
}

// ---------------------------------------------------------------------------
// Sending

void _p2p::send_to_peer(const boost::asio::ip::udp::endpoint& endpoint, const char* data, uint32_t length) {
  if (queueCount == 0 && batchDepth == 0) {
    boost::system::error_code ec;
    socket.send_to(boost::asio::buffer(data, length), endpoint, 0, ec);
    // Sent, or failed for good (no route, ...): lost like any UDP datagram.
    if (!SocketFull(ec)) return;
    if (enqueue(endpoint, data, length)) {
      sending = true;
      start_send_wait();
    }
    return;
  }
  if (!enqueue(endpoint, data, length)) return;
  // While a wait for room is outstanding its completion sends the queue;
  // inside a batch the queue goes out once a system call's worth waits.
  if (!sending && (batchDepth == 0 || queueCount >= kSendBatch)) flush();
}

void _p2p::send_to_host(const std::string& address, uint16_t port, const char* data, uint32_t length) {
  boost::system::error_code ec;
  boost::asio::ip::address_v4 ip = boost::asio::ip::make_address_v4(address, ec);
  if (ec) return;
  send_to_peer(boost::asio::ip::udp::endpoint(ip, port), data, length);
}

void _p2p::EndSendBatch() {
  if (batchDepth == 0 || --batchDepth > 0) return;
  if (!sending && queueCount > 0) flush();
}

bool _p2p::enqueue(const boost::asio::ip::udp::endpoint& endpoint, const char* data, uint32_t length) {
  if (queueCount >= kSendQueueLimit) {
    ++droppedDatagrams;
    return false;
  }
  QueuedDatagram& slot = sendQueue[(queueHead + queueCount) % kSendQueueLimit];
  // A slot grows once to the largest tunnel frame and keeps that storage.
  if (slot.data.size() < length) slot.data.resize(std::max(length, kMaxTunnelFrame));
  if (length > 0) std::memcpy(slot.data.data(), data, length);
  slot.length = length;
  slot.endpoint = endpoint;
  ++queueCount;
  return true;
}

void _p2p::flush() {
  while (queueCount > 0) {
    const unsigned count = std::min<unsigned>(queueCount, kSendBatch);
    for (unsigned i = 0; i < count; ++i) {
      QueuedDatagram& d = sendQueue[(queueHead + i) % kSendQueueLimit];
      sendVectors[i].iov_base = d.data.data();
      sendVectors[i].iov_len = d.length;
      msghdr& h = sendHeaders[i].msg_hdr;
      h = msghdr();
      h.msg_name = d.endpoint.data();
      h.msg_namelen = socklen_t(d.endpoint.size());
      h.msg_iov = &sendVectors[i];
      h.msg_iovlen = 1;
    }
    int sent = sendmmsg(socket.native_handle(), sendHeaders.data(), count, MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // No room: the rest goes when the socket can take more.
        if (!sending) {
          sending = true;
          start_send_wait();
        }
        return;
      }
      // The first datagram failed for good (no route, ...): it is done with,
      // as a sent one is, and the queue goes on with the next.
      sent = 1;
    }
    queueHead = (queueHead + unsigned(sent)) % kSendQueueLimit;
    queueCount -= unsigned(sent);
  }
  // Empty: the next datagrams go to the first slots again, whose storage is
  // warm, instead of walking the whole ring (thousands of slots of a full
  // tunnel frame each, cold in the cache and resident once touched) while
  // the queue never holds more than a batch.
  queueHead = 0;
  sending = false;
}

void _p2p::start_send_wait() {
  socket.async_wait(boost::asio::ip::udp::socket::wait_write, alive.Bind<&_p2p::handle_send>());
}

void _p2p::handle_send(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  // The wait is over; flush waits again if the socket is still full.
  sending = false;
  flush();
}

// ---------------------------------------------------------------------------
// Handlers

void _p2p::on_contact_frame(PeerMessage* message) {
  if (g_engine && g_engine->currentVector.empty()) g_engine->OnPeerFrame(message);
}

void _p2p::on_arena_frame(PeerMessage* message) {
  if (g_engine && !g_engine->currentVector.empty()) g_engine->OnPeerFrame(message);
}

void _p2p::on_server_available(PeerMessage* message) {
  message->SplitFields();
  if (message->fields.size() >= 2 && g_engine) g_engine->OnServerReply(message->fields, message->from, false);
}

void _p2p::on_server_unavailable(PeerMessage* message) {
  message->SplitFields();
  if (message->fields.size() >= 2 && g_engine) g_engine->OnServerReply(message->fields, message->from, true);
}

// The peer messages (pings, private messages, invitations, the vector
// keepalive) are in links/peer/PeerMessages.cpp, the UPnP steps in
// links/Upnp.cpp.
