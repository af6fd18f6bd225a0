// A TCP listener on 0.0.0.0 for the UI servers (the stream UI port and the
// web server): opens its port, and accepts one connection at a time for its
// owner. An accept that fails (no descriptor left, for one) is tried again
// after kRetryDelay, so a lasting error does not spin and a passing one does
// not stop the listener for good.
//
// Runs on the I/O thread (its owners' handlers check it: base/ThreadCheck.h).
// Completions hold a weak reference to the listener and do nothing once it
// is gone; the handler is called only while the listener (and so its owner)
// lives.
#pragma once

#include "base/AliveGuard.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class TcpListener {
 public:
  using PeerHandler = std::function<void(boost::asio::ip::tcp::socket peer)>;

  static constexpr std::chrono::milliseconds kRetryDelay{100};

  explicit TcpListener(boost::asio::io_context& io);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Opens, binds (address reuse on) and listens (backlog 128) on `port`
  // (0: a free port). A port that cannot be had is reported with one
  // console line; the listener then stays closed.
  bool Listen(uint32_t port);
  // Starts accepting one connection, which goes to `onPeer`; nothing while
  // an accept is under way (or waits to be tried again) or the listener is
  // closed. The handler decides whether to accept the next.
  void Accept(PeerHandler onPeer);
  // An accept is under way or waits to be tried again.
  bool Accepting() const { return accepting; }
  void Close();
  bool IsOpen() const { return acceptor.is_open(); }
  // The port listened on; 0 when not listening.
  uint16_t Port() const;

 private:
  void StartAccept();
  void OnAccept(const boost::system::error_code& error, boost::asio::ip::tcp::socket peer);

  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer retryTimer;
  PeerHandler handler;
  bool accepting;
  AliveGuard<TcpListener> alive;
};
