#include "base/VendorTick.h"

#include <cstdint>
#include <random>

namespace {

// Seeded once with the generator's default seed and never reseeded, so every
// run asks the vendor host with the same sequence of ticks.
std::mt19937& TickRandom() {
  static std::mt19937 g_tickRandom;
  return g_tickRandom;
}

}  // namespace

std::wstring MakeTick() {
  static const wchar_t digits[] = L"0123456789abcdef";
  std::wstring tick;
  for (int i = 0; i < 8; ++i) {
    // A uniform draw of 0..255 from a 32-bit generator is its top eight bits.
    uint32_t byte = TickRandom()() >> 24;
    tick.push_back(digits[byte >> 4]);
    tick.push_back(digits[byte & 0xF]);
  }
  return tick;
}
