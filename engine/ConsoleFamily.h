// The console families: which console types go together, the two tunnel
// letters their frames travel under, the address plan the engine holds them
// to, the settings that switch the engine's DHCP answers and homebrew
// handling on, what the DHCP acknowledgement names as router, whether the
// family's connection test is answered, and where their frames may go, sent
// and received. Every rule that depends on a console's family reads the one
// table below (kConsoleFamilies): the classifier of captured frames
// (MirelAdapter::ProcessFrame), the letter check of tunnel frames from peers
// (CZuvEngine::OnPeerFrame), the forged answers (LanAnswers: DHCP offers and
// acknowledgements per row, the connection test's gateway) and the peer
// datagram codes of the tunnel letters (links/_p2p.cpp).
//
// How to add a console model to a family: its type code in app/ConsoleType.h,
// its manufacturer and model name in app/ConsoleType.cpp, and a model entry
// in its family's row below (at most kMaxModels a row). With a DHCP setting
// of its own, also the setting's field in app/UserConfig.h and its row in the
// settings table (app/UserConfigOptions.h), and the field named in the model
// entry: the engine then answers the model's DHCP requests with its family's
// offer and acknowledgement.
//
// How to add a family: its id in ConsoleFamilyId (before
// kConsoleFamilyCount) and its row, in the same place, in kConsoleFamilies,
// with its models (above) and two new tunnel letters. Nothing else names a
// family: the DHCP frames (checksums included), the peer codes of its letters
// and the letter check on receipt are built from the row. Rows that
// contradict each other (a letter taken twice, a type in two sending rows,
// an answer without an address plan, two connection tests on two plans) are
// refused when the engine is built (engine/ConsoleFamily.cpp; a letter taken
// by a peer message code in links/_p2p.cpp).
//
// The frame paths look a family up by array index (console type or letter),
// never by a search. Everything here is constant; any thread may read it.
#pragma once

#include "app/ConsoleType.h"
#include "app/UserConfig.h"

#include <array>
#include <cstdint>
#include <initializer_list>

// A set of console types (ConsoleType::type): models and the two group types.
class ConsoleTypeSet {
 public:
  // Model types stay below this.
  static constexpr int32_t kModelLimit = 30;

