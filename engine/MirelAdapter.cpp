#include "engine/MirelAdapter.h"

#include "app/UserConfig.h"
#include "base/ThreadCheck.h"
#include "engine/AdapterSet.h"
#include "engine/CZuvEngine.h"
#include "engine/ConsoleFamily.h"
#include "engine/FrameLayout.h"
#include "engine/LanAnswers.h"
#include "engine/TunnelFrame.h"

#include <chrono>
#include <cstring>

namespace {

// The rules read the positions of engine/FrameLayout.h from any frame
// whatever its EtherType; a rule that needs bytes the frame does not have
// fails.
constexpr uint32_t kConnectionTestQueryMinLength = kDnsFirstLabel + 6;  // one byte past "ctest"

// Consoles may not talk to these ports (FTP, HTTP and a few others).
const uint16_t kBlockedPortNumbers[] = {20, 21, 80, 730, 731, 8080};

class FrameReader {
 public:
  FrameReader(const uint8_t* data, uint32_t length) : d(data), n(length) {}

  bool Has(uint32_t offset, uint32_t count) const { return offset + count <= n; }
  uint16_t U16(uint32_t offset) const { return uint16_t(d[offset] << 8 | d[offset + 1]); }
  bool IsArp() const { return U16(kEthType) == kEthTypeArp; }
  bool SourcePortIs(uint16_t port) const { return Has(kSourcePort, 2) && U16(kSourcePort) == port; }
  bool DestinationPortIs(uint16_t port) const { return Has(kDestinationPort, 2) && U16(kDestinationPort) == port; }
  bool AddressIs(uint32_t offset, uint8_t a, uint8_t b, uint8_t c, uint8_t e) const {
    return Has(offset, 4) && d[offset] == a && d[offset + 1] == b && d[offset + 2] == c && d[offset + 3] == e;
  }

  const uint8_t* const d;
  const uint32_t n;
};

// A console asking for an address: from port 68 with source 0.0.0.0.
bool IsDhcpRequest(const FrameReader& f) { return f.SourcePortIs(68) && f.AddressIs(kIpSource, 0, 0, 0, 0); }

bool HasBlockedPort(const FrameReader& f) {
  for (uint16_t port : kBlockedPortNumbers) {
    if (f.DestinationPortIs(port) || f.SourcePortIs(port)) return true;
  }
  return false;
}

// An ARP request from a console with an address for its family gateway.
bool IsGatewayArp(const FrameReader& f, uint8_t subnet) {
  return f.IsArp() && f.Has(kArpSenderAddress, 4) && f.d[kArpSenderAddress] != 0 &&
         f.AddressIs(kArpTargetAddress, 10, subnet, 0, 1);
}

// The console uses the address its family's plan gives it: 10.s.m4.m5 with
// the last two bytes of its MAC. ARP from a console without an address yet
// (sender 0.x.x.x, as in address probes) passes.
bool KeepsAddressPlan(const FrameReader& f, uint8_t subnet) {
  uint32_t at = kIpSource;
  if (f.IsArp()) {
    if (!f.Has(kArpSenderAddress, 4)) return false;
    if (f.d[kArpSenderAddress] == 0) return true;
    at = kArpSenderAddress;
  }
  return f.AddressIs(at, 10, subnet, f.d[kEthSource + 4], f.d[kEthSource + 5]);
}

uint8_t Flag(uint8_t UserConfig::*field) { return g_config != nullptr ? g_config->*field : 0; }

bool IsBroadcast(const uint8_t* frame) {
  for (int i = 0; i < 6; ++i) {
    if (frame[i] != 0xFF) return false;
  }
  return true;
}

bool IsMulticast(const uint8_t* frame) { return frame[0] == 0x01 && frame[1] == 0x00 && frame[2] == 0x5E; }

}  // namespace

void MirelAdapter::OwnMac(uint8_t* mac) {
  LanAnswers::Mac permanent{};
  const bool ok = GetPermanentMac(permanent.data());
  LanAnswers::Mac own = LanAnswers::OwnMac(ok, permanent, InterfaceName());
  std::memcpy(mac, own.data(), 6);
}

