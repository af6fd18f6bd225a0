/*
 * Turns bytes into base64 text, three bytes to four characters with '=' filling a short last
 * group, and back by collecting 6-bit values and writing a byte each time eight bits are held. The
 * string overloads size their result for the longest case, then shrink it to the count the pointer
 * overloads return.
 */
#include "base/Base64.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of a character, or -1 for one outside the alphabet, which the decoder
// skips.
int DecodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

size_t Base64Encode(const uint8_t* bytes, size_t count, char* text, size_t capacity) {
  // Four characters per started group of three bytes: 4 bytes need (4+2)/3*4 = 8.
  size_t needed = (count + 2) / 3 * 4;
  if (needed > capacity) return 0;
  size_t o = 0;
  for (size_t i = 0; i < count; i += 3) {
    uint32_t group = uint32_t(bytes[i]) << 16;
    if (i + 1 < count) group |= uint32_t(bytes[i + 1]) << 8;
    if (i + 2 < count) group |= bytes[i + 2];
    text[o++] = kAlphabet[(group >> 18) & 63];
    text[o++] = kAlphabet[(group >> 12) & 63];
    // With one byte left, the group ends in two '=' characters.
    text[o++] = i + 1 < count ? kAlphabet[(group >> 6) & 63] : '=';
    text[o++] = i + 2 < count ? kAlphabet[group & 63] : '=';
  }
  return o;
}

std::string Base64Encode(const std::string& bytes) {
  std::string text((bytes.size() + 2) / 3 * 4, '\0');
  text.resize(Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &text[0], text.size()));
  return text;
}

size_t Base64Decode(const char* text, size_t count, uint8_t* bytes, size_t capacity) {
  // Example: 8 characters may need (24+3)/4 = 6 bytes.
  if ((count * 3 + 3) / 4 > capacity) return 0;
  size_t o = 0;
  uint32_t group = 0;
  int bits = 0;
  for (size_t i = 0; i < count; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') break;
    int v = DecodeChar(c);
    if (v < 0) continue;
    group = (group << 6) | uint32_t(v);
    bits += 6;
    // The top eight bits held become a byte and only the leftover bits stay, so `group` stays
    // below 14 bits.
    if (bits >= 8) {
      bits -= 8;
      bytes[o++] = static_cast<uint8_t>(group >> bits);
      group &= (1u << bits) - 1;
    }
  }
  return o;
}

std::string Base64Decode(const std::string& text) {
  std::string bytes((text.size() * 3 + 3) / 4, '\0');
  bytes.resize(Base64Decode(text.data(), text.size(), reinterpret_cast<uint8_t*>(&bytes[0]), bytes.size()));
  return bytes;
}
