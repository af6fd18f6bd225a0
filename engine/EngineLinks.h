// What the engine opens in the links layer above it: the socket towards
// peers and the sessions with the Sylvane servers. The process hands the
// engine an implementation (links/NetworkLinks) when it makes it; the engine
// owns what it opens, so that it depends on nothing above it.
//
// An engine made without links (a test of the engine alone) has no peer
// socket and no session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class PeerTransport;
class SylvaneSession;

class EngineLinks {
 public:
  virtual ~EngineLinks();

  // Opens the peer socket on (address, port), port 0 taking any free one.
  // Throws boost::system::system_error when it cannot be opened or bound.
  virtual std::unique_ptr<PeerTransport> OpenPeerTransport(const std::string& address, uint16_t port) = 0;
  // A new, unconnected Sylvane session.
  virtual std::unique_ptr<SylvaneSession> NewSylvaneSession() = 0;
};
