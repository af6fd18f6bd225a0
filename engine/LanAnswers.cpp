#include "engine/LanAnswers.h"

#include "engine/ConsoleFamily.h"
#include "engine/FrameLayout.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cstring>
#include <initializer_list>

// The names of the connection-test answer. They are our own, under the
// reserved top-level domain "invalid" that no real resolver answers for; the
// answer's question is always this one, whatever name the query asked for
// (the classifier only requires a first label starting with "ctest"):
//   question  ctest.cdn.zuvtest.invalid                 A
//   answer 1  ctest.cdn.zuvtest.invalid   CNAME  ctest-cdn.edge.zuvcdn.invalid  (TTL 540)
//   answer 2  ctest-cdn.edge.zuvcdn.invalid  CNAME  e01.edge.zuvcdn.invalid     (TTL 60)
//   answer 3, 4  e01.edge.zuvcdn.invalid  A  10.254.0.1                         (TTL 60)
// Answer 1's owner points at the question name, answer 2's at answer 1's
// data, answers 3 and 4 at answer 2's data; both CNAME targets end in a
// pointer to the question's last label "invalid".
const char LanAnswers::kConnectionTestHost[] = "ctest.cdn.zuvtest.invalid";

const LanAnswers::Mac LanAnswers::kFallbackMac = {0x02, 0x02, 0x03, 0x04, 0x05, 0x06};

