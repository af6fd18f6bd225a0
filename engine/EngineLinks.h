// What the engine drives in the links layer above it: the socket towards
// peers and the session with the Sylvane servers (g_sylvane). The engine sees
// the socket as a PeerTransport and the session through the functions of
// g_engineLinks; the links layer fills them in (InstallLinks) before an
// engine is made, so that the engine depends on nothing above it.
//
// An entry left empty does nothing: an engine made without the links (a test
// of the engine alone) has no peer socket and no session.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string>

class SylvaneServer;

// The peer socket as the engine uses it (implemented by _p2p). I/O thread.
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

struct EngineLinks {
  // Opens the peer socket on (address, port), port 0 taking any free one.
  // Throws boost::system::system_error when it cannot be opened or bound.
  PeerTransport* (*openPeerTransport)(const std::string& address, uint16_t port) = nullptr;

  // g_sylvane's lifecycle: a new, unconnected session in g_sylvane (at
  // engine start); the session there, if any, ended and replaced by a new,
  // unconnected one (a reset; the old object is deleted once the handler
  // that runs has returned, since the reset may come from inside its own);
  // g_sylvane emptied without deleting what it held (a new engine starts
  // from nothing).
  void (*startSylvane)() = nullptr;
  void (*renewSylvane)() = nullptr;
  void (*forgetSylvane)() = nullptr;
  // A line to the server over g_sylvane, when there is a session; and
  // g_sylvane's connect to `server`.
  void (*sendToSylvane)(const std::wstring& line) = nullptr;
  void (*connectSylvane)(SylvaneServer* server) = nullptr;
};

// Plain function pointers, set before any engine exists and read on the I/O
// thread afterwards.
extern EngineLinks g_engineLinks;
