// The engine's one UDP socket towards other engines (peers), the Sylvane
// servers' UDP side and the UPnP search. Received datagrams are dispatched on
// their first byte (the peer datagram code) through g_peerHandlers; sent
// datagrams keep the order in which they were handed over.
//
// Receiving: one wait for the socket to become readable, then every datagram
// that is ready is read (several per system call) and handled in place, in
// the receive slots, before the next wait. Handlers therefore see the bytes
// only while they run.
//
// Sending: while nothing waits in the queue a datagram is sent at once; when
// the socket has no room (or datagrams already wait) it is copied into the
// send queue, whose slots keep their storage for reuse, and the queue drains
// in order as soon as the socket can take more. The queue holds at most
// kSendQueueLimit datagrams; when it is full the newest is dropped and
// counted, as a network would drop it.
//
// Send batches: between BeginSendBatch and EndSendBatch datagrams are queued
// and leave together, up to kSendBatch per system call (sendmmsg), as soon as
// kSendBatch of them wait or the batch ends. The I/O thread opens a batch
// around the captured frames it processes in one go and around a broadcast
// to every peer; the order of the datagrams stays the order of the calls.
//
// The socket's buffers are larger than the system's defaults (see
// kReceiveBufferBytes), so that tunnel frames arriving while the I/O thread
// is held up for a few milliseconds wait in the kernel instead of being
// dropped there.
#pragma once

#include "base/AliveGuard.h"
#include "engine/PeerMessage.h"
#include "engine/PeerTransport.h"

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

class XmlNode;
class _p2p;
class httpclient;
using PeerHandler = void (_p2p::*)(PeerMessage* message);

// Peer datagram code -> handler. Filled by the first _p2p; a code that is
// present already keeps its first handler.
extern std::map<uint8_t, PeerHandler> g_peerHandlers;

// One datagram waiting in the send queue. `data` keeps its capacity when the
// slot is used again.
struct QueuedDatagram {
  std::vector<char> data;
  uint32_t length = 0;
  boost::asio::ip::udp::endpoint endpoint;
};

class _p2p : public PeerTransport {
 public:
  static constexpr uint32_t kSendQueueLimit = 4096;
  // One receive slot: the largest tunnel frame (1602 bytes) and more fit,
  // with room for the terminating 0 after the bytes.
  static constexpr uint32_t kReceiveBufferSize = 2048;
  // Datagrams read per system call, and at most per readiness before the
  // transport lets other handlers of the I/O thread run.
  static constexpr unsigned kReceiveBatch = 32;
  static constexpr unsigned kReceivesPerWake = 256;
  // Datagrams sent per system call from the queue.
  static constexpr unsigned kSendBatch = 64;
  // Socket buffers asked for. The kernel counts each datagram with its
  // buffer overhead: 4 MB hold about 10,000 tunnel frames of small console
  // frames or 3,600 of full-size ones on loopback (the default holds 512 and
  // 184), tens of milliseconds of traffic at 150,000 frames/s instead of a
  // few. Beyond the system's default limit where the process has the right
  // to (it runs as root).
  static constexpr int kReceiveBufferBytes = 4 << 20;
  static constexpr int kSendBufferBytes = 1 << 20;

  // Opens the socket on (address, port); port 0 takes any free port. The
  // bound port goes to UserConfig::boundP2pPort. Fills g_peerHandlers and
  // starts receiving. Throws boost::system::system_error when the socket
  // cannot be opened or bound.
  _p2p(const std::string& address, uint16_t port);
  // Discards the queued datagrams and closes the socket; no handler of this
  // transport runs afterwards.
  ~_p2p() override;
  _p2p(const _p2p&) = delete;
  _p2p& operator=(const _p2p&) = delete;

  // One datagram of `length` bytes to `endpoint`. The caller's bytes may be
  // reused as soon as this returns; a failed send is dropped like a lost
  // datagram.
  void send_to_peer(const boost::asio::ip::udp::endpoint& endpoint, const char* data, uint32_t length) override;
  // The same to a dotted IPv4 address text; a text that is no address sends
  // nothing.
  void send_to_host(const std::string& address, uint16_t port, const char* data, uint32_t length);
  // A send batch (see above); batches nest, the outermost end sends.
  void BeginSendBatch() override { ++batchDepth; }
  void EndSendBatch() override;

