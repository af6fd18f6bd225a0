// Prints what the engine reads as an interface's current MAC and which source
// MAC its LAN answers would carry.
//   lab_interface_mac IFNAME [PERMANENT]
// PERMANENT: the result of the permanent-address request as twelve hex
// digits; left out, the request is taken as failed.
// Output: "current XX:XX:XX:XX:XX:XX" or "current none", then "own ...".
#include "engine/LanAnswers.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
std::string Text(const LanAnswers::Mac& m) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lab_interface_mac IFNAME [PERMANENT]\n");
    return 2;
  }
  LanAnswers::Mac permanent{};
  bool permanentOk = false;
  if (argc > 2) {
    std::string hex = argv[2];
    if (hex.size() != 12) return 2;
    for (int i = 0; i < 6; ++i) permanent[i] = uint8_t(std::strtoul(hex.substr(i * 2, 2).c_str(), nullptr, 16));
    permanentOk = true;
  }
  LanAnswers::Mac current{};
  if (LanAnswers::ReadInterfaceMac(argv[1], current))
    std::printf("current %s\n", Text(current).c_str());
  else
    std::printf("current none\n");
  std::printf("own %s\n", Text(LanAnswers::OwnMac(permanentOk, permanent, argv[1])).c_str());
  return 0;
}
