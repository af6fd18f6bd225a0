// One command line from a UI: its fields (field 0 the command name) and the
// datagram sender it came from.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <string>
#include <vector>

class UiCommand {
 public:
  // A datagram command, its UTF-8 already decoded into UTF-16 units: fields
  // separated by ';'.
  UiCommand(const std::wstring& units, const boost::asio::ip::udp::endpoint& sender);
  // A stream or web command: fields separated by TAB; no sender (the
  // all-zero endpoint, address 0.0.0.0 port 0).
  explicit UiCommand(const std::wstring& line);

  // Whether the command came in a datagram (stream and web commands have the
  // all-zero sender).
  bool FromDatagram() const;

  // Never empty; empty fields are kept: "A;;B" gives "A", "", "B".
  std::vector<std::wstring> fields;
  boost::asio::ip::udp::endpoint sender;

 private:
  void Split(const std::wstring& line, wchar_t separator);
};
