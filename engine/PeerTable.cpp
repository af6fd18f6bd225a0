/*
 * Routes one datagram to a peer through the engine's transport, dropping it without engine or
 * socket.
 */
#include "engine/PeerTable.h"

#include "engine/CZuvEngine.h"
#include "engine/PeerTransport.h"

void SendPeerDatagram(const boost::asio::ip::udp::endpoint& endpoint, const char* data, uint32_t length) {
  if (g_engine && g_engine->p2p) g_engine->p2p->send_to_peer(endpoint, data, length);
}
