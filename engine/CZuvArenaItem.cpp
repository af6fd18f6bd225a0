#include "engine/CZuvArenaItem.h"

#include "engine/CZuvEngine.h"
#include "links/_p2p.h"

CZuvArenaItem::CZuvArenaItem() : peerStatus2(0), peerStatus(0), pingMs(0), gcnCast(0) {}

CZuvArenaItem::~CZuvArenaItem() = default;

void CZuvArenaItem::Send(const char* data, uint32_t length) {
  if (g_engine && g_engine->p2p) g_engine->p2p->send_to_peer(endpoint, data, length);
}

void CZuvArenaItem::SendString(const std::string& bytes) { Send(bytes.data(), uint32_t(bytes.size())); }
