// One messenger contact of the user (CZuvEngine::contacts).
#pragma once

#include "base/EngineClock.h"
#include "engine/ConsoleTable.h"
#include "engine/PeerTable.h"

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string>

class CZuvMessengerItem {
 public:
  CZuvMessengerItem();
  virtual ~CZuvMessengerItem();

  // One datagram to the contact's engine through the engine's peer socket.
  void Send(const char* data, uint32_t length);
  void SendString(const std::string& bytes);

  // Values of `state`.
  static constexpr int32_t kOffline = 0;
  static constexpr int32_t kOnline = 1;
  bool IsOnline() const { return state == kOnline; }

  int32_t distance;  // round trip / 15 + 3, from the last ping reply
  int32_t state;     // kOnline or kOffline
  std::wstring name;
  std::wstring vector;  // reported in the contact's last ping reply
  boost::asio::ip::udp::endpoint endpoint;
  // MAC keys of the consoles behind the contact, each with the time a frame
  // of it last came.
  ConsoleTable devices{kMaxPeerDevices};
  SteadyStamp lastSeen;  // came online or last answered a ping
  SteadyStamp pingReplyAt;
  SteadyStamp pingSentAt;
};
