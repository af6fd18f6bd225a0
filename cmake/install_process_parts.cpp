// Linked into the test, benchmark and fuzz programs, whose main() is not ours
// (GoogleTest's, Google Benchmark's, libFuzzer's, or one that stands in for
// the engine's): connects the layers before main() runs, as the engine's own
// main() does first thing. The hooks are plain function pointers, set to null
// before any dynamic initialisation, so the order of initialisation does not
// matter.
#include "ui/ProcessParts.h"

namespace {

const bool installed = (InstallProcessParts(), true);

}  // namespace
