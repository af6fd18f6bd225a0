// Base64 with the RFC 4648 alphabet and '=' padding, no line breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Writes the encoding of `count` bytes into `text` and returns the number of
// characters written; writes nothing and returns 0 when `capacity` is short.
size_t Base64Encode(const uint8_t* bytes, size_t count, char* text, size_t capacity);
std::string Base64Encode(const std::string& bytes);

// Decodes `count` characters into `bytes` and returns the number of bytes
// written. Characters outside the alphabet are skipped and decoding stops at
// the first '='. When the text could need more room than `capacity`
// (more than 4 characters per 3 bytes), nothing is written and 0 returned.
size_t Base64Decode(const char* text, size_t count, uint8_t* bytes, size_t capacity);
std::string Base64Decode(const std::string& text);
