// Golden-frame tests of the forged LAN answers. Every checksum is checked
// against a computation written here, never against LanAnswers::Checksum, and
// the DNS answer is parsed here on its own, following its compression
// pointers.
#include "engine/LanAnswers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Mac = LanAnswers::Mac;

// Passed as the own MAC to the answers; replies carry it as their Ethernet source.
const Mac kOwnMac = {0x52, 0x54, 0x00, 0xAA, 0xBB, 0xCC};
const Mac kGamecubeMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Copies the answer's bytes into a vector the test owns.
Bytes ToBytes(const LanAnswers::Frame& f) { return Bytes(f.data, f.data + f.length); }

uint16_t Be16(const Bytes& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
uint32_t Be32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
// No bounds check: callers keep at + n within the vector.
Bytes Slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes MacBytes(const Mac& m) { return Bytes(m.begin(), m.end()); }

// One's complement sum, folding the carry back after every word.
uint16_t OnesComplementSum(const Bytes& data) {
  uint16_t acc = 0;
  for (size_t i = 0; i < data.size(); i += 2) {
    uint16_t word = uint16_t(data[i] << 8);
    if (i + 1 < data.size()) word |= data[i + 1];
    uint32_t t = uint32_t(acc) + word;
    acc = uint16_t((t & 0xFFFF) + (t >> 16));
  }
  return acc;
}

// The checksum a header must carry: the complement of the sum with the field
// taken as zero.
uint16_t ExpectedChecksum(Bytes data, size_t fieldAt) {
  // The vector is taken by value, so zeroing the field does not touch the caller's bytes.
  data[fieldAt] = 0;
  data[fieldAt + 1] = 0;
  return uint16_t(~OnesComplementSum(data));
}

void ExpectValidIpChecksum(const Bytes& frame) {
  Bytes header = Slice(frame, 14, 20);
  // Checks both ways: the stored field equals the computed value, and summing the header with the
  // field in place gives 0xFFFF, as any valid checksum does.
  EXPECT_EQ(Be16(frame, 24), ExpectedChecksum(header, 10));
  EXPECT_EQ(OnesComplementSum(header), 0xFFFF);
}

void ExpectValidTcpChecksum(const Bytes& frame) {
  // IP total length minus the 20-byte IP header gives the segment length; for the 74-byte SYN-ACK,
  // 60 - 20 = 40.
  size_t tcpLength = Be16(frame, 16) - 20;
  // The pseudo-header is source and destination addresses (frame 26..33), a zero byte, protocol 6
  // and the TCP length, 12 bytes in all. The TCP checksum at segment offset 16 is therefore at
  // pseudo offset 28 and frame offset 34 + 16 = 50.
  Bytes pseudo =
      Cat({Slice(frame, 26, 8), Bytes{0, 6, uint8_t(tcpLength >> 8), uint8_t(tcpLength)}, Slice(frame, 34, tcpLength)});
  EXPECT_EQ(Be16(frame, 50), ExpectedChecksum(pseudo, 12 + 16));
  EXPECT_EQ(OnesComplementSum(pseudo), 0xFFFF);
}

// Compares a frame with zeros except for the given spans, naming the first
// offset that differs.
void ExpectFrame(const Bytes& frame, size_t length, const std::vector<std::pair<size_t, Bytes>>& spans) {
  // ASSERT stops at the first differing byte, so a shifted frame reports one offset instead of
  // hundreds.
  ASSERT_EQ(frame.size(), length);
  Bytes expected(length, 0);
  for (const auto& span : spans) {
    ASSERT_LE(span.first + span.second.size(), length);
    // Spans are copied in order, so a later overlapping span wins.
    std::copy(span.second.begin(), span.second.end(), expected.begin() + span.first);
  }
  for (size_t i = 0; i < length; ++i) {
    ASSERT_EQ(int(frame[i]), int(expected[i])) << "at offset " << i;
  }
}

// Requests as consoles send them.

Bytes DhcpRequest(const Mac& mac, uint8_t type, uint32_t xid, Bytes requestedAddress = {}) {
  // 342 bytes: 14 Ethernet + 20 IP + 8 UDP + 300 DHCP. IP total 328 = 342 - 14, and UDP length
  // 0x134 = 308 = 328 - 20.
  Bytes f(342, 0);
  std::fill(f.begin(), f.begin() + 6, 0xFF);
  std::copy(mac.begin(), mac.end(), f.begin() + 6);
  f[12] = 0x08;
  f[14] = 0x45;
  f[16] = 0x01;
  f[17] = 0x48;  // total length 328
  f[22] = 64;
  f[23] = 17;
  std::fill(f.begin() + 30, f.begin() + 34, 0xFF);
  f[35] = 68;
  f[37] = 67;
  f[38] = 0x01;
  f[39] = 0x34;
  // op 1 (request), hardware type 1, address length 6. Then xid at 46, client MAC at 70, magic
  // cookie at 278, options from 282.
  f[42] = 1;
  f[43] = 1;
  f[44] = 6;
  f[46] = uint8_t(xid >> 24);
  f[47] = uint8_t(xid >> 16);
  f[48] = uint8_t(xid >> 8);
  f[49] = uint8_t(xid);
  std::copy(mac.begin(), mac.end(), f.begin() + 70);
  const uint8_t cookie[] = {0x63, 0x82, 0x53, 0x63};
  std::copy(cookie, cookie + 4, f.begin() + 278);
  // Option 53 carries the message type, optional option 50 the requested address, and 255 ends the
  // list. Bytes after it stay zero.
  size_t at = 282;
  f[at++] = 53;
  f[at++] = 1;
  f[at++] = type;
  if (!requestedAddress.empty()) {
    f[at++] = 50;
    f[at++] = 4;
    for (uint8_t b : requestedAddress) f[at++] = b;
  }
  f[at] = 255;
  return f;
}

Bytes ArpRequest(const Mac& mac, Bytes senderAddress, Bytes targetAddress) {
  // 6 + 6 + 10 + 6 + 4 + 6 + 4 = 42 bytes, with the sender MAC repeated in the ARP body and a zero
  // target MAC.
  Bytes f = Cat({Bytes(6, 0xFF),
                 MacBytes(mac),
                 {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01},
                 MacBytes(mac),
                 senderAddress,
                 Bytes(6, 0),
                 targetAddress});
  return f;  // 42 bytes: veth does not pad
}

Bytes Ipv4Udp(const Mac& mac, Bytes source, Bytes destination, uint16_t sourcePort, uint16_t destinationPort,
              const Bytes& payload) {
  // Lengths are derived from the payload, while the IP and UDP checksums are left zero.
  uint16_t udpLength = uint16_t(8 + payload.size());
  uint16_t total = uint16_t(20 + udpLength);
  return Cat({Bytes{0x00, 0x00, 0x0C, 0x9F, 0xF0, 0x01},
              MacBytes(mac),
              {0x08, 0x00},
              {0x45, 0x00, uint8_t(total >> 8), uint8_t(total), 0x12, 0x34, 0x40, 0x00, 64, 17, 0, 0},
              source,
              destination,
              {uint8_t(sourcePort >> 8), uint8_t(sourcePort), uint8_t(destinationPort >> 8), uint8_t(destinationPort),
               uint8_t(udpLength >> 8), uint8_t(udpLength), 0, 0},
              payload});
}

Bytes DnsQuery(const Mac& mac, Bytes source, uint16_t sourcePort, uint16_t id) {
  Bytes dns = Cat({{uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0},
                   {5, 'c', 't', 'e', 's', 't', 2, 'q', 'q', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0},
                   {0, 1, 0, 1}});
  return Ipv4Udp(mac, source, {10, 254, 0, 1}, sourcePort, 53, dns);
}

Bytes TcpSyn(const Mac& mac, Bytes source, uint16_t sourcePort, Bytes sequence) {
  // IP total 0x3C = 60 = 20 IP + 40 TCP. The data offset 0xA0 gives 10 words, flags 0x02 mark SYN,
  // and the destination port is 80. The 20 option bytes are MSS, SACK permitted, timestamps with
  // tsval 1 and echo 0, NOP and window scale.
  return Cat({Bytes{0x00, 0x00, 0x0C, 0x9F, 0xF0, 0x01},
              MacBytes(mac),
              {0x08, 0x00},
              {0x45, 0x00, 0x00, 0x3C, 0x56, 0x78, 0x40, 0x00, 64, 6, 0, 0},
              source,
              {10, 254, 0, 1},
              {uint8_t(sourcePort >> 8), uint8_t(sourcePort), 0, 80},
              sequence,
              {0, 0, 0, 0, 0xA0, 0x02, 0xFA, 0xF0, 0, 0, 0, 0},
              {0x02, 0x04, 0x05, 0xB4, 0x04, 0x02, 0x08, 0x0A, 0, 0, 0, 1, 0, 0, 0, 0, 0x01, 0x03, 0x03, 0x07}});
}

// ---------------------------------------------------------------------------
// DHCP

std::vector<std::pair<size_t, Bytes>> DhcpSpans(const Mac& client, const Mac& own, uint8_t s, uint16_t ipChecksum,
                                                uint32_t xid, uint8_t messageType, Bytes router) {
  // IP total 0x14A = 330 ends the datagram at frame byte 344, and UDP 0x136 = 310 = 330 - 20. The
  // address at 58 is 10.s followed by the client's last two MAC bytes, and the source is 10.s.0.1
  // to broadcast. Options run from 282 to the end byte at 343.
  return {
      {0, MacBytes(client)},
      {6, MacBytes(own)},
      {12, {0x08, 0x00}},
      {14, {0x45, 0x00, 0x01, 0x4A, 0xB4, 0xCE, 0x00, 0x00, 128, 17, uint8_t(ipChecksum >> 8), uint8_t(ipChecksum)}},
      {26, {10, s, 0, 1}},
      {30, {255, 255, 255, 255}},
      {34, {0, 67, 0, 68, 0x01, 0x36, 0, 0}},
      {42, {2, 1, 6, 0}},
      {46, {uint8_t(xid >> 24), uint8_t(xid >> 16), uint8_t(xid >> 8), uint8_t(xid)}},
      {58, {10, s, client[4], client[5]}},
      {70, MacBytes(client)},
      {278, {0x63, 0x82, 0x53, 0x63}},
      {282, {53, 1, messageType}},
      {285, {54, 4, 10, s, 0, 1}},
      {291, {1, 4, 255, 255, 0, 0}},
      {297, Cat({{3, 4}, router})},
      {303, {6, 4, 10, s, 0, 1}},
      {309, {58, 4, 0xFF, 0xFF, 0xFF, 0xFF}},
      {315, {59, 4, 0xFF, 0xFF, 0xFF, 0xFF}},
      {321, {51, 4, 0xFF, 0xFF, 0xFF, 0xFF}},
      {327, {46, 1, 4}},
      {330, {15, 11, 'm', 'i', '-', 'r', 'e', 'l', '-', 'z', 'u', 'v', 0}},
      {343, {255}},
  };
}

TEST(LanAnswersDhcp, GamecubeDiscoverGetsOfferInItsFamilyPlan) {
  LanAnswers answers;
  Bytes request = DhcpRequest(kGamecubeMac, 1, 0xA1B2C3D4);
  // Console type 9 selects subnet 254.
  LanAnswers::Frame f = answers.AnswerDhcp(request.data(), request.size(), 9, kOwnMac);
  ASSERT_TRUE(f);
  Bytes frame = ToBytes(f);
  ASSERT_EQ(frame.size(), 346u);
  // Offered 10.254.68.85 (0x44 = 68, 0x55 = 85); every other byte as laid out,
  // including the two zero bytes after the IP datagram.
  ExpectFrame(frame, 346, DhcpSpans(kGamecubeMac, kOwnMac, 254, 0x79D6, 0xA1B2C3D4, 2, {10, 254, 0, 1}));
  EXPECT_EQ(Slice(frame, 58, 4), (Bytes{10, 254, 68, 85}));
  EXPECT_EQ(frame[344], 0);
  EXPECT_EQ(frame[345], 0);
  ExpectValidIpChecksum(frame);
  // The IP and UDP lengths end where the options end.
  EXPECT_EQ(14u + Be16(frame, 16), 344u);
  EXPECT_EQ(34u + Be16(frame, 38), 344u);
}

TEST(LanAnswersDhcp, EveryGroupHasItsSubnetFixedChecksumAndMessageTypes) {
  struct Case {
    int32_t consoleType;
    uint8_t s;
    uint16_t ipChecksum;
    Bytes ackRouter;
  };
  const Case cases[] = {
      {1, 252, 0x79D8, {10, 252, 0, 1}},  {2, 252, 0x79D8, {10, 252, 0, 1}},  {3, 252, 0x79D8, {10, 252, 0, 1}},
      {6, 253, 0x79D7, {192, 168, 0, 1}}, {7, 253, 0x79D7, {192, 168, 0, 1}}, {8, 253, 0x79D7, {192, 168, 0, 1}},
      {9, 254, 0x79D6, {10, 254, 0, 1}},  {10, 254, 0x79D6, {10, 254, 0, 1}},
  };
  const Mac client = {0x00, 0x0D, 0x3A, 0x01, 0xFE, 0x07};
  for (const Case& c : cases) {
    SCOPED_TRACE("console type " + std::to_string(c.consoleType));
    LanAnswers answers;
    Bytes discover = DhcpRequest(client, 1, 0x01020304);
    Bytes offer = ToBytes(answers.AnswerDhcp(discover.data(), discover.size(), c.consoleType, kOwnMac));
    ExpectFrame(offer, 346, DhcpSpans(client, kOwnMac, c.s, c.ipChecksum, 0x01020304, 2, {10, c.s, 0, 1}));
    ExpectValidIpChecksum(offer);

    // Type 3 (request) for the address the offer gives.
    Bytes request = DhcpRequest(client, 3, 0x05060708, {10, c.s, 0xFE, 0x07});
    Bytes ack = ToBytes(answers.AnswerDhcp(request.data(), request.size(), c.consoleType, kOwnMac));
    ExpectFrame(ack, 346, DhcpSpans(client, kOwnMac, c.s, c.ipChecksum, 0x05060708, 5, c.ackRouter));
    ExpectValidIpChecksum(ack);
  }
}

TEST(LanAnswersDhcp, PlaystationAcknowledgementNamesAnotherRouterThanItsOffer) {
  LanAnswers answers;
  const Mac ps = {0x00, 0x04, 0x1F, 0x10, 0x20, 0x30};
  Bytes discover = DhcpRequest(ps, 1, 7);
  Bytes offer = ToBytes(answers.AnswerDhcp(discover.data(), discover.size(), 7, kOwnMac));
  Bytes request = DhcpRequest(ps, 3, 8);
  Bytes ack = ToBytes(answers.AnswerDhcp(request.data(), request.size(), 7, kOwnMac));
  EXPECT_EQ(Slice(offer, 297, 6), (Bytes{3, 4, 10, 253, 0, 1}));
  EXPECT_EQ(Slice(ack, 297, 6), (Bytes{3, 4, 192, 168, 0, 1}));
  EXPECT_EQ(offer[284], 2);
  EXPECT_EQ(ack[284], 5);
  EXPECT_EQ(Slice(ack, 58, 4), (Bytes{10, 253, 0x20, 0x30}));
}

TEST(LanAnswersDhcp, RequestForAnotherAddressIsAcknowledgedWithTheFamilyAddress) {
  LanAnswers answers;
  const Mac sw = {0x98, 0xB6, 0xE9, 0x00, 0x0A, 0x0B};
  Bytes request = DhcpRequest(sw, 3, 0xCAFEBABE, {192, 168, 1, 77});
  request[54] = 192;  // client address: what it had before
  request[55] = 168;
  request[56] = 1;
  request[57] = 77;
  Bytes ack = ToBytes(answers.AnswerDhcp(request.data(), request.size(), 10, kOwnMac));
  ASSERT_EQ(ack.size(), 346u);
  EXPECT_EQ(ack[284], 5);
  EXPECT_EQ(Slice(ack, 58, 4), (Bytes{10, 254, 10, 11}));
  EXPECT_EQ(Slice(ack, 54, 4), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(Be32(ack, 46), 0xCAFEBABEu);
}

TEST(LanAnswersDhcp, ConsolesWithoutAGroupGetNoAnswer) {
  LanAnswers answers;
  Bytes discover = DhcpRequest(kGamecubeMac, 1, 1);
  // Types between and beyond the groups, including negatives, give a false Frame.
  for (int32_t type : {0, 4, 5, 11, 12, 254, 255, -1}) {
    EXPECT_FALSE(answers.AnswerDhcp(discover.data(), discover.size(), type, kOwnMac)) << type;
  }
}

TEST(LanAnswersDhcp, LaterAnswerOverwritesEveryPatchedField) {
  LanAnswers answers;
  const Mac first = {0x00, 0x09, 0xBF, 0x01, 0x02, 0x03};
  const Mac second = {0x00, 0x09, 0xBF, 0x0A, 0x0B, 0x0C};
  const Mac otherOwn = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
  Bytes one = DhcpRequest(first, 1, 0x11111111);
  answers.AnswerDhcp(one.data(), one.size(), 9, kOwnMac);
  Bytes two = DhcpRequest(second, 1, 0x22222222);
  // Every span is checked against second and otherOwn, so no byte of the first client's MAC, xid
  // or own MAC may remain.
  Bytes offer = ToBytes(answers.AnswerDhcp(two.data(), two.size(), 9, otherOwn));
  ExpectFrame(offer, 346, DhcpSpans(second, otherOwn, 254, 0x79D6, 0x22222222, 2, {10, 254, 0, 1}));
}

// ---------------------------------------------------------------------------
// Gateway ARP reply, also sent again for DHCP message types other than 1 and 3

std::vector<std::pair<size_t, Bytes>> ArpSpans(const Bytes& destination, const Mac& own, Bytes sender,
                                               const Bytes& targetMac, Bytes target) {
  // An ARP reply (opcode 2): own MAC as sender at 22, sender IP at 28, target MAC at 32, target IP
  // at 38, and 18 fixed trailer bytes that pad to 60.
  return {
      {0, destination},
      {6, MacBytes(own)},
      {12, {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x02}},
      {22, MacBytes(own)},
      {28, sender},
      {32, targetMac},
      {38, target},
      {42,
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0xDE, 0xAD, 0xBF}},
  };
}

TEST(LanAnswersArp, GatewayRequestFromForeignAddressIsAnsweredInTheFamilyPlan) {
  LanAnswers answers;
  const Mac ps = {0x00, 0x04, 0x1F, 0x10, 0x20, 0x30};
  Bytes request = ArpRequest(ps, {192, 168, 1, 5}, {10, 253, 0, 1});
  Bytes reply = ToBytes(answers.AnswerGatewayArp(request.data(), request.size(), 253, kOwnMac));
  ExpectFrame(reply, 60, ArpSpans(MacBytes(ps), kOwnMac, {10, 253, 0, 1}, MacBytes(ps), {10, 253, 1, 5}));
}

TEST(LanAnswersArp, DhcpInformAndReleaseResendTheGatewayReplyWithItsLeftovers) {
  LanAnswers answers;
  const Mac ps = {0x00, 0x04, 0x1F, 0x10, 0x20, 0x30};
  const Mac gc = {0x00, 0x09, 0xBF, 0x44, 0x55, 0x66};
  const Mac xbox = {0x00, 0x50, 0xF2, 0x01, 0x02, 0x03};

  // Before any gateway reply: to everyone, about 10.s.0.1 on both sides.
  Bytes inform = DhcpRequest(ps, 8, 1);
  // Type 8 (inform) with console type 7, so subnet 253.
  Bytes first = ToBytes(answers.AnswerDhcp(inform.data(), inform.size(), 7, kOwnMac));
  ExpectFrame(first, 60, ArpSpans(Bytes(6, 0xFF), kOwnMac, {10, 253, 0, 1}, Bytes(6, 0), {10, 253, 0, 1}));
  Bytes release = DhcpRequest(xbox, 7, 2);
  // Type 7 (release) with console type 1, so subnet 252.
  Bytes second = ToBytes(answers.AnswerDhcp(release.data(), release.size(), 1, kOwnMac));
  ExpectFrame(second, 60, ArpSpans(Bytes(6, 0xFF), kOwnMac, {10, 252, 0, 1}, Bytes(6, 0), {10, 252, 0, 1}));

  // After a gateway reply to the Gamecube, a release of another console sends
  // that reply again: still to the Gamecube, with the subnet of the releasing
  // console and the own MAC of now.
  Bytes arp = ArpRequest(gc, {10, 254, 7, 9}, {10, 254, 0, 1});
  // This reply is what later resends repeat: its destination, target MAC and host part 7.9 stay,
  // while the subnet comes from each call's console type and the own MAC from its argument.
  answers.AnswerGatewayArp(arp.data(), arp.size(), 254, kOwnMac);
  const Mac otherOwn = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
  Bytes again = ToBytes(answers.AnswerDhcp(release.data(), release.size(), 3, otherOwn));
  ExpectFrame(again, 60, ArpSpans(MacBytes(gc), otherOwn, {10, 252, 0, 1}, MacBytes(gc), {10, 252, 7, 9}));

  // A DHCP decline (type 4) of a Playstation: the same frame again.
  Bytes decline = DhcpRequest(ps, 4, 3);
  // Console type 8 selects 253, replacing the 252 of the previous resend.
  Bytes third = ToBytes(answers.AnswerDhcp(decline.data(), decline.size(), 8, otherOwn));
  ExpectFrame(third, 60, ArpSpans(MacBytes(gc), otherOwn, {10, 253, 0, 1}, MacBytes(gc), {10, 253, 7, 9}));
}

// ---------------------------------------------------------------------------
// Switch connection test: TCP SYN-ACK

TEST(LanAnswersSyn, SynAckGoldenFrameAndChecksums) {
  LanAnswers answers;
  const Mac sw = {0x98, 0xB6, 0xE9, 0x12, 0x34, 0x56};
  Bytes syn = TcpSyn(sw, {10, 254, 0x34, 0x56}, 0xD431, {0x12, 0x34, 0x56, 0x78});
  // Expected: TTL 57, DF set, IP id 0 and source port 80. The ack is seq + 1 = 0x12345679, the
  // header is 40 bytes with flags 0x12 (SYN and ACK), and the window is 0x7120.
  Bytes reply = ToBytes(answers.AnswerSyn(syn.data(), syn.size(), kOwnMac));
  ASSERT_EQ(reply.size(), 74u);
  // Checksums checked below; copy them so the golden comparison covers the rest.
  ExpectFrame(reply, 74,
              {{0, MacBytes(sw)},
               {6, MacBytes(kOwnMac)},
               {12, {0x08, 0x00, 0x45, 0x00, 0x00, 60, 0x00, 0x00, 0x40, 0x00, 57, 6}},
               {24, Slice(reply, 24, 2)},
               {26, {10, 254, 0, 1, 10, 254, 0x34, 0x56}},
               {34, {0, 80, 0xD4, 0x31, 0xDB, 0x8E, 0x0A, 0xAE, 0x12, 0x34, 0x56, 0x79, 0xA0, 0x12, 0x71, 0x20}},
               {50, Slice(reply, 50, 2)},
               // The echo reply carries the SYN's own timestamp (00 00 00 01).
               {52, {0,    0,    0x02, 0x04, 0x05, 0xB4, 0x04, 0x02, 0x08, 0x0A, 0xF7,
                     0x7B, 0xEC, 0x19, 0x00, 0x00, 0x00, 0x01, 0x01, 0x03, 0x03, 0x07}}});
  ExpectValidIpChecksum(reply);
  ExpectValidTcpChecksum(reply);
}

// A TCP that sent a timestamp refuses a SYN-ACK that does not echo it; a SYN
// without one gets the fixed echo of the frame. The options are walked only
// within the TCP header and within the frame.
TEST(LanAnswersSyn, TimestampEchoFollowsTheSyn) {
  // kFixed is the echo used whenever no timestamp option is found within bounds.
  const Bytes kFixed = {0x3D, 0xF4, 0x95, 0x35};
  const Bytes kTsval = {0xCA, 0xFE, 0xBA, 0xBE};
  const Bytes kTimestamps = Cat({{0x08, 0x0A}, kTsval, {0, 0, 0, 0}});
  struct Case {
    const char* name;
    Bytes options;       // after the 20-byte TCP header, at frame offset 54
    uint8_t dataOffset;  // TCP header length in 32-bit words
    size_t frameLength;  // 0: the whole segment
    Bytes echo;
  };
  const Case cases[] = {
      {"MSS, SACK permitted, timestamps, NOP, window scale",
       Cat({{0x02, 0x04, 0x05, 0xB4, 0x04, 0x02}, kTimestamps, {0x01, 0x03, 0x03, 0x07}}), 10, 0, kTsval},
      {"timestamps ending exactly at the end of the header", Cat({{0x01, 0x01}, kTimestamps}), 8, 0, kTsval},
      {"timestamps ending exactly at the end of the frame", Cat({{0x01, 0x01}, kTimestamps, {0x01, 0x01, 0x01, 0x01}}),
       9, 66, kTsval},
      {"MSS and two NOPs: no timestamps", {0x02, 0x04, 0x05, 0xB4, 0x01, 0x01, 0x00, 0x00}, 7, 0, kFixed},
      {"timestamps one byte past the end of the header", Cat({{0x01, 0x01, 0x01}, kTimestamps, {0x00, 0x00, 0x00}}), 8,
       0, kFixed},
      {"options that claim more room than the frame has", Cat({{0x01, 0x01}, kTimestamps}), 8, 64, kFixed},
      {"timestamps after the end-of-options", Cat({{0x00, 0x01}, kTimestamps}), 8, 0, kFixed},
      {"an option of length 1 ends the walk", Cat({{0x05, 0x01}, kTimestamps}), 8, 0, kFixed},
  };
  LanAnswers answers;
  const Mac sw = {0x98, 0xB6, 0xE9, 0x00, 0x00, 0x02};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes syn = TcpSyn(sw, {10, 254, 0, 2}, 40000, {0, 0, 0, 7});
    // Cut to Ethernet, IP and bare TCP header (14 + 20 + 20 = 54), then append the case's options.
    syn.resize(54);
    syn.insert(syn.end(), c.options.begin(), c.options.end());
    const size_t segment = syn.size() - 34;
    // The IP length follows the appended bytes, while the data offset is written on its own, so
    // the header can claim more or less room than the options fill.
    syn[16] = uint8_t((20 + segment) >> 8);  // IP total length
    syn[17] = uint8_t(20 + segment);
    syn[46] = uint8_t(c.dataOffset << 4);
    // A frameLength shorter than the claims cuts the frame. For example, offset 8 is 32 bytes and
    // ends at 66, but the frame ends at 64, so the timestamp option is not read. With offset 9 and
    // length 66, the two NOPs and the 10-byte option end exactly at 66 and are read.
    if (c.frameLength != 0) syn.resize(c.frameLength);
    // A buffer of exactly the frame's length, so a read past it is seen.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[syn.size()]);
    std::copy(syn.begin(), syn.end(), exact.get());
    Bytes reply = ToBytes(answers.AnswerSyn(exact.get(), syn.size(), kOwnMac));
    ASSERT_EQ(reply.size(), 74u);
    // The reply's echo field is at 66: options start at 54 with MSS (4), SACK permitted (2), then
    // 08 0A and tsval (6), so the echo starts at 54 + 12.
    EXPECT_EQ(Slice(reply, 66, 4), c.echo);
    ExpectValidTcpChecksum(reply);
  }
}

