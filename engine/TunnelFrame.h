// The tunnel frame that carries one console frame between engines, and the
// small readers of captured frames that the classifier and the injection of
// peer frames share.
//
// A tunnel frame is one tag letter (the console family and the mode it was
// sent in), ';', then the Ethernet frame as captured: destination MAC, source
// MAC, EtherType, payload, no frame check sequence.
//
// Tag letters, messenger mode (no current vector) / vector mode:
//   X / R  Xbox system-link frames (Xbox, Xbox 360, Xbox One)
//   G / H  other Xbox and Xbox 360 frames
//   A / B  other Xbox One frames
//   p / q  PSP, PS Vita, Playstation 2, 3 and 4
//   Y / S  Gamecube        C / D  Switch
//   E / F  Wii             K / L  Wii U
#pragma once

#include <cstdint>

// Captured frames are at most this long; a tunnel frame adds two bytes.
constexpr uint32_t kMaxCapturedFrame = 1600;
constexpr uint32_t kMaxTunnelFrame = kMaxCapturedFrame + 2;
// Destination MAC, source MAC and EtherType: the shortest frame handled.
constexpr uint32_t kEthernetHeaderLength = 14;

// The engine's key of a MAC address: the six bytes in wire order with MAC
// byte 0 least significant, the two high bytes 0.
inline uint64_t MacKey(const uint8_t* mac) {
  return uint64_t(mac[0]) | uint64_t(mac[1]) << 8 | uint64_t(mac[2]) << 16 | uint64_t(mac[3]) << 24 |
         uint64_t(mac[4]) << 32 | uint64_t(mac[5]) << 40;
}
// The six bytes of a MAC key, MAC byte 0 first.
inline void MacBytes(uint64_t key, uint8_t* mac) {
  for (int i = 0; i < 6; ++i) mac[i] = uint8_t(key >> (8 * i));
}
// The maker prefix (first three bytes) as one 24-bit number.
inline uint32_t MacPrefix(const uint8_t* mac) { return uint32_t(mac[0]) << 16 | uint32_t(mac[1]) << 8 | mac[2]; }

// Letters of messenger mode and of vector mode.
bool IsMessengerTag(uint8_t letter);
bool IsVectorTag(uint8_t letter);

// An Xbox system-link frame: from an Xbox of any generation (types 1-3) to
// another one or to broadcast, and either ARP or with both UDP/TCP ports 3074
// or 14000 (read where an IPv4 frame with a 20-byte header has them). Bytes
// the frame does not have fail the port test.
bool IsXboxSystemLinkFrame(int32_t sourceType, int32_t destinationType, const uint8_t* frame, uint32_t length);
