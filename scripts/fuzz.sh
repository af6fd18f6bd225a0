#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang and libFuzzer (-DZUV_FUZZ=ON,
# AddressSanitizer and UBSan) into build/fuzz and fuzzes them for a while.
#
#   scripts/fuzz.sh                 every target, 60 seconds each, one after another
#   scripts/fuzz.sh TARGET [SECONDS]  one target (for example zip_archive)
#
# Each run starts from the committed seeds (fuzz/corpus/TARGET) and keeps
# what it finds new in build/fuzz/corpus/TARGET; a crash is written to
# build/fuzz/crashes/ and stops the script. A crash, once fixed, belongs in
# fuzz/corpus/TARGET as a seed (the tests replay every seed). Run as root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" clang libclang-rt-14-dev
build="$top/build/fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DZUV_FUZZ=ON -DZUV_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"${ZUV_BUILD_JOBS:-$(nproc)}"

seconds=${2:-60}
if [ $# -ge 1 ]; then
  targets=("$1")
else
  targets=()
  for f in "$top"/fuzz/corpus/*/; do targets+=("$(basename "$f")"); done
fi
mkdir -p "$build/crashes"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for t in "${targets[@]}"; do
  echo "== fuzz_$t for ${seconds}s"
  mkdir -p "$build/corpus/$t"
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$t-" "$build/corpus/$t" "$top/fuzz/corpus/$t"
done