TEST(LanAnswersSyn, AcknowledgementIsSequencePlusOneModulo32Bits) {
  struct Case {
    Bytes sequence;
    Bytes acknowledgement;
  };
  // Addition is modulo 2^32, so 0xFFFFFFFF wraps to 0. A carry runs across bytes, as 0x00FFFFFF
  // becomes 0x01000000.
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0xFF}, {0x00, 0x00, 0x01, 0x00}},
      {{0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00, 0x00}},
      {{0x00, 0xFF, 0xFF, 0xFF}, {0x01, 0x00, 0x00, 0x00}},
      {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x01}},
  };
  LanAnswers answers;
  const Mac sw = {0x98, 0xB6, 0xE9, 0x00, 0x00, 0x01};
  uint16_t port = 40000;
  for (const Case& c : cases) {
    Bytes syn = TcpSyn(sw, {10, 254, 0, 1}, port, c.sequence);
    Bytes reply = ToBytes(answers.AnswerSyn(syn.data(), syn.size(), kOwnMac));
    ASSERT_EQ(reply.size(), 74u);
    EXPECT_EQ(Slice(reply, 42, 4), c.acknowledgement);
    // The source port changes per case, so the reply's destination port at 36 proves it is echoed,
    // not fixed.
    EXPECT_EQ(Be16(reply, 36), port);
    ExpectValidIpChecksum(reply);
    ExpectValidTcpChecksum(reply);
    ++port;
  }
}

