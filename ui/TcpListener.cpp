/*
 * Opens an IPv4 acceptor on all addresses and accepts one connection per Accept call, handing each
 * to the stored handler. A failed accept is retried through retryTimer instead of ending, while an
 * aborted one only clears `accepting`. Every completion is bound through `alive`, so it does
 * nothing once the listener is destroyed.
 */
#include "ui/TcpListener.h"

#include "base/Console.h"
#include "base/TextHelpers.h"

#include <string>
#include <utility>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

TcpListener::TcpListener(asio::io_context& io) : acceptor(io), retryTimer(io), accepting(false), alive(this) {}

TcpListener::~TcpListener() {
  // Revoked before Close so that the completions Close aborts find the listener gone.
  alive.Revoke();
  Close();
}

bool TcpListener::Listen(uint32_t port) {
  error_code ec;
  // A port above 16 bits gets the same console line and closed acceptor as a failed bind.
  if (port > 0xFFFF) {
    ec = asio::error::invalid_argument;
  } else {
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(tcp::v4(), uint16_t(port)), ec);
    if (!ec) acceptor.listen(128, ec);
  }
  if (!ec) return true;
  ConsoleLine(FormatText(std::string("Error: the UI server cannot listen on TCP port %1%: %2%"), port, ec.message()));
  error_code ignored;
  acceptor.close(ignored);
  return false;
}

void TcpListener::Accept(PeerHandler onPeer) {
  if (!acceptor.is_open() || accepting) return;
  handler = std::move(onPeer);
  StartAccept();
}

void TcpListener::StartAccept() {
  accepting = true;
  acceptor.async_accept(alive.Bind<&TcpListener::OnAccept>());
}

void TcpListener::OnAccept(const error_code& error, tcp::socket peer) {
  // Close's cancellation ends accepting without a retry.
  if (error == asio::error::operation_aborted) {
    accepting = false;
    return;
  }
  if (error) {
    retryTimer.expires_after(kRetryDelay);
    retryTimer.async_wait(alive.Wrap([](TcpListener& listener, const error_code& e) {
      if (e) return;
      if (listener.acceptor.is_open()) {
        listener.StartAccept();
      } else {
        listener.accepting = false;
      }
    }));
    return;
  }
  // Cleared before the handler runs, so its own Accept call is not refused.
  accepting = false;
  // A copy: the handler may start the next accept with another handler.
  PeerHandler onPeer = handler;
  onPeer(std::move(peer));
}

void TcpListener::Close() {
  error_code ignored;
  retryTimer.cancel();
  acceptor.close(ignored);
  accepting = false;
}

uint16_t TcpListener::Port() const {
  error_code ec;
  tcp::endpoint local = acceptor.local_endpoint(ec);
  // A closed or unbound acceptor fails local_endpoint, which yields 0.
  return ec ? 0 : local.port();
}
