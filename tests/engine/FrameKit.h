// Shared helpers of the frame-path tests: the test consoles' MAC prefixes, a
// capture adapter that records what it is asked to send, and builders for
// the Ethernet, ARP, IPv4/UDP/TCP and DHCP frames the consoles send.
#pragma once

#include "EngineFixture.h"
#include "engine/MirelAdapter.h"
#include "engine/TunnelFrame.h"
#include "lab/LabSupport.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace framekit {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
using Ip = std::array<uint8_t, 4>;

// The test console prefixes of the fake vendor host.
inline const wchar_t* kConsolePrefixes = lab::kConsolePrefixes;

// A console of `type` (1..12); m4 and m5 give it the address 10.s.m4.m5.
inline Mac Console(uint8_t type, uint8_t m4, uint8_t m5) {
  uint8_t maker = type <= 3 ? 0x0A : type <= 8 ? 0x12 : 0x1A;
  return Mac{maker, 0x5A, type, 0x00, m4, m5};
}
inline const Mac kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline const Mac kMulticast{0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB};
inline const Mac kNoConsole{0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
// The permanent address the fake adapters report: the source of answers.
inline const Mac kAdapterMac{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

inline uint64_t Key(const Mac& mac) { return MacKey(mac.data()); }
inline std::wstring MacText(const Mac& mac) { return FormatMac(mac.data()); }

inline Bytes Ethernet(const Mac& dst, const Mac& src, uint16_t type, size_t length) {
  Bytes f(length < 14 ? 14 : length, 0);
  std::copy(dst.begin(), dst.end(), f.begin());
  std::copy(src.begin(), src.end(), f.begin() + 6);
  f[12] = uint8_t(type >> 8);
  f[13] = uint8_t(type);
  f.resize(length);
  return f;
}

// ARP request (42 bytes unless padded) from `sender` asking for `target`.
inline Bytes Arp(const Mac& dst, const Mac& src, const Ip& sender, const Ip& target, size_t length = 42) {
  Bytes f = Ethernet(dst, src, 0x0806, length < 42 ? 42 : length);
  const uint8_t head[] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
  std::copy(std::begin(head), std::end(head), f.begin() + 14);
  std::copy(src.begin(), src.end(), f.begin() + 22);
  std::copy(sender.begin(), sender.end(), f.begin() + 28);
  std::copy(target.begin(), target.end(), f.begin() + 38);
  f.resize(length);
  return f;
}

// IPv4 with a 20-byte header and ports (UDP: protocol 17, TCP: 6).
inline Bytes Ipv4(const Mac& dst, const Mac& src, const Ip& from, const Ip& to, uint16_t sourcePort,
                  uint16_t destinationPort, uint8_t protocol = 17, size_t length = 60) {
  Bytes f = Ethernet(dst, src, 0x0800, length < 38 ? 38 : length);
  f[14] = 0x45;
  f[23] = protocol;
  std::copy(from.begin(), from.end(), f.begin() + 26);
  std::copy(to.begin(), to.end(), f.begin() + 30);
  f[34] = uint8_t(sourcePort >> 8);
  f[35] = uint8_t(sourcePort);
  f[36] = uint8_t(destinationPort >> 8);
  f[37] = uint8_t(destinationPort);
  f.resize(length);
  return f;
}

// A DHCP message (discover 1, request 3, ...) from a console without an
// address, 342 bytes like a real one.
inline Bytes DhcpRequest(const Mac& src, uint8_t messageType = 1) {
  Bytes f = Ipv4(kBroadcast, src, Ip{0, 0, 0, 0}, Ip{255, 255, 255, 255}, 68, 67, 17, 342);
  f[42] = 1;  // BOOTREQUEST
  std::copy(src.begin(), src.end(), f.begin() + 70);
  f[278] = 0x63, f[279] = 0x82, f[280] = 0x53, f[281] = 0x63;  // magic cookie
  f[282] = 53, f[283] = 1, f[284] = messageType;
  f[285] = 0xFF;
  return f;
}

// The Switch's connection-test DNS query for "ctest.<...>" (or another
// first label) to the family gateway.
inline Bytes DnsQuery(const Mac& dst, const Mac& src, const Ip& from, const std::string& firstLabel = "ctest") {
  Bytes f = Ipv4(dst, src, from, Ip{10, 254, 0, 1}, 40000, 53, 17, 42);
  const uint8_t header[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  f.insert(f.end(), std::begin(header), std::end(header));
  f.push_back(uint8_t(firstLabel.size()));
  f.insert(f.end(), firstLabel.begin(), firstLabel.end());
  const std::string rest = "\x08nintendo\x03net";
  f.insert(f.end(), rest.begin(), rest.end());
  const uint8_t tail[] = {0, 0, 1, 0, 1};
  f.insert(f.end(), std::begin(tail), std::end(tail));
  return f;
}

// A TCP segment with the given flags byte (0x02: SYN alone).
inline Bytes TcpSegment(const Mac& dst, const Mac& src, const Ip& from, const Ip& to, uint16_t destinationPort,
                        uint8_t flags) {
  Bytes f = Ipv4(dst, src, from, to, 50000, destinationPort, 6, 74);
  f[38] = 0x00, f[39] = 0x00, f[40] = 0x00, f[41] = 0xFF;  // sequence number
  f[46] = 0xA0;
  f[47] = flags;
  return f;
}

inline std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
inline std::string Tunnel(char letter, const Bytes& frame) { return std::string(1, letter) + ";" + Text(frame); }

// A capture adapter without a device: it records every frame it is asked to
// send and reports kAdapterMac as its permanent address.
class FakeAdapter : public MirelAdapter {
 public:
  explicit FakeAdapter(const std::string& name) : name(name) { friendlyName = ToWide(name); }
  void Close() override { closed = true; }
  bool SendFrame(const uint8_t* data, uint32_t length) override {
    sent.emplace_back(data, data + length);
    return false;
  }
  bool IsReady() override { return !closed; }
  bool GetPermanentMac(uint8_t* mac) override {
    std::copy(kAdapterMac.begin(), kAdapterMac.end(), mac);
    return true;
  }
  std::string InterfaceName() const override { return name; }

  std::string name;
  bool closed = false;
  std::vector<Bytes> sent;
};

}  // namespace framekit