// ---------------------------------------------------------------------------
// Switch connection test: DNS answer

struct DnsRecord {
  std::string name;
  uint16_t type = 0, klass = 0;
  uint32_t ttl = 0;
  std::string target;  // CNAME data
  // Filled only for non-CNAME records; target is filled only for type 5.
  Bytes address;       // A data
};

struct DnsMessage {
  uint16_t id = 0, flags = 0;
  std::string question;
  uint16_t questionType = 0, questionClass = 0;
  std::vector<DnsRecord> answers;
  // Offset just past the last answer, which the test compares with the message size to rule out
  // trailing bytes.
  size_t end = 0;
};

// Reads a possibly compressed name at `at` (DNS offset) and moves `at` past it.
std::string ReadName(const Bytes& dns, size_t& at) {
  std::string name;
  size_t pos = at;
  bool jumped = false;
  // Labels and pointers both count as hops, so at most 32 are followed in all. A pointer must also
  // point strictly earlier.
  for (int hops = 0; hops < 32; ++hops) {
    if (pos >= dns.size()) throw std::runtime_error("name runs past the message");
    uint8_t len = dns[pos];
    // Top two bits set make a pointer with a 14-bit offset: C0 0C is offset 12, the first name
    // after the header.
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= dns.size()) throw std::runtime_error("cut pointer");
      size_t target = size_t(len & 0x3F) << 8 | dns[pos + 1];
      if (target >= pos) throw std::runtime_error("pointer does not point back");
      // Only the first pointer moves `at`, since the bytes reached by jumping belong to an earlier
      // name.
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    // The label types 0x40 and 0x80 are rejected.
    if (len & 0xC0) throw std::runtime_error("bad label type");
    if (len == 0) {
      if (!jumped) at = pos + 1;
      return name;
    }
    if (pos + 1 + len > dns.size()) throw std::runtime_error("label runs past the message");
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(&dns[pos + 1]), len);
    pos += 1 + len;
  }
  throw std::runtime_error("pointer loop");
}

