// Where a test on loopback reaches the engine's peer socket.
#pragma once

#include "engine/CZuvEngine.h"
#include "links/_p2p.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

inline boost::asio::ip::udp::endpoint EnginePeerEndpoint(const CZuvEngine& engine) {
  return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), _p2p::Of(engine.p2p)->LocalPort());
}
