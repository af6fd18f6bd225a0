// The network of a UI server test: the test process moves into a network
// namespace of its own with loopback up and a second, non-loopback address
// (198.18.7.1) on it, so the server listens on its real ports and nothing
// reaches the machine's network.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>

#include <cstdint>
#include <cstdlib>

namespace {

// False without the rights to make a namespace.
inline bool EnterUiNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up && ip addr add 198.18.7.1/32 dev lo") == 0;
}

inline sockaddr_in Address(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

}  // namespace