DnsMessage ParseDns(const Bytes& dns) {
  DnsMessage m;
  if (dns.size() < 12) throw std::runtime_error("short header");
  m.id = Be16(dns, 0);
  m.flags = Be16(dns, 2);
  // Exactly one question and no authority or additional records are accepted, matching what the
  // answer is expected to carry.
  if (Be16(dns, 4) != 1) throw std::runtime_error("question count");
  uint16_t answers = Be16(dns, 6);
  if (Be16(dns, 8) != 0 || Be16(dns, 10) != 0) throw std::runtime_error("authority/additional");
  size_t at = 12;
  m.question = ReadName(dns, at);
  m.questionType = Be16(dns, at);
  m.questionClass = Be16(dns, at + 2);
  at += 4;
  for (uint16_t i = 0; i < answers; ++i) {
    DnsRecord r;
    r.name = ReadName(dns, at);
    // Ten bytes follow the name: type, class, 32-bit TTL and data length.
    if (at + 10 > dns.size()) throw std::runtime_error("short record");
    r.type = Be16(dns, at);
    r.klass = Be16(dns, at + 2);
    r.ttl = Be32(dns, at + 4);
    size_t rdLength = Be16(dns, at + 8);
    at += 10;
    if (at + rdLength > dns.size()) throw std::runtime_error("record data runs past the message");
    if (r.type == 5) {
      size_t dataAt = at;
      // CNAME data is itself a name that may use pointers, and its parsed extent must equal the
      // data length exactly.
      r.target = ReadName(dns, dataAt);
      if (dataAt != at + rdLength) throw std::runtime_error("CNAME data length");
    } else {
      r.address = Slice(dns, at, rdLength);
    }
    at += rdLength;
    m.answers.push_back(r);
  }
  m.end = at;
  return m;
}