namespace {

// The SYN-ACK's segment (header and options) and where its timestamp echo
// lies.
constexpr std::size_t kTcpSegmentLength = 40;
constexpr std::size_t kTcpTimestampEcho = 66;  // echo reply of the timestamps option

// The connection test's gateway, and the plan of the consoles it answers.
constexpr uint8_t kTestSubnet = kConnectionTestSubnet;
constexpr Ipv4Bytes kTestGateway = {10, kTestSubnet, 0, 1};

// Writes bytes one after the other into a frame.
class FrameWriter {
 public:
  explicit FrameWriter(uint8_t* frame) : frame_(frame), at_(0) {}
  void Bytes(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) frame_[at_++] = b;
  }
  void Zeros(std::size_t count) {
    std::memset(frame_ + at_, 0, count);
    at_ += count;
  }
  void U16(uint16_t v) { Bytes({uint8_t(v >> 8), uint8_t(v)}); }
  void U32(uint32_t v) { Bytes({uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }
  void Text(const char* text) {
    std::size_t n = std::strlen(text);
    std::memcpy(frame_ + at_, text, n);
    at_ += n;
  }
  // One DNS label: its length, then its characters.
  void Label(const char* text) {
    frame_[at_++] = uint8_t(std::strlen(text));
    Text(text);
  }
  // A DNS compression pointer to a frame offset.
  void PointerTo(std::size_t frameOffset) { U16(uint16_t(0xC000 | (frameOffset - kDnsMessage))); }
  void SetU16(std::size_t at, uint16_t v) {
    frame_[at] = uint8_t(v >> 8);
    frame_[at + 1] = uint8_t(v);
  }
  // The start of an IPv4 answer: its Ethernet header, both MACs at zero
  // (each answer sets them), and its IPv4 header from `source`, options-free,
  // with the checksum field at zero.
  void Ipv4Headers(uint16_t totalLength, uint16_t identification, uint16_t flags, uint8_t ttl, uint8_t protocol,
                   const Ipv4Bytes& source, const Ipv4Bytes& destination) {
    assert(at_ == 0);
    Zeros(6);             // 0: destination
    Zeros(6);             // 6: source, own MAC
    U16(0x0800);          // 12: IPv4
    Bytes({0x45, 0x00});  // 14: version 4, 20-byte header; TOS
    U16(totalLength);
    U16(identification);
    U16(flags);  // and fragment offset
    Bytes({ttl, protocol});
    U16(0);  // header checksum
    Address(source);
    Address(destination);
  }
  void Address(const Ipv4Bytes& address) { Bytes({address[0], address[1], address[2], address[3]}); }
  std::size_t At() const { return at_; }

 private:
  uint8_t* frame_;
  std::size_t at_;
};

void PutMac(uint8_t* frame, std::size_t at, const uint8_t* mac) { std::memcpy(frame + at, mac, 6); }

void StoreChecksum(uint8_t* frame, std::size_t at, uint16_t stored) { std::memcpy(frame + at, &stored, 2); }

// The IPv4 header checksum of a frame, computed with the field at zero.
void UpdateIpChecksum(uint8_t* frame) {
  frame[kIpChecksum] = 0;
  frame[kIpChecksum + 1] = 0;
  StoreChecksum(frame, kIpChecksum, LanAnswers::Checksum(frame + kIpHeader, kIpHeaderLength));
}

// The connection test's answers go from its gateway to the asking console
// 10.s.x.y (x.y: the last two bytes of the request's source address).
void AddressTheTestConsole(uint8_t* frame, const uint8_t* request) {
  std::memcpy(frame + kIpSource, kTestGateway.data(), 4);
  frame[kIpDestination] = 10;
  frame[kIpDestination + 1] = kTestSubnet;
  frame[kIpDestination + 2] = request[kIpSource + 2];
  frame[kIpDestination + 3] = request[kIpSource + 3];
}

bool AllZero(const LanAnswers::Mac& mac) {
  for (uint8_t b : mac)
    if (b != 0) return false;
  return true;
}

}  // namespace

LanAnswers::LanAnswers() {
  for (const ConsoleFamily& family : kConsoleFamilies) {
    if (!family.AnswersDhcp()) continue;
    BuildDhcpFrame(dhcpOffer_[family.id], family.subnet, false, family.Gateway());
    BuildDhcpFrame(dhcpAck_[family.id], family.subnet, true, family.AckRouter());
  }
  BuildArpFrame();
  BuildDnsFrame();
  BuildSynAckFrame();
}

void LanAnswers::BuildDhcpFrame(DhcpFrame& frame, uint8_t s, bool acknowledgement, const Ipv4Bytes& router) {
  FrameWriter w(frame.data());
  // 0: to the client. The IPv4 header never changes (from 10.s.0.1 to
  // 255.255.255.255), so its checksum is stored once, below.
  w.Ipv4Headers(330, 0xB4CE, 0, 128, 17, {10, s, 0, 1}, {255, 255, 255, 255});
  w.U16(67);                          // 34: source port
  w.U16(68);                          // 36: destination port
  w.U16(310);                         // 38: UDP length
  w.U16(0);                           // 40: UDP checksum (none)
  w.Bytes({2, 1, 6, 0});              // 42: reply, Ethernet, 6-byte address, hops
  w.Zeros(4);                         // 46: transaction id
  w.U16(0);                           // 50: seconds
  w.U16(0);                           // 52: flags
  w.Zeros(4);                         // 54: client address
  w.Bytes({10, s, 0, 0});             // 58: your address 10.s.m4.m5
  w.Zeros(4);                         // 62: server address
  w.Zeros(4);                         // 66: relay address
  w.Zeros(16);                        // 70: client hardware address
  w.Zeros(64);                        // 86: server name
  w.Zeros(128);                       // 150: boot file
  w.Bytes({0x63, 0x82, 0x53, 0x63});  // 278: magic cookie
  w.Bytes({53, 1, uint8_t(acknowledgement ? 5 : 2)});
  w.Bytes({54, 4, 10, s, 0, 1});    // 285: server identifier
  w.Bytes({1, 4, 255, 255, 0, 0});  // 291: subnet mask
  w.Bytes({3, 4});                  // 297: router
  w.Address(router);
  w.Bytes({6, 4, 10, s, 0, 1});              // 303: DNS server
  w.Bytes({58, 4, 0xFF, 0xFF, 0xFF, 0xFF});  // 309: renewal time
  w.Bytes({59, 4, 0xFF, 0xFF, 0xFF, 0xFF});  // 315: rebinding time
  w.Bytes({51, 4, 0xFF, 0xFF, 0xFF, 0xFF});  // 321: lease time, infinite
  w.Bytes({46, 1, 4});                       // 327: NetBIOS node type
  w.Bytes({15, 11});                         // 330: domain name
  w.Text("mi-rel-zuv");
  w.Bytes({0});
  w.Bytes({255});  // 343: end
  w.Zeros(2);      // 344: outside the IP datagram
  UpdateIpChecksum(frame.data());
}

void LanAnswers::BuildArpFrame() {
  FrameWriter w(arp_.data());
  w.Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});  // 0: destination, the console
  w.Zeros(6);                                     // 6: source, own MAC
  w.U16(0x0806);                                  // 12: ARP
  w.U16(1);                                       // 14: Ethernet
  w.U16(0x0800);                                  // 16: IPv4
  w.Bytes({6, 4});                                // 18: address sizes
  w.U16(2);                                       // 20: reply
  w.Zeros(6);                                     // 22: sender MAC, own MAC
  w.Bytes({10, 253, 0, 1});                       // 28: sender address, the gateway
  w.Zeros(6);                                     // 32: target MAC, the console
  w.Bytes({10, 253, 0, 1});                       // 38: target address
  w.Bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0xDE, 0xAD,
           0xBF});  // 42: trailer
}

