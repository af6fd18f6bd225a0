// One datagram received on the peer socket, as the handlers of the peer
// datagram codes see it. The bytes stay in the transport's receive buffer and
// are valid only while the handler runs; they are followed there by one byte
// 0, so text handlers may read them as a zero-terminated text.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string>
#include <vector>

class PeerMessage {
 public:
  PeerMessage(const char* data, uint32_t length, const boost::asio::ip::udp::endpoint& from);

  // Replaces `fields` with the text up to the first byte 0 split at every
  // ';', empty fields kept: "2;abc;;1.0;" gives 2, abc, "", 1.0, "". The
  // code is field 0. Tunnel frames are never split.
  void SplitFields();

  const char* data;  // not owned
  uint32_t length;   // bytes received, without the terminating 0
  boost::asio::ip::udp::endpoint from;
  std::vector<std::string> fields;
};
