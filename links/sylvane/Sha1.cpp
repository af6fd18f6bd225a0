/*
 * Implements SHA-1 over a byte stream. Sha1Init loads the chaining words and clears the bit count.
 * Sha1Update adds input to the 64-byte buffer and compresses each full block with Sha1Transform.
 * Sha1Final pads the message with its length, writes the big-endian digest and wipes the context.
 * Calls must run in the order Init, any number of Updates, then one Final; Sha1 performs that
 * sequence for a single buffer.
 */
#include "links/sylvane/Sha1.h"

#include <cstring>

namespace {

// bits must lie from 1 to 31, since a shift by 32 is undefined; every use passes 1, 5 or 30.
inline uint32_t Rol(uint32_t value, int bits) { return (value << bits) | (value >> (32 - bits)); }

// The message schedule is kept as a rolling window of 16 words.
// clang-format off
#define SHA1_BLK0(i) (w[i] = (uint32_t(block[4 * (i)]) << 24) | (uint32_t(block[4 * (i) + 1]) << 16) | \
                             (uint32_t(block[4 * (i) + 2]) << 8) | uint32_t(block[4 * (i) + 3]))
// Word i is derived from words i-3, i-8, i-14 and i-16: modulo 16 those are (i+13), (i+8), (i+2)
// and i itself, which is why 16 slots are enough.
#define SHA1_BLK(i) (w[(i) & 15] = Rol(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))

// Rounds 0 to 15 read their words straight from the block, big-endian, through SHA1_BLK0; the
// later rounds derive theirs with SHA1_BLK.
#define SHA1_R0(v, x, y, z, u, i) u += ((x & (y ^ z)) ^ z) + SHA1_BLK0(i) + 0x5A827999 + Rol(v, 5); x = Rol(x, 30);
#define SHA1_R1(v, x, y, z, u, i) u += ((x & (y ^ z)) ^ z) + SHA1_BLK(i) + 0x5A827999 + Rol(v, 5); x = Rol(x, 30);
#define SHA1_R2(v, x, y, z, u, i) u += (x ^ y ^ z) + SHA1_BLK(i) + 0x6ED9EBA1 + Rol(v, 5); x = Rol(x, 30);
// ((x | y) & z) | (x & y) is the bitwise majority of x, y and z.
#define SHA1_R3(v, x, y, z, u, i) \
  u += (((x | y) & z) | (x & y)) + SHA1_BLK(i) + 0x8F1BBCDC + Rol(v, 5); x = Rol(x, 30);
#define SHA1_R4(v, x, y, z, u, i) u += (x ^ y ^ z) + SHA1_BLK(i) + 0xCA62C1D6 + Rol(v, 5); x = Rol(x, 30);
// clang-format on

}  // namespace

void Sha1Transform(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[16];
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  // clang-format off
  // 80 rounds, unrolled; the five working words rotate their roles.
  SHA1_R0(a, b, c, d, e, 0) SHA1_R0(e, a, b, c, d, 1) SHA1_R0(d, e, a, b, c, 2) SHA1_R0(c, d, e, a, b, 3)
  SHA1_R0(b, c, d, e, a, 4) SHA1_R0(a, b, c, d, e, 5) SHA1_R0(e, a, b, c, d, 6) SHA1_R0(d, e, a, b, c, 7)
  SHA1_R0(c, d, e, a, b, 8) SHA1_R0(b, c, d, e, a, 9) SHA1_R0(a, b, c, d, e, 10) SHA1_R0(e, a, b, c, d, 11)
  SHA1_R0(d, e, a, b, c, 12) SHA1_R0(c, d, e, a, b, 13) SHA1_R0(b, c, d, e, a, 14) SHA1_R0(a, b, c, d, e, 15)
  SHA1_R1(e, a, b, c, d, 16) SHA1_R1(d, e, a, b, c, 17) SHA1_R1(c, d, e, a, b, 18) SHA1_R1(b, c, d, e, a, 19)
  SHA1_R2(a, b, c, d, e, 20) SHA1_R2(e, a, b, c, d, 21) SHA1_R2(d, e, a, b, c, 22) SHA1_R2(c, d, e, a, b, 23)
  SHA1_R2(b, c, d, e, a, 24) SHA1_R2(a, b, c, d, e, 25) SHA1_R2(e, a, b, c, d, 26) SHA1_R2(d, e, a, b, c, 27)
  SHA1_R2(c, d, e, a, b, 28) SHA1_R2(b, c, d, e, a, 29) SHA1_R2(a, b, c, d, e, 30) SHA1_R2(e, a, b, c, d, 31)
  SHA1_R2(d, e, a, b, c, 32) SHA1_R2(c, d, e, a, b, 33) SHA1_R2(b, c, d, e, a, 34) SHA1_R2(a, b, c, d, e, 35)
  SHA1_R2(e, a, b, c, d, 36) SHA1_R2(d, e, a, b, c, 37) SHA1_R2(c, d, e, a, b, 38) SHA1_R2(b, c, d, e, a, 39)
  SHA1_R3(a, b, c, d, e, 40) SHA1_R3(e, a, b, c, d, 41) SHA1_R3(d, e, a, b, c, 42) SHA1_R3(c, d, e, a, b, 43)
  SHA1_R3(b, c, d, e, a, 44) SHA1_R3(a, b, c, d, e, 45) SHA1_R3(e, a, b, c, d, 46) SHA1_R3(d, e, a, b, c, 47)
  SHA1_R3(c, d, e, a, b, 48) SHA1_R3(b, c, d, e, a, 49) SHA1_R3(a, b, c, d, e, 50) SHA1_R3(e, a, b, c, d, 51)
  SHA1_R3(d, e, a, b, c, 52) SHA1_R3(c, d, e, a, b, 53) SHA1_R3(b, c, d, e, a, 54) SHA1_R3(a, b, c, d, e, 55)
  SHA1_R3(e, a, b, c, d, 56) SHA1_R3(d, e, a, b, c, 57) SHA1_R3(c, d, e, a, b, 58) SHA1_R3(b, c, d, e, a, 59)
  SHA1_R4(a, b, c, d, e, 60) SHA1_R4(e, a, b, c, d, 61) SHA1_R4(d, e, a, b, c, 62) SHA1_R4(c, d, e, a, b, 63)
  SHA1_R4(b, c, d, e, a, 64) SHA1_R4(a, b, c, d, e, 65) SHA1_R4(e, a, b, c, d, 66) SHA1_R4(d, e, a, b, c, 67)
  SHA1_R4(c, d, e, a, b, 68) SHA1_R4(b, c, d, e, a, 69) SHA1_R4(a, b, c, d, e, 70) SHA1_R4(e, a, b, c, d, 71)
  SHA1_R4(d, e, a, b, c, 72) SHA1_R4(c, d, e, a, b, 73) SHA1_R4(b, c, d, e, a, 74) SHA1_R4(a, b, c, d, e, 75)
  SHA1_R4(e, a, b, c, d, 76) SHA1_R4(d, e, a, b, c, 77) SHA1_R4(c, d, e, a, b, 78) SHA1_R4(b, c, d, e, a, 79)
  state[0] += a;
  // The round results are added to the incoming state, not written over it.
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  // clang-format on
  std::memset(w, 0, sizeof w);
}