void LanAnswers::BuildDnsFrame() {
  dns_.fill(0);
  FrameWriter w(dns_.data());
  // 0: to the console; total length below, checksum and destination address
  // per answer.
  w.Ipv4Headers(0, 0x4287, 0, 57, 17, kTestGateway, {10, kTestSubnet, 0, 0});
  w.U16(53);      // 34: source port
  w.U16(0);       // 36: destination port, the query's source port
  w.U16(0);       // 38: UDP length, below
  w.U16(0);       // 40: UDP checksum (none)
  w.U16(0);       // 42: DNS id, the query's
  w.U16(0x8180);  // 44: response, recursion desired and available
  w.U16(1);       // 46: questions
  w.U16(4);       // 48: answers
  w.U16(0);       // 50: authority
  w.U16(0);       // 52: additional
  const std::size_t question = w.At();
  w.Label("ctest");
  w.Label("cdn");
  w.Label("zuvtest");
  const std::size_t lastLabel = w.At();
  w.Label("invalid");
  w.Bytes({0});
  w.U16(1);  // A
  w.U16(1);  // IN
  // Answer 1: the question name is an alias.
  w.PointerTo(question);
  w.U16(5);  // CNAME
  w.U16(1);
  w.U32(540);
  w.U16(0);  // data length, below
  const std::size_t alias = w.At();
  w.Label("ctest-cdn");
  w.Label("edge");
  w.Label("zuvcdn");
  w.PointerTo(lastLabel);
  w.SetU16(alias - 2, uint16_t(w.At() - alias));
  // Answer 2: the alias is an alias of the content host.
  w.PointerTo(alias);
  w.U16(5);
  w.U16(1);
  w.U32(60);
  w.U16(0);
  const std::size_t host = w.At();
  w.Label("e01");
  w.Label("edge");
  w.Label("zuvcdn");
  w.PointerTo(lastLabel);
  w.SetU16(host - 2, uint16_t(w.At() - host));
  // Answers 3 and 4: the content host's address, twice.
  for (int i = 0; i < 2; ++i) {
    w.PointerTo(host);
    w.U16(1);  // A
    w.U16(1);
    w.U32(60);
    w.U16(4);
    w.Address(kTestGateway);
  }
  w.SetU16(kIpTotalLength, uint16_t(w.At() - kIpHeader));
  w.SetU16(kUdpLength, uint16_t(w.At() - kSourcePort));
  assert(w.At() == kDnsFrameLength);
}

void LanAnswers::BuildSynAckFrame() {
  FrameWriter w(synAck_.data());
  // 0: to the console, do not fragment; checksum and destination address per
  // answer.
  w.Ipv4Headers(60, 0, 0x4000, 57, 6, kTestGateway, {10, kTestSubnet, 0, 0});
  w.U16(80);                                                              // 34: source port
  w.U16(0);                                                               // 36: destination port, the SYN's source port
  w.Bytes({0xDB, 0x8E, 0x0A, 0xAE});                                      // 38: sequence number
  w.U32(0);                                                               // 42: acknowledgement number, the SYN's + 1
  w.Bytes({0xA0, 0x12});                                                  // 46: 40-byte header; SYN, ACK
  w.U16(28960);                                                           // 48: window
  w.U16(0);                                                               // 50: checksum, per answer
  w.U16(0);                                                               // 52: urgent pointer
  w.Bytes({0x02, 0x04, 0x05, 0xB4});                                      // 54: MSS 1460
  w.Bytes({0x04, 0x02});                                                  // 58: SACK permitted
  w.Bytes({0x08, 0x0A, 0xF7, 0x7B, 0xEC, 0x19, 0x3D, 0xF4, 0x95, 0x35});  // 60: timestamps
  w.Bytes({0x01});                                                        // 70: NOP
  w.Bytes({0x03, 0x03, 0x07});                                            // 71: window scale 7
}

