// One Sylvane server from the server configuration.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/EngineClock.h"

#include <cstdint>
#include <string>

class SylvaneServer {
 public:
  static const uint16_t kPort = 34525;

  // `ip` must be a numeric address (see IsNumericAddress); the caller skips
  // servers whose address is not.
  SylvaneServer(const std::wstring& id, const std::wstring& name, const std::wstring& ip, int32_t load);

  static bool IsNumericAddress(const std::wstring& ip);

  boost::asio::ip::udp::endpoint udpEndpoint;
  boost::asio::ip::tcp::endpoint tcpEndpoint;
  std::wstring id;
  std::wstring name;
  int32_t replyOrder;
  int32_t load;
  // When the last registration went to this server (engine clock).
  SteadyStamp registerSentAt;
  uint32_t pingMs;
};
