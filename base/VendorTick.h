#pragma once

#include <string>

// Sixteen lower-case hexadecimal digits from the run's Mersenne Twister
// (default seed), the cache-defeating "tick=" value of vendor requests.
std::wstring MakeTick();
