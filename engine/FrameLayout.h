// Where the fields of the frames the engine reads and forges lie, as offsets
// from the first byte of the Ethernet frame (destination MAC first, no VLAN
// tag). Multi-byte fields are big-endian.
//
// The IPv4 positions and everything above them assume a 20-byte IPv4 header:
// the consoles' frames have one, and the classifier reads these positions
// from any frame whatever its EtherType and protocol, so a reader checks the
// frame's length before each read rather than the header fields.
#pragma once

#include <cstdint>

// Ethernet.
constexpr uint32_t kEthDestination = 0;  // 6 bytes
constexpr uint32_t kEthSource = 6;       // 6 bytes; bytes 4 and 5 (m4, m5) place a console in its address plan
constexpr uint32_t kEthType = 12;        // 2 bytes
// Destination MAC, source MAC and EtherType: the shortest frame handled.
constexpr uint32_t kEthernetHeaderLength = 14;
constexpr uint16_t kEthTypeArp = 0x0806;

// ARP for IPv4 over Ethernet.
constexpr uint32_t kArpSenderMac = 22;      // 6 bytes
constexpr uint32_t kArpSenderAddress = 28;  // 4 bytes
constexpr uint32_t kArpTargetMac = 32;      // 6 bytes
constexpr uint32_t kArpTargetAddress = 38;  // 4 bytes

// IPv4.
constexpr uint32_t kIpHeader = 14;
constexpr uint32_t kIpHeaderLength = 20;
constexpr uint32_t kIpTotalLength = 16;  // 2 bytes
constexpr uint32_t kIpChecksum = 24;     // 2 bytes
constexpr uint32_t kIpSource = 26;       // 4 bytes
constexpr uint32_t kIpDestination = 30;  // 4 bytes

// UDP and TCP alike: the ports open the segment.
constexpr uint32_t kSourcePort = 34;       // 2 bytes
constexpr uint32_t kDestinationPort = 36;  // 2 bytes

// UDP.
constexpr uint32_t kUdpLength = 38;  // 2 bytes
constexpr uint32_t kUdpPayload = 42;

// TCP.
constexpr uint32_t kTcpSegment = 34;
constexpr uint32_t kTcpSequence = 38;         // 4 bytes
constexpr uint32_t kTcpAcknowledgement = 42;  // 4 bytes
constexpr uint32_t kTcpDataOffset = 46;       // high four bits: header length in 32-bit words
constexpr uint32_t kTcpFlags = 47;
constexpr uint32_t kTcpChecksum = 50;  // 2 bytes
constexpr uint32_t kTcpOptions = 54;   // after the 20-byte fixed header

// DNS over UDP. Compression pointers count from the start of the message.
constexpr uint32_t kDnsMessage = kUdpPayload;
constexpr uint32_t kDnsId = 42;        // 2 bytes
constexpr uint32_t kDnsFlags = 44;     // 2 bytes
constexpr uint32_t kDnsQuestion = 54;  // the question name: length of the first label, then its characters
constexpr uint32_t kDnsFirstLabel = kDnsQuestion + 1;

// DHCP (BOOTP) over UDP.
constexpr uint32_t kDhcpTransactionId = 46;   // 4 bytes
constexpr uint32_t kDhcpYourAddress = 58;     // 4 bytes
constexpr uint32_t kDhcpClientHardware = 70;  // 16 bytes, the MAC first
// The value of the first option, where consoles put the message type.
constexpr uint32_t kDhcpFirstOptionValue = 284;
