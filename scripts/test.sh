#!/usr/bin/env bash
# Installs what the build and the tests need, builds the unit tests without
# sanitizers and runs them, then builds the engine and its tests with
# AddressSanitizer (leak detection on) and UndefinedBehaviorSanitizer and
# runs every test: the unit tests (label "unit", the UI and web server tests
# among them) as nobody, a user without root, then as root those that need
# root and the network-namespace lab. Run as root. It fails when any test
# fails or is skipped (a skipped test is one that did not run: nothing here
# may pass on it), when a tracked source is not formatted as .clang-format
# says, or on any compiler warning. Arguments go to ctest. ZUV_BUILD_JOBS=N:
# compile jobs of the builds (default: one per core).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
for arg in "$@"; do
  case "$arg" in
    -h|--help)
      cat <<'USAGE'
usage: scripts/test.sh [CTEST OPTION...]

Installs what the build and the tests need, then builds and runs every test:
the unit tests in a plain build (build/plain), every test in a build with
AddressSanitizer and UndefinedBehaviorSanitizer (build/asan: the unit tests,
the UI and web server tests among them, as the user nobody; then, as root,
the tests that need root and the network-namespace lab), and the frame
hand-over and the I/O thread's check under ThreadSanitizer (build/tsan;
ZUV_SKIP_TSAN=1 leaves it out).
Fails when a test fails or is skipped, when a source is not formatted as
.clang-format says, or on any compiler warning. Arguments go to ctest (to
both runs of build/asan). Run as root.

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

# Runs a command as nobody: user and group 65534, no other groups. When
# nobody may not enter a folder above this tree (a clone under /root, or in
# a folder that mktemp -d made), the command runs in a mount namespace of its
# own in which the highest such folder is an empty one that anybody may
# enter, holding only this tree at its usual path.
as_nobody() {
  local nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups) dir=$top closed=
  while [ "$dir" != / ]; do
    dir=$(dirname "$dir")
    "${nobody[@]}" test -x "$dir" || closed=$dir
  done
  if [ -z "$closed" ]; then
    "${nobody[@]}" "$@"
    return
  fi
  mkdir -p "$results/tree"
  unshare --mount --propagation private /bin/sh -c '
    mount --bind "$1" "$2" && mount -t tmpfs -o mode=0755 zuv-tree "$3" && mkdir -p "$1" &&
      mount --bind "$2" "$1" || exit 1
    shift 3
    exec "$@"' sh "$top" "$results/tree" "$closed" "${nobody[@]}" "$@"
}

# Fails when the ctest JUnit file $1 names a skipped test.
no_skips() {
  if ! grep -q '^[[:space:]]*skipped="0"' "$1"; then
    echo "ctest: tests were skipped (see \"The following tests did not run\" above)" >&2
    return 1
  fi
}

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
ctest_options=(--output-on-failure --timeout 900 -j"$(nproc)")
# The unit tests as nobody, a user without root, each in a process of its
# own: the UI and web server tests make their network namespace inside a
# user namespace of their own, as on a developer's machine. ctest runs from a
# folder of nobody's (where it writes its logs) that names the build's tests.
unit="$results/unit"
chmod 0755 "$results"
install -d -o 65534 -g 65534 "$unit"
printf 'subdirs("%s")\n' "$build" >"$unit/CTestTestfile.cmake"
(cd "$unit" && HOME="$unit" as_nobody ctest "${ctest_options[@]}" -L unit --output-junit "$unit/ctest.xml" "$@") ||
  status=1
no_skips "$unit/ctest.xml" || status=1
# The other labels as root: root (the unit tests that need root) and lab. A
# pytest file fails by itself when one of its tests is skipped
# (tests/conftest.py).
(cd "$build" && ctest "${ctest_options[@]}" -LE unit --output-junit "$results/ctest.xml" "$@") || status=1
no_skips "$results/ctest.xml" || status=1

# The frame hand-over between capture threads and the I/O thread once more
# under ThreadSanitizer: the packet pool stress test, the captured-frame
# queue's tests and the capture lab (KeepOnly on flooded adapters, the stop
# sequence); and the death tests of the I/O thread's check at the engine's
# entry points and in its completions (AliveGuard's, the HTTP client's),
# which show the check is in this build as in the others.
# Only those two programs are built. ZUV_SKIP_TSAN=1 leaves this out.
if [ "${ZUV_SKIP_TSAN:-0}" != 1 ]; then
  tsan="$top/build/tsan"
  cmake -S "$top" -B "$tsan" -DCMAKE_BUILD_TYPE=Debug -DZUV_TSAN=ON -DZUV_WERROR=ON
  cmake --build "$tsan" -j"$jobs" --target test_engine lab_capture
  TSAN_OPTIONS=halt_on_error=1 gtest "$tsan/tests/test_engine" --gtest_filter='PacketPoolStress.*:CapturedFrameQueue*:AdapterDrain.*:IoThreadCheck*' || status=1
  (cd "$top/tests" && ZUV_BINARY_DIR="$tsan" PYTHONPATH="$top/tests" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider engine/test_capture.py) || status=1
fi
exit $status