TEST(LanAnswersDns, AnswerEchoesIdAndPortAndCarriesFourAnswers) {
  LanAnswers answers;
  const Mac sw = {0x98, 0xB6, 0xE9, 0x00, 0x0C, 0x0D};
  Bytes query = DnsQuery(sw, {10, 254, 0x0C, 0x0D}, 0xC35A, 0xBEEF);
  Bytes reply = ToBytes(answers.AnswerDns(query.data(), query.size(), kOwnMac));
  ASSERT_EQ(reply.size(), LanAnswers::kDnsFrameLength);

  EXPECT_EQ(Slice(reply, 0, 6), MacBytes(sw));
  EXPECT_EQ(Slice(reply, 6, 6), MacBytes(kOwnMac));
  EXPECT_EQ(Slice(reply, 12, 4), (Bytes{0x08, 0x00, 0x45, 0x00}));
  // IP total = frame - 14 and UDP length = frame - 34, so no padding follows the datagram.
  EXPECT_EQ(Be16(reply, 16), reply.size() - 14);
  EXPECT_EQ(Slice(reply, 18, 6), (Bytes{0x42, 0x87, 0x00, 0x00, 57, 17}));
  EXPECT_EQ(Slice(reply, 26, 8), (Bytes{10, 254, 0, 1, 10, 254, 0x0C, 0x0D}));
  EXPECT_EQ(Be16(reply, 34), 53);
  EXPECT_EQ(Be16(reply, 36), 0xC35A);
  EXPECT_EQ(Be16(reply, 38), reply.size() - 34);
  EXPECT_EQ(Be16(reply, 40), 0);  // no UDP checksum
  ExpectValidIpChecksum(reply);

  // The DNS message starts after 14 Ethernet + 20 IP + 8 UDP = 42 bytes.
  DnsMessage m = ParseDns(Slice(reply, 42, reply.size() - 42));
  EXPECT_EQ(m.end, reply.size() - 42);
  EXPECT_EQ(m.id, 0xBEEF);
  // 0x8180: a response with recursion desired and available and no error.
  EXPECT_EQ(m.flags, 0x8180);
  // The frame's own question, not the query's.
  EXPECT_EQ(m.question, LanAnswers::kConnectionTestHost);
  EXPECT_EQ(m.question.compare(0, 6, "ctest."), 0);
  // Offset 55 is 42 + 12 header + 1 length byte, where the first label's text begins.
  EXPECT_EQ(std::string(reply.begin() + 55, reply.begin() + 60), "ctest");
  EXPECT_EQ(m.questionType, 1);
  EXPECT_EQ(m.questionClass, 1);
  ASSERT_EQ(m.answers.size(), 4u);
  const DnsRecord& a1 = m.answers[0];
  const DnsRecord& a2 = m.answers[1];
  EXPECT_EQ(a1.name, m.question);
  EXPECT_EQ(a1.type, 5);
  EXPECT_EQ(a1.klass, 1);
  // The first CNAME has TTL 540; the second CNAME and both A records have 60.
  EXPECT_EQ(a1.ttl, 540u);
  EXPECT_EQ(a2.name, a1.target);
  EXPECT_EQ(a2.type, 5);
  EXPECT_EQ(a2.klass, 1);
  EXPECT_EQ(a2.ttl, 60u);
  EXPECT_EQ(a1.target, "ctest-cdn.edge.zuvcdn.invalid");
  EXPECT_EQ(a2.target, "e01.edge.zuvcdn.invalid");
  for (size_t i = 2; i < 4; ++i) {
    const DnsRecord& a = m.answers[i];
    EXPECT_EQ(a.name, a2.target);
    EXPECT_EQ(a.type, 1);
    EXPECT_EQ(a.klass, 1);
    EXPECT_EQ(a.ttl, 60u);
    EXPECT_EQ(a.address, (Bytes{10, 254, 0, 1}));
  }
  // Owners are pointers: to the question, to answer 1's data, to answer 2's data.
  size_t a1At = 42 + 12 + m.question.size() + 2 + 4;
  EXPECT_EQ(Slice(reply, a1At, 2), (Bytes{0xC0, 0x0C}));
}

