// What the engine's two peer tables share. Contacts (CZuvEngine::contacts,
// CZuvMessengerItem) and vector peers (CZuvEngine::arenaPeers,
// CZuvArenaItem) are both ordered maps from user name to a shared record
// that has a `name`, an `endpoint`, the MAC keys of its `devices` and the
// times of its outstanding ping. The engine's table operations and the peer
// message handlers are written once here for both kinds. Everything runs on
// the I/O thread.
#pragma once

#include "engine/EngineClock.h"

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

template <typename Record>
using PeerTable = std::map<std::wstring, std::shared_ptr<Record>>;

// The first record in name order for which `matches` (taking the record) is
// true; null when none.
template <typename Record, typename Predicate>
std::shared_ptr<Record> FirstPeerWhere(const PeerTable<Record>& table, Predicate matches) {
  for (const auto& entry : table) {
    if (matches(*entry.second)) return entry.second;
  }
  return nullptr;
}

template <typename Record>
std::shared_ptr<Record> PeerNamed(const PeerTable<Record>& table, const std::wstring& name) {
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

template <typename Record>
std::shared_ptr<Record> PeerAtEndpoint(const PeerTable<Record>& table, const boost::asio::ip::udp::endpoint& endpoint) {
  return FirstPeerWhere(table, [&endpoint](const Record& record) { return record.endpoint == endpoint; });
}

template <typename Record>
std::shared_ptr<Record> PeerWithDevice(const PeerTable<Record>& table, uint64_t mac) {
  return FirstPeerWhere(table, [mac](const Record& record) {
    return !record.devices.empty() && record.devices.count(mac) != 0;
  });
}

// A new record named `name`, entered into the table unless the name is there
// already: then the table keeps its record and the new one stays outside it.
// Either way the new record is returned.
template <typename Record>
std::shared_ptr<Record> InsertPeer(PeerTable<Record>& table, const std::wstring& name) {
  auto record = std::make_shared<Record>();
  record->name = name;
  table.emplace(name, record);
  return record;
}

// The entry after the one named `cursor` (wrapping), or the first entry when
// the cursor is empty or names no entry any more. The table is not empty.
template <typename Record>
typename PeerTable<Record>::const_iterator PeerAfterCursor(const PeerTable<Record>& table,
                                                           const std::wstring& cursor) {
  if (cursor.empty()) return table.begin();
  auto it = table.find(cursor);
  if (it == table.end()) return table.begin();
  ++it;
  return it == table.end() ? table.begin() : it;
}

// Pings the record: it becomes the cursor of its ping pass, its ping is
// outstanding from `now`, and `datagram` goes to it.
template <typename Record>
void SendPeerPing(Record& record, std::wstring& cursor, SteadyTime now, const std::string& datagram) {
  cursor = record.name;
  record.pingSentAt = now;
  record.pingReplyAt.reset();
  record.SendString(datagram);
}

// Adds a console's MAC key to the record's devices; false, and nothing
// added, when it is new and the record lists `limit` devices already.
template <typename Record>
bool AddPeerDevice(Record& record, uint64_t mac, std::size_t limit) {
  if (record.devices.count(mac) != 0) return true;
  if (record.devices.size() >= limit) return false;
  record.devices.insert(mac);
  return true;
}

// One datagram to a peer's engine through the engine's peer socket (nothing
// without an engine or a socket).
void SendPeerDatagram(const boost::asio::ip::udp::endpoint& endpoint, const char* data, uint32_t length);
inline void SendPeerDatagram(const boost::asio::ip::udp::endpoint& endpoint, const std::string& bytes) {
  SendPeerDatagram(endpoint, bytes.data(), uint32_t(bytes.size()));
}
