/*
 * Keeps a bounded map from console MAC to the time it was last seen. Admit refreshes a known
 * console or adds a new one while there is room. In a full table it replaces the longest-silent
 * entry, once that entry has been silent for kDisplaceAfter, or else refuses. refuseUntil
 * remembers the first time a replacement could succeed.
 */
#include "engine/ConsoleTable.h"

ConsoleTable::ConsoleTable(std::size_t capacity) : capacity(capacity), refuseUntil(SteadyTime::min()) {}

ConsoleTable::Admission ConsoleTable::Admit(uint64_t mac, SteadyTime now, std::optional<uint64_t>& displaced) {
  displaced.reset();
  auto it = lastSeen.find(mac);
  if (it != lastSeen.end()) {
    it->second = now;
    return Admission::kKnown;
  }
  if (lastSeen.size() >= capacity) {
    // A zero capacity refuses every newcomer. Before refuseUntil no entry can be old enough yet,
    // so the scan is skipped.
    if (capacity == 0 || now < refuseUntil) return Admission::kRefused;
    auto oldest = lastSeen.begin();
    for (auto e = lastSeen.begin(); e != lastSeen.end(); ++e) {
      if (e->second < oldest->second) oldest = e;
    }
    if (now - oldest->second < kDisplaceAfter) {
      // For example, if the oldest entry was seen at 100 s and now is 130 s, newcomers are refused
      // until 160 s.
      refuseUntil = oldest->second + kDisplaceAfter;
      return Admission::kRefused;
    }
    displaced = oldest->first;
    lastSeen.erase(oldest);
  }
  lastSeen.emplace(mac, now);
  return Admission::kAdded;
}

ConsoleTable::Admission ConsoleTable::Admit(uint64_t mac, SteadyTime now) {
  std::optional<uint64_t> displaced;
  return Admit(mac, now, displaced);
}

bool ConsoleTable::Seen(uint64_t mac, SteadyTime now) {
  auto it = lastSeen.find(mac);
  if (it == lastSeen.end()) return false;
  it->second = now;
  return true;
}

void ConsoleTable::Erase(uint64_t mac) { lastSeen.erase(mac); }

void ConsoleTable::Clear() {
  lastSeen.clear();
  refuseUntil = SteadyTime::min();
}

SteadyStamp ConsoleTable::LastSeen(uint64_t mac) const {
  auto it = lastSeen.find(mac);
  if (it == lastSeen.end()) return std::nullopt;
  return it->second;
}

std::set<uint64_t> ConsoleTable::Keys() const {
  std::set<uint64_t> keys;
  for (const auto& entry : lastSeen) keys.insert(keys.end(), entry.first);
  return keys;
}