TEST(LanAnswersDns, TwoAnswersInARowCarryTheSameValidChecksum) {
  LanAnswers answers;
  const Mac sw = {0x98, 0xB6, 0xE9, 0x00, 0x0C, 0x0D};
  Bytes query = DnsQuery(sw, {10, 254, 0x0C, 0x0D}, 1053, 0x0001);
  Bytes first = ToBytes(answers.AnswerDns(query.data(), query.size(), kOwnMac));
  Bytes again = DnsQuery(sw, {10, 254, 0x0C, 0x0D}, 1054, 0x0002);
  Bytes second = ToBytes(answers.AnswerDns(again.data(), again.size(), kOwnMac));
  ExpectValidIpChecksum(first);
  ExpectValidIpChecksum(second);
  // Port and id sit in the UDP and DNS parts and there is no UDP checksum, so the IP checksum does
  // not change between the two.
  EXPECT_EQ(Be16(first, 24), Be16(second, 24));
  EXPECT_EQ(Be16(second, 36), 1054);
  EXPECT_EQ(Be16(second, 42), 0x0002);

  // Another console: another destination, and the checksum follows it.
  const Mac other = {0x98, 0xB6, 0xE9, 0x00, 0xF0, 0xF1};
  Bytes third = DnsQuery(other, {10, 254, 0xF0, 0xF1}, 1055, 0x0003);
  Bytes reply = ToBytes(answers.AnswerDns(third.data(), third.size(), kOwnMac));
  EXPECT_EQ(Slice(reply, 0, 6), MacBytes(other));
  EXPECT_EQ(Slice(reply, 30, 4), (Bytes{10, 254, 0xF0, 0xF1}));
  ExpectValidIpChecksum(reply);
  // The destination address is in the IP header, so the checksum must change with it.
  EXPECT_NE(Be16(reply, 24), Be16(first, 24));
}

