#include "engine/ConsoleFamily.h"

#include "engine/FrameLayout.h"

// Faults a new row could bring, refused when the engine is built.
namespace {

using console_family_detail::SameLetters;

constexpr bool RowsInIdOrder() {
  for (int i = 0; i < kConsoleFamilyCount; ++i) {
    if (kConsoleFamilies[i].id != i) return false;
  }
  return true;
}
static_assert(RowsInIdOrder(), "each row stands at its id");

// Every model type is a type the sets can hold, and one row's to send.
constexpr bool EachTypeSentByOneFamily() {
  int rows[ConsoleTypeSet::kModelLimit] = {};
  for (const ConsoleFamily& family : kConsoleFamilies) {
    for (const ConsoleModel& model : family.models) {
      if (model.type == 0) continue;
      if (model.type < 0 || model.type >= ConsoleTypeSet::kModelLimit) return false;
      if ((family.rules & kSystemLinkLetters) == 0) ++rows[model.type];
    }
  }
  for (int type = 1; type < ConsoleTypeSet::kModelLimit; ++type) {
    if (rows[type] > 1) return false;
  }
  return true;
}
static_assert(EachTypeSentByOneFamily(), "a console type belongs to one sending family");

// A letter means one mode, and rows that share a letter share the pair and
// what it allows on receipt (so the index's per-letter rule is theirs).
constexpr bool LettersPairUp() {
  for (const ConsoleFamily& a : kConsoleFamilies) {
    if (a.messengerLetter == a.vectorLetter) return false;
    for (const ConsoleFamily& b : kConsoleFamilies) {
      if (a.messengerLetter == b.vectorLetter) return false;
      if (a.messengerLetter != b.messengerLetter && a.vectorLetter != b.vectorLetter) continue;
      if (!SameLetters(a, b) || a.receivedTo != b.receivedTo) return false;
      if ((a.rules & kSystemLinkLetters) != (b.rules & kSystemLinkLetters)) return false;
    }
  }
  return true;
}
static_assert(LettersPairUp(), "a letter belongs to one pair and one mode");

// The system-link letters are for the models of the rows that test for
// system link first, and for no other.
constexpr bool SystemLinkRowMatches() {
  const ConsoleTypeSet linked = kConsoleFamilyIndex.types[kXboxSystemLinkFamily];
  if ((kConsoleFamilies[kXboxSystemLinkFamily].rules & kSystemLinkLetters) == 0) return false;
  for (int type = 1; type < ConsoleTypeSet::kModelLimit; ++type) {
    const uint8_t id = kConsoleFamilyIndex.sending[type].family;
    if (id == kNoFamily) continue;
    const bool first = (kConsoleFamilies[id].rules & kSystemLinkFirst) != 0;
    if (first != linked.Has(type)) return false;
  }
  return true;
}
static_assert(SystemLinkRowMatches(), "system link is tested for exactly the system-link models");

// What needs an address plan has one.
constexpr bool PlansWhereNeeded() {
  for (const ConsoleFamily& family : kConsoleFamilies) {
    const bool needsPlan = (family.rules & (kGatewayArp | kConnectionTest)) != 0 || family.AnswersDhcp();
    if (needsPlan && family.subnet == 0) return false;
  }
  return true;
}
static_assert(PlansWhereNeeded(), "DHCP answers, the gateway ARP and the connection test need an address plan");

// The connection test's answers are built once, for one plan.
constexpr bool OneConnectionTestPlan() {
  for (const ConsoleFamily& family : kConsoleFamilies) {
    if ((family.rules & kConnectionTest) && family.subnet != kConnectionTestSubnet) return false;
  }
  return true;
}
static_assert(OneConnectionTestPlan(), "the rows with the connection test share one address plan");

}  // namespace

namespace {
bool IsSystemLinkPort(uint16_t port) { return port == 3074 || port == 14000; }
}  // namespace

bool IsSystemLinkTraffic(const uint8_t* frame, uint32_t length) {
  if (length < kEthernetHeaderLength) return false;
  if (uint16_t(frame[kEthType] << 8 | frame[kEthType + 1]) == kEthTypeArp) return true;
  if (length < kDestinationPort + 2) return false;
  const uint16_t sourcePort = uint16_t(frame[kSourcePort] << 8 | frame[kSourcePort + 1]);
  const uint16_t destinationPort = uint16_t(frame[kDestinationPort] << 8 | frame[kDestinationPort + 1]);
  return IsSystemLinkPort(sourcePort) && IsSystemLinkPort(destinationPort);
}

bool IsXboxSystemLinkFrame(int32_t sourceType, int32_t destinationType, const uint8_t* frame, uint32_t length) {
  return kConsoleFamilyIndex.types[kXboxSystemLinkFamily].Has(sourceType) &&
         kConsoleFamilyIndex.sentTo[kXboxSystemLinkFamily].Has(destinationType) && IsSystemLinkTraffic(frame, length);
}
