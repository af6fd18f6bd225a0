// A UDP socket on 127.0.0.1 that a test reads datagrams from, with timeouts.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <string>
#include <vector>

class UdpProbe {
 public:
  UdpProbe();
  ~UdpProbe();
  UdpProbe(const UdpProbe&) = delete;
  UdpProbe& operator=(const UdpProbe&) = delete;

  boost::asio::ip::udp::endpoint Endpoint() const;
  // The next datagram, or false when none arrived within `timeoutMs`.
  bool Receive(std::string& datagram, int timeoutMs = 5000);
  // Every datagram that arrives before `marker` (the marker is consumed).
  // False when the marker did not arrive within `timeoutMs`.
  bool ReceiveUntil(const std::string& marker, std::vector<std::string>& before, int timeoutMs = 5000);
  // One datagram from this socket (so from Endpoint()) to `to`.
  bool SendTo(const boost::asio::ip::udp::endpoint& to, const std::string& datagram);

 private:
  int fd;
  uint16_t port;
};
