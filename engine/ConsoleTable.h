// A bounded table of consoles, each with the time it was last seen: the
// places behind the engine's local consoles and its DHCP failure list, and
// the consoles a contact or vector peer stands for (its devices). A full
// table takes a new console only in place of the one seen longest ago, and
// only once that one has been silent for kDisplaceAfter. A flood of ever-new
// MACs therefore gets at most `capacity` consoles into the table a minute
// (each of which the engine announces), a console that is playing never
// loses its place to it, and consoles that went silent do not keep their
// places for ever.
#pragma once

#include "base/EngineClock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

class ConsoleTable {
 public:
  static constexpr std::chrono::seconds kDisplaceAfter{60};

  explicit ConsoleTable(std::size_t capacity);

  enum class Admission {
    kKnown,    // in the table already: its time is now `now`
    kAdded,    // taken in (in place of `displaced` when that is set)
    kRefused,  // the table is full of consoles seen recently; unchanged
  };
  // The console `mac` is seen at `now`. `now` never goes back between calls.
  Admission Admit(uint64_t mac, SteadyTime now, std::optional<uint64_t>& displaced);
  // The same, for a table that is all there is of its consoles: the one
  // displaced is simply gone.
  Admission Admit(uint64_t mac, SteadyTime now);
  // A console of the table seen again: its time is now `now`. False, and
  // nothing added, for one not in the table.
  bool Seen(uint64_t mac, SteadyTime now);
  void Erase(uint64_t mac);
  void Clear();

  bool Contains(uint64_t mac) const { return lastSeen.count(mac) != 0; }
  std::size_t Size() const { return lastSeen.size(); }
  // The time `mac` was last seen; unset for one not in the table.
  SteadyStamp LastSeen(uint64_t mac) const;
  // The consoles of the table, in MAC order.
  std::set<uint64_t> Keys() const;

 private:
  // Not const: a table is replaced by a new one when the session is reset.
  std::size_t capacity;
  std::map<uint64_t, SteadyTime> lastSeen;
  // While the table is full, a newcomer before this time is refused without
  // a look at the entries. The oldest time of a table only moves forward
  // (times are refreshed, newcomers come with the present time, leaving
  // consoles take theirs with them), so once the oldest was found seen at T,
  // no entry can have been silent for kDisplaceAfter before T +
  // kDisplaceAfter: a flood of new MACs costs one look-up a frame.
  SteadyTime refuseUntil;
};
