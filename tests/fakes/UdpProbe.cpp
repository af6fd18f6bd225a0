/*
 * Wraps one datagram socket bound to loopback on a port the kernel picks, which Endpoint reports.
 * Receive waits with poll and takes one whole datagram. ReceiveUntil repeats Receive against a
 * single deadline and collects everything before the marker. SendTo uses the same socket, so
 * replies come back to Endpoint.
 */
#include "fakes/UdpProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

UdpProbe::UdpProbe() : fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), port(0) {
  if (fd < 0) throw std::runtime_error("UdpProbe socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("UdpProbe bind");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
}

UdpProbe::~UdpProbe() { close(fd); }

boost::asio::ip::udp::endpoint UdpProbe::Endpoint() const {
  return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), port);
}

bool UdpProbe::Receive(std::string& datagram, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return false;
  // 64 KiB holds any UDP payload, so recv never cuts a datagram short.
  char buf[65536];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  // A zero-length datagram counts as received and yields an empty string.
  if (n < 0) return false;
  datagram.assign(buf, size_t(n));
  return true;
}

bool UdpProbe::ReceiveUntil(const std::string& marker, std::vector<std::string>& before, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    std::string d;
    // With no time left it returns false without reading, even if a datagram is already queued.
    if (left <= 0 || !Receive(d, left)) return false;
    if (d == marker) return true;
    before.push_back(d);
  }
}

bool UdpProbe::SendTo(const boost::asio::ip::udp::endpoint& to, const std::string& datagram) {
  ssize_t n = sendto(fd, datagram.data(), datagram.size(), 0, to.data(), socklen_t(to.size()));
  // Anything but the whole datagram sent, including -1 on error, gives false.
  return n == ssize_t(datagram.size());
}
