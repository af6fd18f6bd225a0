// The engine's TCP session with the Sylvane server it chose (g_sylvane).
// Messages in both directions are texts ended by the byte 0x01. This holds
// the connect and the sending side; the read loop and the message handlers
// are added with the session protocol.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>

class SylvaneServer;

class SylvaneConnection {
 public:
  SylvaneConnection();
  ~SylvaneConnection();
  SylvaneConnection(const SylvaneConnection&) = delete;
  SylvaneConnection& operator=(const SylvaneConnection&) = delete;

  // Starts one asynchronous connect to the server's TCP endpoint, unless the
  // session is up already. Nothing retries a failed connect.
  void Connect(SylvaneServer* server);
  // Sends one message line; dropped while the session is not connected.
  void Send(const std::wstring& line);
  bool IsConnected() const { return connected; }

 private:
  void OnConnect(const boost::system::error_code& ec);
  void Write(const std::wstring& line);

  boost::asio::ip::tcp::socket socket;
  bool connected;
  std::shared_ptr<SylvaneConnection*> self;
};

extern SylvaneConnection* g_sylvane;