  // UPnP port mapping (links/Upnp.cpp). The search: four SSDP M-SEARCH
  // datagrams to 239.255.255.250:1900 from this socket, sent once at engine
  // start. The answers begin with 'H' and so reach on_arena_frame like
  // tunnel frames; what follows is what the mapping does with an answer
  // handed to on_ssdp_response: the fetch of the device description its
  // "Location:" names (each URL once, numeric IPv4 hosts only), and for each
  // WANIPConnection:1 service there an AddPortMapping request that forwards
  // the bound peer port (UDP) to this host for good.
  void discover_gateways() override;
  void on_device_description(std::shared_ptr<httpclient> client);
  // Walks `element` and its descendants in document order.
  void find_wan_ip_service(const XmlNode& element, const std::wstring& localAddress, const std::wstring& host,
                           uint16_t port);
  // Appends the SOAP envelope of the request to `top` (add: AddPortMapping,
  // else DeletePortMapping of the bound peer port).
  void build_port_mapping(XmlNode& top, bool add, const std::wstring& localAddress);
  void on_port_mapping_reply(std::shared_ptr<httpclient> client);
  // Locations taken at most (UserConfig::upnpLocationsSeen), and mapping
  // requests at most per description: answers and descriptions come from
  // the network.
  static constexpr std::size_t kMaxUpnpLocations = 64;
  static constexpr int kMaxMappingRequests = 8;

  uint16_t LocalPort() const;
  // The engine's peer socket, which the engine holds as a PeerTransport, as
  // the _p2p it is (null for null).
  static _p2p* Of(PeerTransport* transport) { return static_cast<_p2p*>(transport); }
  static _p2p* Of(const std::unique_ptr<PeerTransport>& transport) { return Of(transport.get()); }
  // Datagrams waiting in the send queue.
  uint32_t QueuedCount() const { return queueCount; }

  // Tunnel frames: to CZuvEngine::OnPeerFrame only in their own mode
  // (messenger letters with no current vector, vector letters in a vector).
  void on_contact_frame(PeerMessage* message);
  void on_arena_frame(PeerMessage* message);
  // Replies of the Sylvane servers to the UDP registration.
  void on_server_available(PeerMessage* message);
  void on_server_unavailable(PeerMessage* message);
  // Peer messages (links/peer/PeerMessages.cpp): pings and their replies,
  // private messages, invitations and the vector keepalive. Messages that
  // speak for a user are taken only from the endpoint of the contact or
  // vector peer of that name; a ping reply only while a ping is outstanding.
  void on_contact_ping(PeerMessage* message);
  void on_arena_ping(PeerMessage* message);
  void on_contact_pong(PeerMessage* message);
  void on_arena_pong(PeerMessage* message);
  void on_private_message(PeerMessage* message);
  void on_arena_private_message(PeerMessage* message);
  void on_invite(PeerMessage* message);
  void on_arena_keepalive(PeerMessage* message);
  // SSDP answers begin with 'H' and so go to on_arena_frame; this is the
  // handler the UPnP search offers for them.
  void on_ssdp_response(PeerMessage* message);

  // Handles one received datagram of `length` bytes lying in `bytes` (with
  // room for one more byte). The receive path calls it; public so that
  // datagrams can be handed in without a socket (the fuzz targets).
  void dispatch(char* bytes, uint32_t length, const boost::asio::ip::udp::endpoint& from);

  boost::asio::ip::udp::socket socket;
  // True while a wait for room in the socket is outstanding; datagrams wait
  // in the queue then (and, without this, only inside a send batch).
  bool sending;
  // Datagrams dropped because the send queue was full.
  uint64_t droppedDatagrams;

 private:
  void start_receive();
  void handle_receive(const boost::system::error_code& error);
  void start_send_wait();
  void handle_send(const boost::system::error_code& error);
  // Copies the datagram to the end of the queue; false (dropped and
  // counted) when the queue is full.
  bool enqueue(const boost::asio::ip::udp::endpoint& endpoint, const char* data, uint32_t length);
  // Sends the queued datagrams in order, kSendBatch per system call, until
  // the queue is empty or the socket has no room (then waits for room).
  void flush();
  void set_buffer_size(int option, int forceOption, int bytes);

  // g_peerHandlers copied into a table indexed by the code.
  std::array<PeerHandler, 256> handlers;

  // Receive slots for one batched read.
  struct ReceiveSlot {
    char bytes[kReceiveBufferSize];
    boost::asio::ip::udp::endpoint from;
  };
  std::vector<ReceiveSlot> receiveSlots;
  std::vector<mmsghdr> receiveHeaders;
  std::vector<iovec> receiveVectors;

  // Ring of kSendQueueLimit slots; queueHead is the oldest.
  std::vector<QueuedDatagram> sendQueue;
  uint32_t queueHead;
  uint32_t queueCount;
  // Open send batches.
  unsigned batchDepth;
  // Headers of one sendmmsg call.
  std::vector<mmsghdr> sendHeaders;
  std::vector<iovec> sendVectors;

  // Completions reach this only while it lives.
  AliveGuard<_p2p> alive;
};
