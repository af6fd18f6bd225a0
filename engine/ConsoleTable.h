// A bounded table of consoles, each with the time it was last seen: the
// places behind the engine's local consoles and its DHCP failure list, and
// the consoles a contact or vector peer stands for (its devices). A full
// table takes a new console only in place of the one seen longest ago, and
// only once that one has been silent for kDisplaceAfter. A flood of ever-new
// MACs therefore gets at most `capacity` consoles into the table a minute
// (each of which the engine announces), a console that is playing never
// loses its place to it, and consoles that went silent do not keep their
// places for ever.
//
// A table may keep a note with each place (BasicConsoleTable<Note>): it is
// made with the place and goes with it, so whatever is noted of a console
// is bounded as the table is. ConsoleTable keeps none.
#pragma once

#include "base/EngineClock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

// What every console table shares, whatever it notes.
class ConsoleTableBase {
 public:
  static constexpr std::chrono::seconds kDisplaceAfter{60};

  enum class Admission {
    kKnown,    // in the table already: its time is now `now`
    kAdded,    // taken in (in place of `displaced` when that is set)
    kRefused,  // the table is full of consoles seen recently; unchanged
  };
};

// The note of a table that keeps none.
struct NoConsoleNote {};

template <typename Note>
class BasicConsoleTable : public ConsoleTableBase {
 public:
  explicit BasicConsoleTable(std::size_t capacity) : capacity(capacity), refuseUntil(SteadyTime::min()) {}

  // The console `mac` is seen at `now`. `now` never goes back between calls.
  // A console taken in starts with a new note.
  Admission Admit(uint64_t mac, SteadyTime now, std::optional<uint64_t>& displaced);
  // The same, for a table that is all there is of its consoles: the one
  // displaced is simply gone.
  Admission Admit(uint64_t mac, SteadyTime now) {
    std::optional<uint64_t> displaced;
    return Admit(mac, now, displaced);
  }
  // A console of the table seen again: its time is now `now`. False, and
  // nothing added, for one not in the table.
  bool Seen(uint64_t mac, SteadyTime now) {
    auto it = entries.find(mac);
    if (it == entries.end()) return false;
    it->second.lastSeen = now;
    return true;
  }
  void Erase(uint64_t mac) { entries.erase(mac); }
  void Clear() {
    entries.clear();
    refuseUntil = SteadyTime::min();
  }

  bool Contains(uint64_t mac) const { return entries.count(mac) != 0; }
  std::size_t Size() const { return entries.size(); }
  // The time `mac` was last seen; unset for one not in the table.
  SteadyStamp LastSeen(uint64_t mac) const {
    auto it = entries.find(mac);
    if (it == entries.end()) return std::nullopt;
    return it->second.lastSeen;
  }
  // The consoles of the table, in MAC order.
  std::set<uint64_t> Keys() const {
    std::set<uint64_t> keys;
    for (const auto& entry : entries) keys.insert(keys.end(), entry.first);
    return keys;
  }
  // The note of `mac`'s place; null for one not in the table.
  Note* NoteOf(uint64_t mac) {
    auto it = entries.find(mac);
    return it == entries.end() ? nullptr : &it->second;
  }
  // Calls visit(mac, note) for each console, in MAC order. `visit` leaves
  // the table as it is.
  template <typename Visit>
  void ForEachNote(Visit visit) {
    for (auto& entry : entries) visit(entry.first, static_cast<Note&>(entry.second));
  }

 private:
  // The note as a base: one that holds nothing takes no room.
  struct Entry : Note {
    explicit Entry(SteadyTime seen) : lastSeen(seen) {}
    SteadyTime lastSeen;
  };

  // Not const: a table is replaced by a new one when the session is reset.
  std::size_t capacity;
  std::map<uint64_t, Entry> entries;
  // While the table is full, a newcomer before this time is refused without
  // a look at the entries. The oldest time of a table only moves forward
  // (times are refreshed, newcomers come with the present time, leaving
  // consoles take theirs with them), so once the oldest was found seen at T,
  // no entry can have been silent for kDisplaceAfter before T +
  // kDisplaceAfter: a flood of new MACs costs one look-up a frame.
  SteadyTime refuseUntil;
};

using ConsoleTable = BasicConsoleTable<NoConsoleNote>;

template <typename Note>
ConsoleTableBase::Admission BasicConsoleTable<Note>::Admit(uint64_t mac, SteadyTime now,
                                                           std::optional<uint64_t>& displaced) {
  displaced.reset();
  auto it = entries.find(mac);
  if (it != entries.end()) {
    it->second.lastSeen = now;
    return Admission::kKnown;
  }
  if (entries.size() >= capacity) {
    if (capacity == 0 || now < refuseUntil) return Admission::kRefused;
    auto oldest = entries.begin();
    for (auto e = entries.begin(); e != entries.end(); ++e) {
      if (e->second.lastSeen < oldest->second.lastSeen) oldest = e;
    }
    if (now - oldest->second.lastSeen < kDisplaceAfter) {
      refuseUntil = oldest->second.lastSeen + kDisplaceAfter;
      return Admission::kRefused;
    }
    displaced = oldest->first;
    entries.erase(oldest);
  }
  entries.emplace(mac, Entry(now));
  return Admission::kAdded;
}
