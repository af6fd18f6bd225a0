/*
 * Creates the engine's real links: each peer transport is a _p2p, and each Sylvane session a
 * SylvaneConnection.
 */
#include "links/NetworkLinks.h"

#include "links/SylvaneConnection.h"
#include "links/_p2p.h"

std::unique_ptr<PeerTransport> NetworkLinks::OpenPeerTransport(const std::string& address, uint16_t port) {
  return std::make_unique<_p2p>(address, port);
}

std::unique_ptr<SylvaneSession> NetworkLinks::NewSylvaneSession() {
  auto session = std::make_unique<SylvaneConnection>();
  // The caller owns the session; g_sylvane only points at it, and the destructor of
  // SylvaneConnection clears it if it still does.
  g_sylvane = session.get();
  return session;
}
