// A Sylvane server on 127.0.0.1 that accepts one session and collects the
// message lines the engine sends (each ended by the byte 0x01).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

class FakeSylvaneServer {
 public:
  FakeSylvaneServer();
  ~FakeSylvaneServer();
  FakeSylvaneServer(const FakeSylvaneServer&) = delete;
  FakeSylvaneServer& operator=(const FakeSylvaneServer&) = delete;

  boost::asio::ip::tcp::endpoint Endpoint() const;
  // Takes the pending connection (a session taken before is closed); false
  // when none came within `timeoutMs`.
  bool Accept(int timeoutMs = 5000);
  // Every line that arrives before the line `marker` (which is consumed);
  // false when the marker did not arrive within `timeoutMs`. Lines read
  // before a timeout are appended to `lines` already, so a caller may call
  // again (with timeout 0 while it runs the engine's I/O service).
  bool LinesUntil(const std::string& marker, std::vector<std::string>& lines, int timeoutMs = 5000);
  // True when the engine closed the session within `timeoutMs`.
  bool WaitClosed(int timeoutMs = 5000);
  // Sends bytes to the engine as they are (add the 0x01 terminators).
  bool SendBytes(const std::string& bytes);
  // Closes the session from the server's side.
  void CloseSession();

 private:
  bool ReadSome(int timeoutMs);

  int listenFd;
  int sessionFd;
  uint16_t port;
  std::string pending;
  bool closed;
};
