#!/usr/bin/env bash
# See it work: installs what the demo needs, builds the engine (Release, into
# build/release, as scripts/run.sh does) and runs the whole system on this
# machine in network namespaces: the fake vendor web host and Sylvane
# servers, two engines logged in to one vector, and on each engine's LAN three
# simulated consoles that get their addresses from the engine by DHCP and
# play across the tunnel. One status line a second; both engines' web UIs
# on 127.0.0.1 of this machine, for a browser; Ctrl-C stops everything and
# removes every namespace.
#
#   scripts/demo.sh           runs until Ctrl-C
#   scripts/demo.sh --check   runs a bounded game and loads both web pages in
#                             headless chromium (screenshots in the output
#                             folder it prints); exit status 0 only when every
#                             console got its lease, traffic crossed both ways
#                             with nothing lost and the pages did their part
#
# Other options: --help. Run as root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "scripts/demo.sh needs root (network namespaces, raw frames)" >&2
  exit 1
fi
deps=(python3 iproute2 ethtool busybox util-linux)
for arg in "$@"; do
  # The check drives both web pages in headless chromium.
  if [ "$arg" = --check ]; then deps+=(chromium); fi
done
"$top/scripts/install-deps.sh" "${deps[@]}"
cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=Release -DZUV_TESTS=OFF
cmake --build "$top/build/release" -j"${ZUV_BUILD_JOBS:-$(nproc)}"
export ZUV_BINARY_DIR="$top/build/release"
exec /usr/bin/python3 "$top/tests/lab/demo.py" "$@"
