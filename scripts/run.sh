#!/usr/bin/env bash
# Installs what the engine needs, builds it (Release, into build/release)
# and starts it. Every argument is passed to the engine (for example
# --config or --mesh 3). Run as root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
for arg in "$@"; do
  case "$arg" in
    -h|--help)
      cat <<'USAGE'
usage: scripts/run.sh [ENGINE OPTION...]

Installs what the engine needs, builds it (Release, into build/release) and
starts it in this terminal, with these arguments (see the README's
"Running"). Run as root.

The first build takes a few minutes (about 2.5 on 8 cores, up to about 6
on a smaller machine), with one compile job per core; ZUV_BUILD_JOBS=N sets
another number, for example ZUV_BUILD_JOBS=2 scripts/run.sh.
USAGE
      exit 0 ;;
  esac
done
"$top/scripts/install-deps.sh"
jobs=${ZUV_BUILD_JOBS:-$(nproc)}
if [ ! -e "$top/build/release/zuvengine" ]; then
  echo "first build of the engine into build/release with $jobs compile jobs (ZUV_BUILD_JOBS): several minutes"
fi
cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=Release -DZUV_TESTS=OFF
cmake --build "$top/build/release" -j"$jobs"
exec "$top/build/release/zuvengine" "$@"