// ---------------------------------------------------------------------------
// Short requests: no answer, nothing read past the request. Each request is
// copied into a heap block of exactly its length, so AddressSanitizer stops a
// read one byte beyond it.

LanAnswers::Frame AnswerFromExactCopy(const Bytes& request, size_t length,
                                      const std::function<LanAnswers::Frame(const uint8_t*, size_t)>& answer) {
  // An exact-length heap block, so a read one byte past the request hits unowned memory.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[length]);
  std::memcpy(exact.get(), request.data(), length);
  return answer(exact.get(), length);
}

TEST(LanAnswersShortRequests, EveryLengthBelowWhatAnAnswerReadsGivesNoAnswer) {
  const Mac sw = {0x98, 0xB6, 0xE9, 0x00, 0x0C, 0x0D};
  struct Case {
    const char* what;
    Bytes request;
    size_t needs;
    std::function<LanAnswers::Frame(LanAnswers&, const uint8_t*, size_t)> answer;
  };
  // needs is one past the last byte read. DHCP: the type at 284 gives 285. ARP: sender IP 28..31
  // gives 32. DNS: id at 42..43 gives 44. SYN: sequence 38..41 gives 42.
  const Case cases[] = {
      {"dhcp discover", DhcpRequest(kGamecubeMac, 1, 9), 285,
       [](LanAnswers& a, const uint8_t* d, size_t n) { return a.AnswerDhcp(d, n, 9, kOwnMac); }},
      {"dhcp request", DhcpRequest(kGamecubeMac, 3, 9), 285,
       [](LanAnswers& a, const uint8_t* d, size_t n) { return a.AnswerDhcp(d, n, 10, kOwnMac); }},
      {"dhcp release", DhcpRequest(kGamecubeMac, 7, 9), 285,
       [](LanAnswers& a, const uint8_t* d, size_t n) { return a.AnswerDhcp(d, n, 6, kOwnMac); }},
      {"gateway arp", ArpRequest(sw, {192, 168, 1, 5}, {10, 254, 0, 1}), 32,
       [](LanAnswers& a, const uint8_t* d, size_t n) { return a.AnswerGatewayArp(d, n, 254, kOwnMac); }},
      {"dns", DnsQuery(sw, {10, 254, 0x0C, 0x0D}, 5000, 0x1234), 44,
       [](LanAnswers& a, const uint8_t* d, size_t n) { return a.AnswerDns(d, n, kOwnMac); }},
      {"syn", TcpSyn(sw, {10, 254, 0x0C, 0x0D}, 5000, {0, 0, 0, 1}), 42,
       [](LanAnswers& a, const uint8_t* d, size_t n) { return a.AnswerSyn(d, n, kOwnMac); }},
  };
  EXPECT_EQ(LanAnswers::kDhcpRequestMinLength, 285u);
  EXPECT_EQ(LanAnswers::kArpRequestMinLength, 32u);
  EXPECT_EQ(LanAnswers::kDnsRequestMinLength, 44u);
  EXPECT_EQ(LanAnswers::kSynRequestMinLength, 42u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LanAnswers answers;
    auto run = [&](const uint8_t* d, size_t n) { return c.answer(answers, d, n); };
    // A null pointer with length 0 gives no answer as well.
    EXPECT_FALSE(c.answer(answers, nullptr, 0));
    for (size_t length = 1; length < c.needs; ++length) {
      EXPECT_FALSE(AnswerFromExactCopy(c.request, length, run)) << "length " << length;
    }
    // Exactly the bytes it reads is enough.
    LanAnswers::Frame f = AnswerFromExactCopy(c.request, c.needs, run);
    // At exactly needs bytes an answer is given.
    EXPECT_TRUE(f);
  }
}

