#!/usr/bin/env bash
# Installs what the benchmarks need, builds them (Release, -DZUV_BENCH=ON)
# into build/bench and runs them all: the micro-benchmarks of the frame path
# (bench_frame_path, Google Benchmark) and the lab benchmark
# (bench/run_bench.py: loss-free rate and latency of the reference relay and
# the engine, in network namespaces). Arguments go to
# run_bench.py (for example --sizes 128,1500 or -v). Run as root; takes a few
# minutes. See bench/README.md.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" libbenchmark-dev python3 iproute2 ethtool util-linux procps
build="$top/build/bench"
cmake -S "$top" -B "$build" -DZUV_BENCH=ON -DZUV_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j"${ZUV_BUILD_JOBS:-$(nproc)}"
echo "== micro-benchmarks (bench_frame_path)"
"$build/bench/bench_frame_path" --benchmark_min_time=0.2
echo "== lab benchmark (bench/run_bench.py)"
exec /usr/bin/python3 "$top/bench/run_bench.py" --build "$build" "$@"