LanAnswers::Frame LanAnswers::AnswerDhcp(const uint8_t* request, std::size_t length, int32_t consoleType,
                                         const Mac& ownMac) {
  const ConsoleFamilyIndex::Sending& sending = SendingRules(consoleType);
  if (sending.dhcpAssign == nullptr || length < kDhcpRequestMinLength) return Frame();
  const uint8_t s = sending.subnet;
  // Consoles put the message type option first, so its value is the first
  // option's value.
  const uint8_t messageType = request[kDhcpFirstOptionValue];
  if (messageType != 1 && messageType != 3) return ResendGatewayArp(s, ownMac);

  DhcpFrame& frame = messageType == 1 ? dhcpOffer_[sending.family] : dhcpAck_[sending.family];
  uint8_t* f = frame.data();
  PutMac(f, kEthDestination, request + kEthSource);
  PutMac(f, kDhcpClientHardware, request + kEthSource);
  std::memcpy(f + kDhcpTransactionId, request + kDhcpTransactionId, 4);
  PutMac(f, kEthSource, ownMac.data());
  // Every console gets its own address in the family plan, whatever it asked.
  f[kDhcpYourAddress] = 10;
  f[kDhcpYourAddress + 1] = s;
  f[kDhcpYourAddress + 2] = request[kEthSource + 4];
  f[kDhcpYourAddress + 3] = request[kEthSource + 5];
  return Frame{f, kDhcpFrameLength};
}

LanAnswers::Frame LanAnswers::ResendGatewayArp(uint8_t s, const Mac& ownMac) {
  // The destination, target MAC and the last two bytes of both addresses stay
  // as the last gateway reply left them.
  uint8_t* f = arp_.data();
  PutMac(f, kEthSource, ownMac.data());
  PutMac(f, kArpSenderMac, ownMac.data());
  f[kArpSenderAddress] = 10;
  f[kArpSenderAddress + 1] = s;
  f[kArpTargetAddress] = 10;
  f[kArpTargetAddress + 1] = s;
  return Frame{f, kArpFrameLength};
}

LanAnswers::Frame LanAnswers::AnswerGatewayArp(const uint8_t* request, std::size_t length, uint8_t s,
                                               const Mac& ownMac) {
  if (length < kArpRequestMinLength) return Frame();
  uint8_t* f = arp_.data();
  PutMac(f, kEthSource, ownMac.data());
  PutMac(f, kArpSenderMac, ownMac.data());
  PutMac(f, kEthDestination, request + kEthSource);
  PutMac(f, kArpTargetMac, request + kEthSource);
  f[kArpSenderAddress] = 10;
  f[kArpSenderAddress + 1] = s;
  f[kArpSenderAddress + 2] = 0;
  f[kArpSenderAddress + 3] = 1;
  f[kArpTargetAddress] = 10;
  f[kArpTargetAddress + 1] = s;
  // The last two bytes of the requester's sender address.
  f[kArpTargetAddress + 2] = request[kArpSenderAddress + 2];
  f[kArpTargetAddress + 3] = request[kArpSenderAddress + 3];
  return Frame{f, kArpFrameLength};
}

LanAnswers::Frame LanAnswers::AnswerDns(const uint8_t* request, std::size_t length, const Mac& ownMac) {
  if (length < kDnsRequestMinLength) return Frame();
  uint8_t* f = dns_.data();
  PutMac(f, kEthSource, ownMac.data());
  PutMac(f, kEthDestination, request + kEthSource);
  AddressTheTestConsole(f, request);
  std::memcpy(f + kDestinationPort, request + kSourcePort, 2);  // the query's source port
  std::memcpy(f + kDnsId, request + kDnsId, 2);                 // the query's id
  UpdateIpChecksum(f);
  return Frame{f, kDnsFrameLength};
}

namespace {

// The value of the timestamps option of a TCP segment after a 20-byte IPv4
// header, or null when it has none within `length`.
const uint8_t* TimestampValue(const uint8_t* request, std::size_t length) {
  if (length <= kTcpDataOffset) return nullptr;
  std::size_t end = kTcpSegment + std::size_t(request[kTcpDataOffset] >> 4) * 4;
  if (end > length) end = length;
  for (std::size_t p = kTcpOptions; p < end;) {
    const uint8_t kind = request[p];
    if (kind == 0) break;  // end of options
    if (kind == 1) {       // no operation
      ++p;
      continue;
    }
    if (p + 1 >= end || request[p + 1] < 2 || p + request[p + 1] > end) break;
    if (kind == 8 && request[p + 1] == 10) return request + p + 2;
    p += request[p + 1];
  }
  return nullptr;
}

const uint8_t kTemplateTimestampEcho[4] = {0x3D, 0xF4, 0x95, 0x35};

}  // namespace