  constexpr ConsoleTypeSet() : bits_(0) {}
  constexpr ConsoleTypeSet(std::initializer_list<int32_t> types) : bits_(0) {
    for (int32_t type : types) bits_ |= Bit(type);
  }
  constexpr bool Has(int32_t type) const { return (bits_ & Bit(type)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr void Add(ConsoleTypeSet other) { bits_ |= other.bits_; }

 private:
  // Models on the low bits, multicast and broadcast on the top two.
  static constexpr uint32_t Bit(int32_t type) {
    const uint32_t t = uint32_t(type);
    return t < uint32_t(kModelLimit)                   ? uint32_t(1) << t
           : t - uint32_t(ConsoleType::kMulticast) < 2 ? uint32_t(1) << (t - uint32_t(ConsoleType::kMulticast) + 30)
                                                       : 0;
  }
  uint32_t bits_;
};

// The rows of the table, in this order.
enum ConsoleFamilyId : uint8_t {
  kXboxSystemLinkFamily,
  kXboxFamily,
  kXboxOneFamily,
  kPspFamily,
  kPlaystationFamily,
  kGamecubeFamily,
  kSwitchFamily,
  kWiiFamily,
  kWiiUFamily,
  kConsoleFamilyCount,
  kNoFamily = 0xFF,
};

// What the sending side does with a family's captured frames besides its
// settings, its address plan and its destinations (see kConsoleFamilies for
// the order).
enum FamilyRule : uint8_t {
  // The row of the system-link letters: a frame takes them for what it is
  // (IsXboxSystemLinkFrame), not for its source type alone; its types send
  // under their own rows otherwise.
  kSystemLinkLetters = 1 << 0,
  // System-link frames leave under the system-link letters before any other
  // rule (homebrew setting, DHCP, address plan) applies.
  kSystemLinkFirst = 1 << 1,
  // Frames from or to a blocked port (FTP, HTTP and a few others) stay on
  // the LAN.
  kBlockedPorts = 1 << 2,
  // Frames from the DHCP client port stay on the LAN: no plan answers them.
  kAddressRequestsStayLocal = 1 << 3,
  // The connection test: a DNS query for the test name and a TCP connection
  // to port 80 of the family gateway are answered; the frames go on.
  kConnectionTest = 1 << 4,
  // ARP requests for the family gateway are answered.
  kGatewayArp = 1 << 5,
};

// Where a family's frames may go: bits of ConsoleFamily::sentTo and
// ConsoleFamily::receivedTo.
enum FamilyDestination : uint8_t {
  // Sent: the row's own models. Received: the models of every row with the
  // same letters, which are also the sources the letters allow.
  kToFamily = 1 << 0,
  kToMulticast = 1 << 1,
  kToBroadcast = 1 << 2,
  kToAny = kToFamily | kToMulticast | kToBroadcast,
};

// One console model of a family.
struct ConsoleModel {
  int32_t type;  // ConsoleType::type; 0: no model (the rest of the row's list)
  // The setting that has the engine answer the model's DHCP requests; null:
  // they are never answered.
  uint8_t UserConfig::*dhcpAssign;
  // The setting without which the model's frames (system link apart) stay on
  // the LAN; null: they need none.
  uint8_t UserConfig::*homebrew;
};

// An IPv4 address as its four bytes, first byte first.
using Ipv4Bytes = std::array<uint8_t, 4>;
// In ConsoleFamily::dhcpAckRouter: the family gateway 10.subnet.0.1.
inline constexpr Ipv4Bytes kFamilyGateway = {};

struct ConsoleFamily {
  // Models a row can hold; raise it when a row needs more.
  static constexpr int kMaxModels = 6;

  constexpr uint8_t Letter(bool vectorMode) const { return uint8_t(vectorMode ? vectorLetter : messengerLetter); }
  // Some model of the row has a DHCP answer setting.
  constexpr bool AnswersDhcp() const {
    for (const ConsoleModel& model : models) {
      if (model.dhcpAssign != nullptr) return true;
    }
    return false;
  }
  constexpr Ipv4Bytes Gateway() const { return {10, subnet, 0, 1}; }
  // What the DHCP acknowledgement names as router.
  constexpr Ipv4Bytes AckRouter() const {
    const bool gateway =
        dhcpAckRouter[0] == 0 && dhcpAckRouter[1] == 0 && dhcpAckRouter[2] == 0 && dhcpAckRouter[3] == 0;
    return gateway ? Gateway() : dhcpAckRouter;
  }

  ConsoleFamilyId id;
  const char* name;
  ConsoleModel models[kMaxModels];
  char messengerLetter;  // tunnel letter while no vector is entered
  char vectorLetter;     // tunnel letter in a vector
  // The address plan: consoles at 10.subnet.m4.m5 (m4, m5: MAC bytes 4 and
  // 5), their gateway, DHCP and DNS server at 10.subnet.0.1. 0: no plan.
  uint8_t subnet;
  // The router option of the DHCP acknowledgement; kFamilyGateway for
  // 10.subnet.0.1. The offer always names the family gateway.
  Ipv4Bytes dhcpAckRouter;
  uint8_t rules;       // FamilyRule bits
  uint8_t sentTo;      // FamilyDestination bits for captured frames; 0: never forwarded
  uint8_t receivedTo;  // FamilyDestination bits the letter check on receipt accepts
};

// The families. A captured frame follows the row of its source type, in
// this order: system link first (kSystemLinkFirst), the homebrew setting,
// blocked ports, the DHCP client port, the DHCP answer (dhcpAssign on and a
// DHCP request: answered, not forwarded), the connection test, the gateway
// ARP, the address plan (broken: reported, dropped), then the destinations
// (sentTo). A tunnel frame from a peer meets only its letter's check
// (receivedTo). The two sides differ where the rows say so: Xbox One,
// Playstation and Switch frames leave for multicast destinations but are
// refused from peers with them, and Wii and Wii U frames are received but
// never sent.
// clang-format off
inline constexpr ConsoleFamily kConsoleFamilies[kConsoleFamilyCount] = {
    // id, name,
    //   models {type, DHCP answer setting, homebrew setting},
    //   letters (messenger, vector), subnet, DHCP acknowledgement's router,
    //   rules, sent to, received to
    {kXboxSystemLinkFamily, "Xbox system link",
     {{ConsoleType::kXbox, nullptr, nullptr},
      {ConsoleType::kXbox360, nullptr, nullptr},
      {ConsoleType::kXboxOne, nullptr, nullptr}},
     'X', 'R', 0, kFamilyGateway, kSystemLinkLetters, kToFamily | kToBroadcast, kToFamily | kToBroadcast},
    {kXboxFamily, "Xbox",
     {{ConsoleType::kXbox, &UserConfig::dhcpAssignXboxHomebrew, &UserConfig::enableXboxHomebrew},
      {ConsoleType::kXbox360, &UserConfig::dhcpAssignXbox360Homebrew, &UserConfig::enableXbox360Homebrew}},
     'G', 'H', 252, kFamilyGateway, kSystemLinkFirst | kBlockedPorts, kToAny, kToAny},
    {kXboxOneFamily, "Xbox One",
     {{ConsoleType::kXboxOne, &UserConfig::dhcpAssignXboxOne, nullptr}},
     'A', 'B', 252, kFamilyGateway, kSystemLinkFirst | kGatewayArp, kToAny, kToFamily | kToBroadcast},
    {kPspFamily, "PSP",
     {{ConsoleType::kPsp, nullptr, nullptr},
      {ConsoleType::kPsVita, nullptr, nullptr}},
     'p', 'q', 0, kFamilyGateway, kAddressRequestsStayLocal, kToFamily | kToBroadcast, kToFamily | kToBroadcast},
    {kPlaystationFamily, "Playstation",
     {{ConsoleType::kPlaystation2, &UserConfig::dhcpAssignPs2, nullptr},
      {ConsoleType::kPlaystation3, &UserConfig::dhcpAssignPs3, nullptr},
      {ConsoleType::kPlaystation4, &UserConfig::dhcpAssignPs4, nullptr}},
     'p', 'q', 253, {192, 168, 0, 1}, kGatewayArp, kToAny, kToFamily | kToBroadcast},
    {kGamecubeFamily, "Gamecube",
     {{ConsoleType::kGamecube, &UserConfig::dhcpAssignGamecube, nullptr}},
     'Y', 'S', 254, kFamilyGateway, kGatewayArp, kToAny, kToAny},
    {kSwitchFamily, "Switch",
     {{ConsoleType::kSwitch, &UserConfig::dhcpAssignSwitch, nullptr}},
     'C', 'D', 254, kFamilyGateway, kConnectionTest | kGatewayArp, kToAny, kToFamily | kToBroadcast},
    {kWiiFamily, "Wii",
     {{ConsoleType::kWii, nullptr, nullptr}},
     'E', 'F', 0, kFamilyGateway, 0, 0, kToFamily | kToBroadcast},
    {kWiiUFamily, "Wii U",
     {{ConsoleType::kWiiU, nullptr, nullptr}},
     'K', 'L', 0, kFamilyGateway, 0, 0, kToFamily | kToBroadcast},
};
// clang-format on

// The table read the ways the frame paths need it, built from the rows.
struct ConsoleFamilyIndex {
  // By console type 0..255: what the sending side needs of the row the
  // type's captured frames follow and of the model's entry in it.
  struct Sending {
    uint8_t UserConfig::*dhcpAssign;  // null: no DHCP answers
    uint8_t UserConfig::*homebrew;    // null: no setting needed
    ConsoleTypeSet sentTo;            // destination types; empty: never forwarded (also no console model)
    uint8_t letters[2];               // messenger mode, vector mode
    uint8_t subnet;                   // 0: no address plan
    uint8_t rules;                    // FamilyRule bits
    uint8_t family;                   // kNoFamily for no console model
  } sending[256];
  // By row: its models, and the destination types of its captured frames.
  ConsoleTypeSet types[kConsoleFamilyCount];
  ConsoleTypeSet sentTo[kConsoleFamilyCount];
  // By tunnel letter: the source and destination types it allows on
  // receipt; both empty for a byte that is no family's letter.
  struct Received {
    ConsoleTypeSet sources;
    ConsoleTypeSet destinations;
    bool systemLink;  // the frame must be system-link traffic too
  } received[256];
};

namespace console_family_detail {

constexpr ConsoleTypeSet GroupTypes(uint8_t destinations) {
  ConsoleTypeSet set;
  if (destinations & kToMulticast) set.Add({ConsoleType::kMulticast});
  if (destinations & kToBroadcast) set.Add({ConsoleType::kBroadcast});
  return set;
}

constexpr bool SameLetters(const ConsoleFamily& a, const ConsoleFamily& b) {
  return a.messengerLetter == b.messengerLetter && a.vectorLetter == b.vectorLetter;
}

constexpr ConsoleFamilyIndex BuildIndex() {
  ConsoleFamilyIndex index{};
  for (const ConsoleFamily& family : kConsoleFamilies) {
    for (const ConsoleModel& model : family.models) {
      if (model.type != 0) index.types[family.id].Add({model.type});
    }
  }
  for (ConsoleFamilyIndex::Sending& sending : index.sending) {
    sending.dhcpAssign = nullptr;
    sending.homebrew = nullptr;
    sending.family = kNoFamily;
  }
  for (const ConsoleFamily& family : kConsoleFamilies) {
    ConsoleTypeSet sentTo = GroupTypes(family.sentTo);
    if (family.sentTo & kToFamily) sentTo.Add(index.types[family.id]);
    index.sentTo[family.id] = sentTo;

    // The system-link row lends its letters to frames of the other Xbox
    // rows; a type sends under its other row.
    if ((family.rules & kSystemLinkLetters) == 0) {
      for (const ConsoleModel& model : family.models) {
        if (model.type == 0) continue;
        ConsoleFamilyIndex::Sending& sending = index.sending[model.type];
        sending.dhcpAssign = model.dhcpAssign;
        sending.homebrew = model.homebrew;
        sending.sentTo = sentTo;
        sending.letters[0] = family.Letter(false);
        sending.letters[1] = family.Letter(true);
        sending.subnet = family.subnet;
        sending.rules = family.rules;
        sending.family = family.id;
      }
    }

    // Rows that share their letters (PSP and Playstation) share what the
    // letters allow on receipt: the types of them all.
    ConsoleTypeSet letterTypes;
    for (const ConsoleFamily& other : kConsoleFamilies) {
      if (SameLetters(family, other)) letterTypes.Add(index.types[other.id]);
    }
    ConsoleTypeSet receivedTo = GroupTypes(family.receivedTo);
    if (family.receivedTo & kToFamily) receivedTo.Add(letterTypes);
    for (bool vectorMode : {false, true}) {
      ConsoleFamilyIndex::Received& received = index.received[family.Letter(vectorMode)];
      received.sources = letterTypes;
      received.destinations = receivedTo;
      received.systemLink = (family.rules & kSystemLinkLetters) != 0;
    }
  }
  return index;
}

// The plan of the rows that answer the connection test (kConnectionTest);
// 0 when none does. ConsoleFamily.cpp refuses rows that would need two.
constexpr uint8_t ConnectionTestSubnet() {
  for (const ConsoleFamily& family : kConsoleFamilies) {
    if (family.rules & kConnectionTest) return family.subnet;
  }
  return 0;
}

}  // namespace console_family_detail

inline constexpr ConsoleFamilyIndex kConsoleFamilyIndex = console_family_detail::BuildIndex();

// The address plan the connection test's answers come from and go to.
inline constexpr uint8_t kConnectionTestSubnet = console_family_detail::ConnectionTestSubnet();

// The sending side's rules for a captured frame of `type`: its row's and its
// model's. For no console model (0, the group types, unknown codes) the
// entry has no family and sends nowhere.
inline const ConsoleFamilyIndex::Sending& SendingRules(int32_t type) {
  return kConsoleFamilyIndex.sending[uint32_t(type) < 256 ? uint32_t(type) : 0];
}

// The frame test of system link: ARP, or UDP/TCP between the system-link
// ports.
bool IsSystemLinkTraffic(const uint8_t* frame, uint32_t length);

// The letter check of a tunnel frame from a peer: the letter is a family's
// and allows the console types of the frame's source and destination MACs.
inline bool LetterFitsTypes(uint8_t letter, int32_t sourceType, int32_t destinationType, const uint8_t* frame,
                            uint32_t length) {
  const ConsoleFamilyIndex::Received& received = kConsoleFamilyIndex.received[letter];
  if (!received.sources.Has(sourceType) || !received.destinations.Has(destinationType)) return false;
  return !received.systemLink || IsSystemLinkTraffic(frame, length);
}

// An Xbox system-link frame, which travels under the system-link letters:
// from a model of the system-link row to another one or to broadcast, and
// either ARP or with both UDP/TCP ports 3074 or 14000. Bytes the frame does
// not have fail the port test.
bool IsXboxSystemLinkFrame(int32_t sourceType, int32_t destinationType, const uint8_t* frame, uint32_t length);
