/*
 * Builds an offline contact record with an unknown vector and an any-address endpoint, and sends
 * datagrams to whatever endpoint the record holds.
 */
#include "engine/CZuvMessengerItem.h"

#include "engine/PeerTable.h"

CZuvMessengerItem::CZuvMessengerItem()
    : distance(0), state(kOffline), vector(L"_unknown_"), endpoint(boost::asio::ip::address_v4::any(), 0) {}

CZuvMessengerItem::~CZuvMessengerItem() = default;

void CZuvMessengerItem::Send(const char* data, uint32_t length) { SendPeerDatagram(endpoint, data, length); }

void CZuvMessengerItem::SendString(const std::string& bytes) { SendPeerDatagram(endpoint, bytes); }
