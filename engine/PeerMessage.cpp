#include "engine/PeerMessage.h"

#include "base/TextHelpers.h"

#include <cstring>

PeerMessage::PeerMessage(const char* data_, uint32_t length_, const boost::asio::ip::udp::endpoint& from_)
    : data(data_), length(length_), from(from_) {}

void PeerMessage::SplitFields() {
  // The text ends at the first byte 0; the transport puts one after the
  // datagram, but a datagram may also carry one of its own.
  const char* end = static_cast<const char*>(std::memchr(data, 0, length));
  if (end == nullptr) end = data + length;
  fields = SplitAtEach(std::string_view(data, std::size_t(end - data)), ';');
}
