// The engine's links on real sockets: the peer socket is a _p2p, a Sylvane
// session a SylvaneConnection. The process makes one and hands it to the
// engine; tests that run an engine on loopback do the same.
#pragma once

#include "engine/EngineLinks.h"

class NetworkLinks : public EngineLinks {
 public:
  std::unique_ptr<PeerTransport> OpenPeerTransport(const std::string& address, uint16_t port) override;
  // The new session is also g_sylvane from now on.
  std::unique_ptr<SylvaneSession> NewSylvaneSession() override;
};
