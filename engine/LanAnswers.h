// The answers the engine forges for the consoles on its LAN: DHCP offers and
// acknowledgements in each family's address plan (10.s.m4.m5), ARP replies for
// the family gateway 10.s.0.1, and the connection test of the family that has
// one, the Switch (one DNS answer and the SYN-ACK of the TCP connection that
// follows). What differs between families comes from their rows in the family
// table (engine/ConsoleFamily.h).
//
// Every answer is a whole Ethernet frame held here for the run and patched in
// place before it is sent: an answer overwrites the bytes it patches and every
// other byte keeps what the previous answer from that frame left. The frame
// classifier decides when an answer is due and sends the frame through the
// adapter that captured the request; nothing here sends or reads the clock.
//
// Requests are read only within the length given: an answer that needs a byte
// the request does not have is not built (an empty Frame comes back).
//
// I/O thread only, as the frame classifier that calls it (checked there:
// MirelAdapter::ProcessFrame): the frames are patched in place without a
// lock.
#pragma once

#include "engine/ConsoleFamily.h"
#include "engine/FrameLayout.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class LanAnswers {
 public:
  using Mac = std::array<uint8_t, 6>;

  // A frame ready to send, or no answer (length 0). It points into this
  // object and stays valid until this object builds its next answer.
  struct Frame {
    const uint8_t* data = nullptr;
    std::size_t length = 0;
    explicit operator bool() const { return length != 0; }
  };

  // Lengths of the frames sent.
  static constexpr std::size_t kDhcpFrameLength = 346;  // 344-byte frame + 2 zero bytes
  static constexpr std::size_t kArpFrameLength = 60;
  static constexpr std::size_t kSynAckFrameLength = 74;
  static constexpr std::size_t kDnsFrameLength = 183;

  // The fewest request bytes each answer reads (one past its last position).
  static constexpr std::size_t kDhcpRequestMinLength = kDhcpFirstOptionValue + 1;  // the message type
  static constexpr std::size_t kArpRequestMinLength = kArpSenderAddress + 4;       // the sender address
  static constexpr std::size_t kDnsRequestMinLength = kDnsId + 2;                  // the DNS id
  static constexpr std::size_t kSynRequestMinLength = kTcpSequence + 4;            // the sequence number

  // The host name in the question of the DNS answer (see LanAnswers.cpp).
  static const char kConnectionTestHost[];

  // Source MAC of the answers when neither the permanent nor the current
  // address of the interface is usable: locally administered and unicast,
  // so bridges pass it.
  static const Mac kFallbackMac;

  LanAnswers();

  // DHCP request (source port 68, source 0.0.0.0) of a console of
  // `consoleType`. Message type 1 (discover) gets the offer of the console's
  // family, type 3 (request) its acknowledgement, both with 10.s.m4.m5 as
  // "your address" whatever the request asked for. Any other type gets the
  // gateway ARP reply frame again, as the last gateway reply left it, with
  // the own MAC and 10.s in its two protocol addresses. No answer for a
  // model without a DHCP setting in the family table (Xbox and Xbox 360
  // homebrew, Xbox One, Playstation 2-4, Gamecube and Switch have one) or a
  // request shorter than kDhcpRequestMinLength.
  Frame AnswerDhcp(const uint8_t* request, std::size_t length, int32_t consoleType, const Mac& ownMac);

  // ARP request for the family gateway 10.`subnet`.0.1: a reply to the
  // requester's Ethernet source that 10.subnet.0.1 is at `ownMac`, with
  // target address 10.subnet.x.y (x.y: the last two bytes of the request's
  // sender address).
  Frame AnswerGatewayArp(const uint8_t* request, std::size_t length, uint8_t subnet, const Mac& ownMac);

  // DNS query of the connection test sent to its gateway 10.254.0.1
  // (kConnectionTestSubnet): the fixed answer from 10.254.0.1 to 10.254.x.y
  // (x.y: the last two bytes of the
  // query's source address), carrying the query's id and going to its source
  // port. The question is the frame's own, not the query's.
  Frame AnswerDns(const uint8_t* request, std::size_t length, const Mac& ownMac);

  // TCP SYN of the connection test to 10.254.0.1 port 80: the SYN-ACK
  // accepting it.
  Frame AnswerSyn(const uint8_t* request, std::size_t length, const Mac& ownMac);

  // Internet checksum (RFC 1071) of the bytes, as the two bytes to store in a
  // frame: copy the result's memory (memcpy), do not convert it.
  static uint16_t Checksum(const uint8_t* data, std::size_t length);

  // The source MAC of every answer: the interface's permanent address when
  // it could be read and is not all zero, else its current address when that
  // could be read and is not all zero, else kFallbackMac.
  static Mac ChooseOwnMac(bool permanentOk, const Mac& permanent, bool currentOk, const Mac& current);
  // The current hardware address of the interface (SIOCGIFHWADDR). False when
  // the name is empty or too long or the request fails.
  static bool ReadInterfaceMac(const std::string& interfaceName, Mac& mac);
  // ChooseOwnMac with the current address read from the interface only when
  // the permanent one is not usable.
  static Mac OwnMac(bool permanentOk, const Mac& permanent, const std::string& interfaceName);

 private:
  using DhcpFrame = std::array<uint8_t, kDhcpFrameLength>;

  static void BuildDhcpFrame(DhcpFrame& frame, uint8_t subnet, bool acknowledgement, const Ipv4Bytes& router);
  void BuildArpFrame();
  void BuildDnsFrame();
  void BuildSynAckFrame();
  Frame ResendGatewayArp(uint8_t subnet, const Mac& ownMac);

  // One offer and one acknowledgement per family whose models the engine
  // answers (by family id; the others' stay zero and unused).
  DhcpFrame dhcpOffer_[kConsoleFamilyCount] = {};
  DhcpFrame dhcpAck_[kConsoleFamilyCount] = {};
  std::array<uint8_t, kArpFrameLength> arp_;
  std::array<uint8_t, kDnsFrameLength> dns_;
  std::array<uint8_t, kSynAckFrameLength> synAck_;
};
