#!/usr/bin/env bash
# Installs what the build and the tests need, builds the engine and its tests
# with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test
# (unit tests and the network-namespace lab). Run as root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" $(cat "$top/scripts/test-deps.txt")
build="$top/build/asan"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DZUV_ASAN=ON
cmake --build "$build" -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
ctest --output-on-failure --timeout 900 -j"$(nproc)" "$@"