namespace {

// The family rules for a frame of a local console (the family table's
// order, engine/ConsoleFamily.h). Returns the tag letter when the frame is
// to be forwarded, 0 when it was dropped or answered. `onFailureList`: the
// console's address broke the plan before and it was not registered again;
// it is, when this frame keeps the plan or asks for an address the engine
// gives.
uint8_t ApplyFamilyRules(MirelAdapter& adapter, CZuvEngine& engine, const FrameReader& f, int32_t sourceType,
                         int32_t destinationType, bool vectorMode, bool onFailureList) {
  const uint64_t source = MacKey(f.d + kEthSource);
  // Wii and Wii U frames stay on the LAN; group prefixes are no console.
  const ConsoleFamilyIndex::Sending& sending = SendingRules(sourceType);
  if (sending.sentTo.Empty()) return 0;
  const uint8_t rules = sending.rules;
  const uint8_t subnet = sending.subnet;

  // System link works with homebrew handling off.
  if ((rules & kSystemLinkFirst) && IsXboxSystemLinkFrame(sourceType, destinationType, f.d, f.n)) {
    return kConsoleFamilies[kXboxSystemLinkFamily].Letter(vectorMode);
  }
  if (sending.homebrew != nullptr && !Flag(sending.homebrew)) return 0;
  if ((rules & kBlockedPorts) && HasBlockedPort(f)) return 0;
  // No address plan for these; their address requests stay on the LAN.
  if ((rules & kAddressRequestsStayLocal) && f.SourcePortIs(68)) return 0;
  if (sending.dhcpAssign != nullptr && Flag(sending.dhcpAssign) && IsDhcpRequest(f)) {
    if (onFailureList) engine.AddLocalConsole(source);
    engine.AnswerDhcp(f.d, f.n, sourceType, &adapter);
    return 0;
  }
  // The connection test: its DNS query and the TCP connection that follows
  // are answered by the family gateway, which is this engine. The frame
  // itself then goes on through the rules.
  if ((rules & kConnectionTest) && f.AddressIs(kIpDestination, 10, subnet, 0, 1)) {
    LanAnswers::Frame answer;
    LanAnswers::Mac own;
    if (f.DestinationPortIs(53) && f.n >= kConnectionTestQueryMinLength && f.d[kDnsFlags] == 0x01 &&
        std::memcmp(f.d + kDnsFirstLabel, "ctest", 5) == 0) {
      adapter.OwnMac(own.data());
      answer = engine.lanAnswers.AnswerDns(f.d, f.n, own);
    } else if (f.DestinationPortIs(80) && f.Has(kTcpFlags, 1) && f.d[kTcpFlags] == 0x02) {
      adapter.OwnMac(own.data());
      answer = engine.lanAnswers.AnswerSyn(f.d, f.n, own);
    }
    if (answer) adapter.SendFrame(answer.data, uint32_t(answer.length));
  }
  if ((rules & kGatewayArp) && IsGatewayArp(f, subnet)) {
    LanAnswers::Mac own;
    adapter.OwnMac(own.data());
    LanAnswers::Frame reply = engine.lanAnswers.AnswerGatewayArp(f.d, f.n, subnet, own);
    if (reply) adapter.SendFrame(reply.data, uint32_t(reply.length));
  }
  // A console whose address breaks the plan is reported and its frame goes
  // no further. It is reported once: a console that took the home router's
  // address would otherwise make a line and events at every frame, and two
  // of them a server line each.
  if (subnet != 0) {
    if (!KeepsAddressPlan(f, subnet)) {
      if (!onFailureList) engine.ReportDhcpFailure(source);
      return 0;
    }
    if (onFailureList) engine.AddLocalConsole(source);
  }
  return sending.sentTo.Has(destinationType) ? sending.letters[vectorMode] : 0;
}

}  // namespace

void MirelAdapter::ProcessFrame(const uint8_t* data, uint32_t length) {
  ZUV_CHECK_IO_THREAD();
  CZuvEngine* engine = g_engine;
  if (engine == nullptr) return;

  // Nothing is forwarded for a while after the engine started or a vector
  // was entered.
  const SteadyTime now = engine->Now();
  if (now - engine->startedAt < CZuvEngine::kForwardHoldOff) return;
  if (engine->vectorEnteredAt && now - *engine->vectorEnteredAt < CZuvEngine::kForwardHoldOff) return;

  if (length < kEthernetHeaderLength || length > kMaxCapturedFrame) return;
  const int32_t sourceType = engine->ConsoleTypeOfOui(MacPrefix(data + kEthSource));
  if (sourceType == ConsoleType::kNoConsole) return;
  const int32_t destinationType = engine->ConsoleTypeOfOui(MacPrefix(data + kEthDestination));

  // A remote engine's device: a frame that a peer sent, injected here and
  // captured again. It must not go back.
  const uint64_t source = MacKey(data + kEthSource);
  const bool vectorMode = !engine->currentVector.empty();
  if (vectorMode ? engine->FindArenaPeerByMac(source) != nullptr : engine->FindContactByMac(source) != nullptr) return;

  const bool onFailureList = engine->NoteConsoleFrame(source, now);

  const uint8_t tag = ApplyFamilyRules(*this, *engine, FrameReader(data, length), sourceType, destinationType,
                                       vectorMode, onFailureList);
  if (tag == 0) return;

  engine->lastActivity = now;
  txBuffer[0] = tag;
  txBuffer[1] = ';';
  std::memcpy(txBuffer + kTunnelHeaderLength, data, length);
  const char* tunnelFrame = reinterpret_cast<const char*>(txBuffer);
  const uint32_t tunnelLength = length + kTunnelHeaderLength;
  if (IsBroadcast(data)) {
    ++engine->broadcastToPeers;
    engine->SendToAllPeers(tunnelFrame, tunnelLength);
  } else if (IsMulticast(data)) {
    // The metrics line counts unicast and broadcast frames, no multicast.
    engine->SendToAllPeers(tunnelFrame, tunnelLength);
  } else {
    ++engine->unicastToPeers;
    engine->SendToDeviceOwner(MacKey(data + kEthDestination), tunnelFrame, tunnelLength);
  }

  // The first console frame that gets here decides the adapter of the run.
  if (g_adapters != nullptr) g_adapters->KeepOnly(this);
}
