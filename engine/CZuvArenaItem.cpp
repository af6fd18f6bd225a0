/*
 * Starts a vector peer with zeroed status numbers and sends its datagrams, raw or string, to its
 * stored endpoint.
 */
#include "engine/CZuvArenaItem.h"

#include "engine/PeerTable.h"

CZuvArenaItem::CZuvArenaItem() : peerStatus2(0), peerStatus(0), pingMs(0), gcnCast(0) {}

CZuvArenaItem::~CZuvArenaItem() = default;

void CZuvArenaItem::Send(const char* data, uint32_t length) { SendPeerDatagram(endpoint, data, length); }

void CZuvArenaItem::SendString(const std::string& bytes) { SendPeerDatagram(endpoint, bytes); }
