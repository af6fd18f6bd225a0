/*
 * Builds a server record whose UDP and TCP endpoints share one parsed address and the fixed port.
 * It also tells in advance whether an address text parses as a numeric address.
 */
#include "app/SylvaneServer.h"

#include "base/TextHelpers.h"

namespace {
boost::asio::ip::address ParseAddress(const std::wstring& ip, boost::system::error_code& ec) {
  return boost::asio::ip::make_address(ToNarrow(ip), ec);
}
}  // namespace

SylvaneServer::SylvaneServer(const std::wstring& id_, const std::wstring& name_, const std::wstring& ip, int32_t load_)
    : id(id_), name(name_), replyOrder(-1), load(load_), pingMs(0) {
  boost::system::error_code ec;
  // The error is not looked at here; the constructor's caller screens the text with
  // IsNumericAddress first.
  boost::asio::ip::address address = ParseAddress(ip, ec);
  udpEndpoint = boost::asio::ip::udp::endpoint(address, kPort);
  tcpEndpoint = boost::asio::ip::tcp::endpoint(address, kPort);
}

bool SylvaneServer::IsNumericAddress(const std::wstring& ip) {
  boost::system::error_code ec;
  ParseAddress(ip, ec);
  return !ec;
}
