#include "links/_p2p.h"

#include "app/CZuvApp.h"
#include "app/UserConfig.h"

#include <boost/asio/buffer.hpp>
#include <boost/system/system_error.hpp>

_p2p::_p2p(const std::string& address, uint16_t port) : socket(g_ioService) {
  boost::system::error_code ec;
  boost::asio::ip::address ip = boost::asio::ip::make_address(address, ec);
  if (ec) throw boost::system::system_error(ec, "peer socket address");
  boost::asio::ip::udp::endpoint local(ip, port);
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  // A send never waits for room in the socket buffer: the I/O thread runs
  // everything else too. A datagram that does not fit is lost, as UDP allows.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
    throw boost::system::system_error(ec, "peer socket");
  }
  if (g_config) g_config->boundP2pPort = LocalPort();
}

_p2p::~_p2p() {
  boost::system::error_code ignored;
  socket.close(ignored);
}

void _p2p::send_to_peer(const boost::asio::ip::udp::endpoint& endpoint, const char* data, uint32_t length) {
  boost::system::error_code ec;
  socket.send_to(boost::asio::buffer(data, length), endpoint, 0, ec);
}

void _p2p::discover_gateways() {}

uint16_t _p2p::LocalPort() const {
  boost::system::error_code ec;
  boost::asio::ip::udp::endpoint local = socket.local_endpoint(ec);
  return ec ? 0 : local.port();
}
