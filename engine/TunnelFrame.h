// The tunnel frame that carries one console frame between engines, and the
// small readers of captured frames that the classifier and the injection of
// peer frames share.
//
// A tunnel frame is one tag letter (the console family and the mode it was
// sent in), ';', then the Ethernet frame as captured: destination MAC, source
// MAC, EtherType, payload, no frame check sequence. The letters, two per
// console family (messenger mode, vector mode), and the system-link test that
// picks the Xbox system-link letters are the family table's
// (engine/ConsoleFamily.h).
#pragma once

#include "engine/ConsoleFamily.h"
#include "engine/FrameLayout.h"

#include <cstdint>

// The tag letter and ';' before the frame.
constexpr uint32_t kTunnelHeaderLength = 2;
// Captured frames are at most this long.
constexpr uint32_t kMaxCapturedFrame = 1600;
constexpr uint32_t kMaxTunnelFrame = kMaxCapturedFrame + kTunnelHeaderLength;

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
