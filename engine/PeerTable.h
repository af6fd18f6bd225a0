// What the engine's two peer tables share. Contacts (CZuvEngine::contacts,
// CZuvMessengerItem) and vector peers (CZuvEngine::arenaPeers,
// CZuvArenaItem) are both ordered maps from user name to a shared record
// that has a `name`, an `endpoint`, the MAC keys of its `devices` and the
// times of its outstanding ping, so the engine's table operations
// (engine/CZuvEngine.cpp) and the peer message handlers
// (links/peer/PeerMessages.cpp) are templates over PeerTable, written once
// for both kinds. Everything runs on the I/O thread, as the engine's entry
// points check (base/ThreadCheck.h).
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

template <typename Record>
using PeerTable = std::map<std::wstring, std::shared_ptr<Record>>;

// Consoles one contact or vector peer may stand for (its devices).
inline constexpr std::size_t kMaxPeerDevices = 64;

// One datagram to a peer's engine through the engine's peer socket (nothing
// without an engine or a socket).
void SendPeerDatagram(const boost::asio::ip::udp::endpoint& endpoint, const char* data, uint32_t length);
inline void SendPeerDatagram(const boost::asio::ip::udp::endpoint& endpoint, const std::string& bytes) {
  SendPeerDatagram(endpoint, bytes.data(), uint32_t(bytes.size()));
}
