// Prints the first two tick values of a fresh process, one a line: the tick
// generator is process-wide, so only a new process shows where a run starts.
#include "base/TextHelpers.h"
#include "base/VendorTick.h"

#include <cstdio>

int main() {
  for (int i = 0; i < 2; ++i) std::printf("%s\n", ToNarrow(MakeTick()).c_str());
  return 0;
}