#undef SHA1_BLK0
#undef SHA1_BLK
#undef SHA1_R0
#undef SHA1_R1
#undef SHA1_R2
#undef SHA1_R3
#undef SHA1_R4

void Sha1Init(Sha1Context* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xEFCDAB89;
  context->state[2] = 0x98BADCFE;
  context->state[3] = 0x10325476;
  context->state[4] = 0xC3D2E1F0;
  context->count[0] = context->count[1] = 0;
}

void Sha1Update(Sha1Context* context, const uint8_t* data, std::size_t length) {
  // This must be read before the count grows: bytes already buffered are (bits / 8) mod 64, so
  // after 100 bytes, 800 >> 3 = 100 and 100 & 63 = 36.
  std::size_t used = (context->count[0] >> 3) & 63;
  // The bit count, 64 bits in two words.
  uint64_t bits = (uint64_t(context->count[1]) << 32) | context->count[0];
  bits += uint64_t(length) << 3;
  context->count[0] = uint32_t(bits);
  context->count[1] = uint32_t(bits >> 32);

  std::size_t i = 0;
  // The buffer is topped up to 64 bytes and compressed; whole blocks are then hashed straight from
  // data, and the loop's test i + 63 < length guarantees 64 bytes remain.
  if (used + length >= 64) {
    i = 64 - used;
    std::memcpy(context->buffer + used, data, i);
    Sha1Transform(context->state, context->buffer);
    for (; i + 63 < length; i += 64) Sha1Transform(context->state, data + i);
    used = 0;
  }
  if (i < length) std::memcpy(context->buffer + used, data + i, length - i);
}

void Sha1Final(uint8_t digest[20], Sha1Context* context) {
  // The length is captured before padding, because the padding calls below also raise the count.
  uint8_t length[8];
  for (int i = 0; i < 8; ++i) {
    // Big-endian bit count: high word first.
    length[i] = uint8_t(context->count[i < 4 ? 1 : 0] >> ((3 - (i & 3)) * 8));
  }
  static const uint8_t kPad80 = 0x80;
  static const uint8_t kZero = 0;
  // After the 0x80 byte, zeros are added until the byte count is 56 modulo 64 (count[0] & 504
  // equals 448 bits); a 3-byte message thus reaches 56 bytes, and the 8 length bytes complete one
  // block.
  Sha1Update(context, &kPad80, 1);
  while ((context->count[0] & 504) != 448) Sha1Update(context, &kZero, 1);
  Sha1Update(context, length, 8);
  // Each state word is written high byte first: i >> 2 picks the word, and the shift runs 24, 16,
  // 8, 0.
  for (int i = 0; i < 20; ++i) digest[i] = uint8_t(context->state[i >> 2] >> ((3 - (i & 3)) * 8));
  // Volatile stores so the wipe is not optimised away.
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(context);
  for (std::size_t i = 0; i < sizeof *context; ++i) p[i] = 0;
}

// The context lives on the stack only and is wiped by Sha1Final.
void Sha1(const uint8_t* data, std::size_t length, uint8_t digest[20]) {
  Sha1Context context;
  Sha1Init(&context);
  Sha1Update(&context, data, length);
  Sha1Final(digest, &context);
}
