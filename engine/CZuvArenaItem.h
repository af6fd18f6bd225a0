// One other user of the current vector (CZuvEngine::arenaPeers).
#pragma once

#include "base/EngineClock.h"
#include "engine/ConsoleTable.h"
#include "engine/PeerTable.h"

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string>

class CZuvArenaItem {
 public:
  CZuvArenaItem();
  virtual ~CZuvArenaItem();

  // One datagram to the peer's engine through the engine's peer socket.
  void Send(const char* data, uint32_t length);
  void SendString(const std::string& bytes);

  int32_t peerStatus2;  // numbers and text of the peer's last ping reply
  int32_t peerStatus;
  int32_t pingMs;  // round trip of the last ping
  std::wstring peerText;
  std::wstring name;
  // MAC keys of the consoles behind the peer, each with the time a frame
  // of it last came.
  ConsoleTable devices{kMaxPeerDevices};
  boost::asio::ip::udp::endpoint endpoint;
  SteadyStamp lastPingReply;
  SteadyStamp pingReplyAt;
  SteadyStamp pingSentAt;

  // Recorded by the frame and UI paths; nothing reads them back.
  SteadyStamp lastBroadcastRx;
  SteadyStamp lastUnicastRx;
  SteadyStamp breakStreamAt;
  int32_t gcnCast;
};
