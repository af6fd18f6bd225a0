#!/usr/bin/env bash
# Installs what the benchmarks need, builds them (Release, -DZUV_BENCH=ON)
# into build/bench and runs them (see bench/README.md):
#
#   micro    the micro-benchmarks of the frame path (bench_frame_path, Google
#            Benchmark)
#   frame    the frame-path lab benchmark (bench/run_bench.py: the reference
#            relay and the engine between a console link and a peer)
#   system   the whole-system benchmark (bench/run_system_bench.py: console
#            to console through two engines, next to the reference relay
#            pair, n2n and tinc; the engine's fan-out and idle cost)
#
#   scripts/bench.sh                    all three
#   scripts/bench.sh system [ARGS...]   one of them, ARGS passed to it
#   scripts/bench.sh --sizes 128 -v     all three, ARGS passed to both lab
#                                       benchmarks (options they share)
#
# Run as root, on a quiet machine; the lab benchmarks wait for it to go quiet
# and warn when it is busy. The whole run takes about half an hour.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
only=all
case "${1:-}" in
  micro|frame|system) only=$1; shift ;;
esac
# n2n and tinc are the tunnels the engine is compared with; nothing else
# installs them.
"$top/scripts/install-deps.sh" libbenchmark-dev python3 iproute2 ethtool util-linux procps n2n tinc
build="$top/build/bench"
cmake -S "$top" -B "$build" -DZUV_BENCH=ON -DZUV_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j"${ZUV_BUILD_JOBS:-$(nproc)}"
status=0
if [ "$only" = all ] || [ "$only" = micro ]; then
  echo "== micro-benchmarks (bench_frame_path)"
  "$build/bench/bench_frame_path" --benchmark_min_time=0.2 || status=1
fi
if [ "$only" = all ] || [ "$only" = frame ]; then
  echo "== frame-path lab benchmark (bench/run_bench.py)"
  /usr/bin/python3 "$top/bench/run_bench.py" --build "$build" "$@" || status=1
fi
if [ "$only" = all ] || [ "$only" = system ]; then
  echo "== whole-system benchmark (bench/run_system_bench.py)"
  /usr/bin/python3 "$top/bench/run_system_bench.py" --build "$build" "$@" || status=1
fi
exit $status