TEST(LanAnswersShortRequests, ShortGatewayRequestLeavesTheReplyFrameAlone) {
  LanAnswers answers;
  const Mac ps = {0x00, 0x04, 0x1F, 0x10, 0x20, 0x30};
  Bytes arp = ArpRequest(ps, {10, 253, 0x20, 0x30}, {10, 253, 0, 1});
  answers.AnswerGatewayArp(arp.data(), 31, 253, kOwnMac);
  Bytes inform = DhcpRequest(ps, 8, 1);
  Bytes frame = ToBytes(answers.AnswerDhcp(inform.data(), inform.size(), 7, kOwnMac));
  ExpectFrame(frame, 60, ArpSpans(Bytes(6, 0xFF), kOwnMac, {10, 253, 0, 1}, Bytes(6, 0), {10, 253, 0, 1}));
}

// ---------------------------------------------------------------------------
// Checksum and own MAC

TEST(LanAnswersChecksum, InternetChecksumAsStoredBytes) {
  // Copies the 16-bit value in memory order, so the expectations are the bytes as they would sit
  // in a frame on any host.
  auto stored = [](const Bytes& data) {
    uint16_t v = LanAnswers::Checksum(data.data(), data.size());
    Bytes out(2);
    std::memcpy(out.data(), &v, 2);
    return out;
  };
  // RFC 1071's example: words 0001 f203 f4f5 f6f7 sum to ddf2.
  EXPECT_EQ(stored({0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}), (Bytes{0x22, 0x0D}));
  // An odd last byte is the high byte of a word.
  EXPECT_EQ(stored({0x00, 0x01, 0xF2}), (Bytes{0x0D, 0xFE}));
  // Nothing summed is 0, whose complement is 0xFFFF.
  EXPECT_EQ(stored({}), (Bytes{0xFF, 0xFF}));
  // Carries fold back until none is left.
  EXPECT_EQ(stored(Bytes(4000, 0xFF)), (Bytes{0x00, 0x00}));
  Bytes mixed(1501);
  // An odd length of 1501 with varied bytes, checked against the reference sum here in big-endian
  // order.
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = uint8_t(i * 37 + 11);
  uint16_t expected = uint16_t(~OnesComplementSum(mixed));
  EXPECT_EQ(stored(mixed), (Bytes{uint8_t(expected >> 8), uint8_t(expected)}));
}

TEST(LanAnswersOwnMac, PermanentElseCurrentElseFallback) {
  const Mac zero = {0, 0, 0, 0, 0, 0};
  const Mac permanent = {0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C};
  const Mac current = {0x02, 0x42, 0xAC, 0x11, 0x00, 0x02};
  const Mac fallback = {0x02, 0x02, 0x03, 0x04, 0x05, 0x06};
  struct Case {
    bool permanentOk;
    Mac permanent;
    bool currentOk;
    Mac current;
    Mac chosen;
  };
  // Order: the permanent address if its request succeeded and it is non-zero, else the current one
  // on the same terms, else the fallback.
  const Case cases[] = {
      {true, permanent, true, current, permanent},
      {true, permanent, false, zero, permanent},
      {true, zero, true, current, current},        // veth: the request succeeds with zeros
      {false, permanent, true, current, current},  // a failed request's bytes are not used
      {false, zero, true, current, current},
      {true, zero, false, zero, fallback},
      {false, zero, false, current, fallback},
      {false, zero, true, zero, fallback},  // loopback: current address all zero
      {true, zero, true, zero, fallback},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LanAnswers::ChooseOwnMac(c.permanentOk, c.permanent, c.currentOk, c.current), c.chosen);
  }
  EXPECT_EQ(LanAnswers::kFallbackMac, fallback);
  EXPECT_EQ(LanAnswers::kFallbackMac[0] & 0x01, 0);     // unicast
  EXPECT_EQ(LanAnswers::kFallbackMac[0] & 0x02, 0x02);  // locally administered
}

TEST(LanAnswersOwnMac, UnreadableInterfaceNames) {
  Mac mac{};
  // Empty, 16 characters (a Linux interface name holds at most 15 plus its terminator), an
  // embedded NUL, and a name no interface has.
  EXPECT_FALSE(LanAnswers::ReadInterfaceMac("", mac));
  EXPECT_FALSE(LanAnswers::ReadInterfaceMac("abcdefghijklmnop", mac));  // 16 characters: too long
  EXPECT_FALSE(LanAnswers::ReadInterfaceMac(std::string("lo\0x", 4), mac));
  EXPECT_FALSE(LanAnswers::ReadInterfaceMac("zuvnosuchif0", mac));
  // A usable permanent address is taken without asking the interface.
  const Mac permanent = {0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C};
  // With a usable permanent address the unknown interface is never asked. Without one, its failed
  // read leads to the fallback.
  EXPECT_EQ(LanAnswers::OwnMac(true, permanent, "zuvnosuchif0"), permanent);
  EXPECT_EQ(LanAnswers::OwnMac(false, permanent, "zuvnosuchif0"), LanAnswers::kFallbackMac);
}

}  // namespace
