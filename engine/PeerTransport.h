// The socket towards peers as the engine uses it (implemented by
// links/_p2p). The engine owns it; every call comes on the I/O thread, and
// its receive handler checks that it runs there (base/ThreadCheck.h).
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstdint>

class PeerTransport {
 public:
  virtual ~PeerTransport();

  // One datagram of `length` bytes to `endpoint`. The caller's bytes may be
  // reused as soon as this returns; a failed send is dropped like a lost
  // datagram.
  virtual void send_to_peer(const boost::asio::ip::udp::endpoint& endpoint, const char* data, uint32_t length) = 0;
  // Between the two, datagrams are queued and leave together, in the order
  // of the calls; batches nest, the outermost end sends.
  virtual void BeginSendBatch() = 0;
  virtual void EndSendBatch() = 0;
  // The UPnP search for a gateway that forwards the peer port (once, at
  // engine start).
  virtual void discover_gateways() = 0;
};
