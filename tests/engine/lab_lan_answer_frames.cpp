// Prints LAN answers built for fixed requests, one frame per line as
// "<name> <hex>", so a test can check them with another packet decoder.
#include "engine/LanAnswers.h"

#include <cstdio>
#include <vector>

namespace {
using Bytes = std::vector<uint8_t>;
const LanAnswers::Mac kOwn = {0x52, 0x54, 0x00, 0xAA, 0xBB, 0xCC};

// Writes the name, a space, then each of the frame's `length` bytes as two lowercase hex digits
// with no separators, so one answer frame fills one line.
void Print(const char* name, const LanAnswers::Frame& f) {
  std::printf("%s ", name);
  for (size_t i = 0; i < f.length; ++i) std::printf("%02x", f.data[i]);
  std::printf("\n");
}

// Starts from `length` zero bytes and copies each span's bytes to its offset, so only the listed
// fields are set.
Bytes Frame(std::initializer_list<std::pair<size_t, Bytes>> spans, size_t length) {
  Bytes f(length, 0);
  for (const auto& s : spans)
    for (size_t i = 0; i < s.second.size(); ++i) f[s.first + i] = s.second[i];
  return f;
}
}  // namespace

int main() {
  LanAnswers answers;
  const Bytes gc = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const Bytes ps = {0x00, 0x04, 0x1F, 0x10, 0x20, 0x30};
  const Bytes sw = {0x98, 0xB6, 0xE9, 0x00, 0x0C, 0x0D};

  // Offset 6 is the Ethernet source, 46 the DHCP transaction id, and 282 option 53 (message type
  // 1, discover) followed by the end option.
  Bytes discover = Frame({{6, gc}, {46, {0xA1, 0xB2, 0xC3, 0xD4}}, {282, {53, 1, 1, 255}}}, 300);
  Print("gamecube-offer", answers.AnswerDhcp(discover.data(), discover.size(), 9, kOwn));
  Bytes request = Frame({{6, ps}, {46, {0, 0, 0, 9}}, {282, {53, 1, 3, 255}}}, 300);
  Print("playstation-ack", answers.AnswerDhcp(request.data(), request.size(), 7, kOwn));
  // Sender IPv4 at offset 28, target IPv4 at 38.
  Bytes arp = Frame({{6, ps}, {28, {192, 168, 1, 5}}, {38, {10, 253, 0, 1}}}, 42);
  Print("gateway-arp", answers.AnswerGatewayArp(arp.data(), arp.size(), 253, kOwn));
  // IPv4 source at 26, UDP source port at 34, DNS id at 42.
  Bytes query = Frame({{6, sw}, {26, {10, 254, 0x0C, 0x0D}}, {34, {0xC3, 0x5A}}, {42, {0xBE, 0xEF}}}, 80);
  Print("dns", answers.AnswerDns(query.data(), query.size(), kOwn));
  // Offset 38 is the TCP sequence number, here all ones.
  Bytes syn = Frame({{6, sw}, {26, {10, 254, 0x0C, 0x0D}}, {34, {0xD4, 0x31}}, {38, {0xFF, 0xFF, 0xFF, 0xFF}}}, 74);
  Print("syn-ack", answers.AnswerSyn(syn.data(), syn.size(), kOwn));
  return 0;
}
