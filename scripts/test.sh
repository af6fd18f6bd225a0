#!/usr/bin/env bash
# Installs what the build and the tests need, builds the unit tests without
# sanitizers and runs them, then builds the engine and its tests with
# AddressSanitizer (leak detection on) and UndefinedBehaviorSanitizer and
# runs every test (unit tests, those that need root and the network-namespace
# lab). Run as root. It fails when any test fails or is skipped (a skipped
# test is one that did not run: nothing here may pass on it), when a
# tracked source is not formatted as .clang-format says, or on any compiler
# warning. Arguments go to ctest. ZUV_BUILD_JOBS=N: compile jobs of the
# builds (default: one per core).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
for arg in "$@"; do
  case "$arg" in
    -h|--help)
      cat <<'USAGE'
usage: scripts/test.sh [CTEST OPTION...]

Installs what the build and the tests need, then builds and runs every test:
the unit tests in a plain build (build/plain), every test (unit tests, the
network-namespace lab) in a build with AddressSanitizer and
UndefinedBehaviorSanitizer (build/asan), and the frame hand-over under
ThreadSanitizer (build/tsan; ZUV_SKIP_TSAN=1 leaves it out). Fails when a
test fails or is skipped, when a source is not formatted as .clang-format
says, or on any compiler warning. Arguments go to ctest. Run as root.

The first run takes up to about 25 minutes on 8 cores, most of it building
the three trees; a later run about 8. The builds run one compile job per
core; ZUV_BUILD_JOBS=N sets another number.
USAGE
      exit 0 ;;
  esac
done
jobs=${ZUV_BUILD_JOBS:-$(nproc)}
"$top/scripts/install-deps.sh" $(cat "$top/scripts/test-deps.txt")
status=0
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# Runs a GoogleTest program (its arguments follow) and fails when a test of
# it failed or was skipped.
gtest() {
  local xml="$results/gtest-$(basename "$1")-$RANDOM.xml"
  "$@" --gtest_output="xml:$xml" || return 1
  if grep -q 'result="skipped"' "$xml"; then
    echo "skipped tests of $1:" $(grep -o 'name="[^"]*" [^>]*result="skipped"' "$xml" | cut -d'"' -f2) >&2
    return 1
  fi
}

# The format of every tracked C++ source.
if ! (cd "$top" && git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror); then
  echo "clang-format: the files above are not formatted (clang-format -i FILE...)" >&2
  status=1
fi

# No file includes a header of a layer above its own.
"$top/scripts/check-layers.sh" || status=1

# The unit tests once in a plain build, each program in one process: what
# only the sanitizers' allocator hides (a freed block handed out again at
# once, as glibc does) shows here.
plain="$top/build/plain"
cmake -S "$top" -B "$plain" -DCMAKE_BUILD_TYPE=Debug -DZUV_WERROR=ON
cmake --build "$plain" -j"$jobs" --target test_base test_app test_engine test_links test_ui lab_tick
for program in test_base test_app test_engine test_links test_ui; do
  ZUV_SOURCE_DIR="$top" gtest "$plain/tests/$program" --gtest_brief=1 || status=1
done

build="$top/build/asan"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DZUV_ASAN=ON -DZUV_WERROR=ON
cmake --build "$build" -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Every label: unit, root (the unit tests that need root) and lab. A pytest
# file fails by itself when one of its tests is skipped (tests/conftest.py).
junit="$results/ctest.xml"
(cd "$build" && ctest --output-on-failure --timeout 900 -j"$(nproc)" --output-junit "$junit" "$@") || status=$?
if ! grep -q '^[[:space:]]*skipped="0"' "$junit"; then
  echo "ctest: tests were skipped (see \"The following tests did not run\" above)" >&2
  status=1
fi

# The frame hand-over between capture threads and the I/O thread once more
# under ThreadSanitizer: the packet pool stress test, the captured-frame
# queue's tests and the capture lab (KeepOnly on flooded adapters, the stop
# sequence). Only those two programs are built. ZUV_SKIP_TSAN=1 leaves this
# out.
if [ "${ZUV_SKIP_TSAN:-0}" != 1 ]; then
  tsan="$top/build/tsan"
  cmake -S "$top" -B "$tsan" -DCMAKE_BUILD_TYPE=Debug -DZUV_TSAN=ON -DZUV_WERROR=ON
  cmake --build "$tsan" -j"$jobs" --target test_engine lab_capture
  TSAN_OPTIONS=halt_on_error=1 gtest "$tsan/tests/test_engine" --gtest_filter='PacketPoolStress.*:CapturedFrameQueue*:AdapterDrain.*' || status=1
  (cd "$top/tests" && ZUV_BINARY_DIR="$tsan" PYTHONPATH="$top/tests" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider engine/test_capture.py) || status=1
fi
exit $status
