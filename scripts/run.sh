#!/usr/bin/env bash
# Installs what the engine needs, builds it and starts it. Every argument is
# passed to the engine (for example --config or --mesh 3). Run as root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=Release -DZUV_TESTS=OFF
cmake --build "$top/build/release" -j"$(nproc)"
exec "$top/build/release/zuvengine" "$@"
