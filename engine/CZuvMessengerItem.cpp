#include "engine/CZuvMessengerItem.h"

#include "engine/CZuvEngine.h"
#include "links/_p2p.h"

CZuvMessengerItem::CZuvMessengerItem()
    : distance(0), state(0), vector(L"_unknown_"), endpoint(boost::asio::ip::address_v4::any(), 0) {}

CZuvMessengerItem::~CZuvMessengerItem() = default;

void CZuvMessengerItem::Send(const char* data, uint32_t length) {
  if (g_engine && g_engine->p2p) g_engine->p2p->send_to_peer(endpoint, data, length);
}

void CZuvMessengerItem::SendString(const std::string& bytes) { Send(bytes.data(), uint32_t(bytes.size())); }
