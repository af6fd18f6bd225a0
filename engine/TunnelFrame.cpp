/*
 * Sorts tunnel tag letters into messenger-mode and vector-mode sets, and tests whether a captured
 * frame between the listed console types is system-link traffic.
 */
#include "engine/TunnelFrame.h"

bool IsMessengerTag(uint8_t letter) {
  switch (letter) {
    case 'p': case 'X': case 'G': case 'Y': case 'A': case 'C': case 'E': case 'K': return true;
    default: return false;
  }
}

bool IsVectorTag(uint8_t letter) {
  switch (letter) {
    case 'q': case 'R': case 'H': case 'S': case 'B': case 'D': case 'F': case 'L': return true;
    default: return false;
  }
}

namespace {
bool IsSystemLinkPort(uint16_t port) { return port == 3074 || port == 14000; }
}  // namespace

bool IsXboxSystemLinkFrame(int32_t sourceType, int32_t destinationType, const uint8_t* frame, uint32_t length) {
  if (sourceType < 1 || sourceType > 3) return false;
  if (!(destinationType >= 1 && destinationType <= 3) && destinationType != 255) return false;
  if (length < kEthernetHeaderLength) return false;
  if (frame[12] == 0x08 && frame[13] == 0x06) return true;  // ARP
  // ARP passes at any length past the Ethernet header; any other frame needs bytes through 37 to
  // read both port fields, and both ports must be system-link ports.
  if (length < 38) return false;
  const uint16_t sourcePort = uint16_t(frame[34] << 8 | frame[35]);
  const uint16_t destinationPort = uint16_t(frame[36] << 8 | frame[37]);
  return IsSystemLinkPort(sourcePort) && IsSystemLinkPort(destinationPort);
}
