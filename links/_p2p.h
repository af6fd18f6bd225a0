// The engine's one UDP socket towards peers and the Sylvane servers' UDP
// side. This holds the socket and the sending side; the receive dispatch and
// the send queue are added with the peer protocol.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string>

class _p2p {
 public:
  // Opens the socket on (address, port); port 0 takes any free port. The
  // bound port goes to UserConfig::boundP2pPort. Throws
  // boost::system::system_error when the socket cannot be opened or bound.
  _p2p(const std::string& address, uint16_t port);
  ~_p2p();
  _p2p(const _p2p&) = delete;
  _p2p& operator=(const _p2p&) = delete;

  // One datagram of `length` bytes to `endpoint`. The bytes are copied before
  // the call returns; a failed send is dropped like a lost datagram.
  void send_to_peer(const boost::asio::ip::udp::endpoint& endpoint, const char* data, uint32_t length);

  // Searches the LAN for a UPnP gateway to map the peer port; the search is
  // added with the port mapping.
  void discover_gateways();

  uint16_t LocalPort() const;

  boost::asio::ip::udp::socket socket;
};