LanAnswers::Frame LanAnswers::AnswerSyn(const uint8_t* request, std::size_t length, const Mac& ownMac) {
  if (length < kSynRequestMinLength) return Frame();
  uint8_t* f = synAck_.data();
  PutMac(f, kEthSource, ownMac.data());
  PutMac(f, kEthDestination, request + kEthSource);
  std::memcpy(f + kDestinationPort, request + kSourcePort, 2);  // the SYN's source port
  const uint8_t* q = request + kTcpSequence;
  const uint32_t sequence = uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | uint32_t(q[3]);
  const uint32_t acknowledgement = sequence + 1;  // wraps modulo 2^32
  f[kTcpAcknowledgement] = uint8_t(acknowledgement >> 24);
  f[kTcpAcknowledgement + 1] = uint8_t(acknowledgement >> 16);
  f[kTcpAcknowledgement + 2] = uint8_t(acknowledgement >> 8);
  f[kTcpAcknowledgement + 3] = uint8_t(acknowledgement);
  // A TCP that sent a timestamp accepts only a SYN-ACK that echoes it (a
  // fixed echo is refused as an old duplicate), so echo the SYN's own value;
  // a SYN without timestamps gets the fixed one.
  const uint8_t* timestamp = TimestampValue(request, length);
  std::memcpy(f + kTcpTimestampEcho, timestamp != nullptr ? timestamp : kTemplateTimestampEcho, 4);
  AddressTheTestConsole(f, request);

  // TCP checksum over the pseudo-header (addresses, zero, protocol, TCP
  // length) and the segment with its checksum field at zero.
  f[kTcpChecksum] = 0;
  f[kTcpChecksum + 1] = 0;
  uint8_t sum[12 + kTcpSegmentLength];
  std::memcpy(sum, f + kIpSource, 8);
  sum[8] = 0;
  sum[9] = 6;
  sum[10] = 0;
  sum[11] = uint8_t(kTcpSegmentLength);
  std::memcpy(sum + 12, f + kTcpSegment, kTcpSegmentLength);
  StoreChecksum(f, kTcpChecksum, Checksum(sum, sizeof sum));
  UpdateIpChecksum(f);
  return Frame{f, kSynAckFrameLength};
}

uint16_t LanAnswers::Checksum(const uint8_t* data, std::size_t length) {
  uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < length; i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
  if (i < length) sum += uint32_t(data[i]) << 8;  // odd last byte: high byte of a word
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const uint16_t value = uint16_t(~sum);
  const uint8_t bytes[2] = {uint8_t(value >> 8), uint8_t(value)};
  uint16_t stored;
  std::memcpy(&stored, bytes, 2);
  return stored;
}

LanAnswers::Mac LanAnswers::ChooseOwnMac(bool permanentOk, const Mac& permanent, bool currentOk, const Mac& current) {
  // Some drivers (veth among them) answer the permanent-address request with
  // all zeros; a bridge drops frames from that source.
  if (permanentOk && !AllZero(permanent)) return permanent;
  if (currentOk && !AllZero(current)) return current;
  return kFallbackMac;
}

bool LanAnswers::ReadInterfaceMac(const std::string& interfaceName, Mac& mac) {
  if (interfaceName.empty() || interfaceName.size() >= IFNAMSIZ || interfaceName.find('\0') != std::string::npos)
    return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct ifreq request;
  std::memset(&request, 0, sizeof request);
  std::memcpy(request.ifr_name, interfaceName.data(), interfaceName.size());
  const int rc = ::ioctl(fd, SIOCGIFHWADDR, &request);
  ::close(fd);
  if (rc != 0) return false;
  std::memcpy(mac.data(), request.ifr_hwaddr.sa_data, 6);
  return true;
}

LanAnswers::Mac LanAnswers::OwnMac(bool permanentOk, const Mac& permanent, const std::string& interfaceName) {
  if (permanentOk && !AllZero(permanent)) return permanent;
  Mac current{};
  const bool currentOk = ReadInterfaceMac(interfaceName, current);
  return ChooseOwnMac(permanentOk, permanent, currentOk, current);
}
