// SHA-1 (FIPS 180-1): the digest behind the secure login.
#pragma once

#include <cstddef>
#include <cstdint>

struct Sha1Context {
  uint32_t state[5];
  // Message length in bits, low word first.
  uint32_t count[2];
  uint8_t buffer[64];
};

void Sha1Init(Sha1Context* context);
void Sha1Update(Sha1Context* context, const uint8_t* data, std::size_t length);
// Pads, writes the 20-byte digest and wipes the context.
void Sha1Final(uint8_t digest[20], Sha1Context* context);
// One compression of a 64-byte block into the five chaining words.
void Sha1Transform(uint32_t state[5], const uint8_t block[64]);

// The digest of `length` bytes in one call.
void Sha1(const uint8_t* data, std::size_t length, uint8_t digest[20]);
