/*
 * Serves the engine's Sylvane connection from a loopback listening socket on a port the kernel
 * picks, one session at a time. Accept replaces any earlier session and clears its buffered bytes.
 * ReadSome appends received bytes to `pending` and marks the session closed at end of stream or on
 * error. LinesUntil and WaitClosed call ReadSome in a loop against one deadline. Once `closed` is
 * set, reads stop until the next Accept.
 */
#include "fakes/FakeSylvaneServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

FakeSylvaneServer::FakeSylvaneServer()
    : listenFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), sessionFd(-1), port(0), closed(false) {
  if (listenFd < 0) throw std::runtime_error("FakeSylvaneServer socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port stays 0, so bind takes a free port, which getsockname reads back for Endpoint; a
  // backlog of 4 lets a few connects wait for Accept.
  if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd, 4) != 0) {
    throw std::runtime_error("FakeSylvaneServer listen");
  }
  socklen_t len = sizeof addr;
  getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
}

FakeSylvaneServer::~FakeSylvaneServer() {
  if (sessionFd >= 0) close(sessionFd);
  close(listenFd);
}

boost::asio::ip::tcp::endpoint FakeSylvaneServer::Endpoint() const {
  return boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port);
}

bool FakeSylvaneServer::Accept(int timeoutMs) {
  pollfd p{listenFd, POLLIN, 0};
  // poll gives 1 only when a connection is waiting; a timeout (0) or an error (-1) returns false
  // and leaves the earlier session as it was.
  if (poll(&p, 1, timeoutMs) != 1) return false;
  // A new session replaces the one before.
  if (sessionFd >= 0) close(sessionFd);
  pending.clear();
  closed = false;
  // If accept4 fails, sessionFd is -1, so later reads and sends refuse at once.
  sessionFd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  return sessionFd >= 0;
}

bool FakeSylvaneServer::ReadSome(int timeoutMs) {
  if (sessionFd < 0 || closed) return false;
  pollfd p{sessionFd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return false;
  char buf[4096];
  ssize_t n = recv(sessionFd, buf, sizeof buf, 0);
  // 0 means the engine shut its side and a negative value is an error; either way the session
  // counts as closed, so later ReadSome calls return false at once.
  if (n <= 0) {
    closed = true;
    return false;
  }
  pending.append(buf, size_t(n));
  return true;
}

bool FakeSylvaneServer::LinesUntil(const std::string& marker, std::vector<std::string>& lines, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t cut;
    // Bytes after the last 0x01 stay in `pending` as an unfinished line: "a\x01b\x01c" yields
    // lines a and b and keeps c.
    while ((cut = pending.find('\x01')) != std::string::npos) {
      std::string line = pending.substr(0, cut);
      pending.erase(0, cut + 1);
      // Lines after the marker stay in `pending` for the next call.
      if (line == marker) return true;
      lines.push_back(line);
    }
    // Each pass waits only for the time left to the one deadline, so all reads together stay
    // within timeoutMs.
    int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    // With no time left, still take what has arrived already.
    if (!ReadSome(left > 0 ? left : 0)) return false;
  }
}

bool FakeSylvaneServer::WaitClosed(int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!closed) {
    int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    // A timeout here just loops and recomputes the time left; end of stream sets closed, which
    // ends the loop.
    ReadSome(left);
  }
  return true;
}

bool FakeSylvaneServer::SendBytes(const std::string& bytes) {
  if (sessionFd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, so the loop sends the rest; MSG_NOSIGNAL turns a send
    // to a closed peer into an error instead of SIGPIPE.
    ssize_t n = send(sessionFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

void FakeSylvaneServer::CloseSession() {
  if (sessionFd >= 0) close(sessionFd);
  sessionFd = -1;
  // WaitClosed then returns true at once, and ReadSome refuses until the next Accept.
  closed = true;
}
