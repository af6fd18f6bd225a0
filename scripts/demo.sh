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
# Other options: --help (printed before anything is installed or built).
# ZUV_BUILD_JOBS=N: compile jobs of the build (default: one per core).
# Run as root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  cat <<'USAGE'
usage: scripts/demo.sh [--check] [--seconds S] [--rate R] [--web-port P] [--out DIR] [--quiet] [--help]

Installs what the demo needs, builds the engine (Release, build/release) and
runs the whole system on this machine in network namespaces: the fake vendor
web host and Sylvane servers, two engines (alice's home and bob's home) in
the vector "Demo", and on each engine's LAN an Xbox One, a Playstation 4 and
a Switch (simulated) playing across the tunnel. Prints each home's web UI
address on this machine and one status line a second; Ctrl-C stops
everything. Run as root.

  --check       run a bounded game and check both web pages in headless
                chromium; exit status 0 only when every console got its
                lease, traffic crossed both ways with nothing lost and the
                pages did their part (screenshots in the output folder it
                prints)
  --seconds S   length of the game with --check (default 15)
  --rate R      rounds per second of each console, a broadcast and a
                unicast each (default 10)
  --web-port P  port on 127.0.0.1 for alice's web UI, P+1 for bob's
                (default 34522; a free port when one is taken)
  --out DIR     with --check, the folder for the screenshots (default: a
                new folder under the temporary directory, kept)
  --quiet       leave out the engines' lines and the UI events
  --help        this text

The first build takes a few minutes (about 2.5 on 8 cores, up to about 6
on a smaller machine), with one compile job per core; ZUV_BUILD_JOBS=N sets
another number, for example ZUV_BUILD_JOBS=2 scripts/demo.sh.
USAGE
}
for arg in "$@"; do
  case "$arg" in
    -h|--help) usage; exit 0 ;;
  esac
done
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
jobs=${ZUV_BUILD_JOBS:-$(nproc)}
if [ ! -e "$top/build/release/zuvengine" ]; then
  echo "first build of the engine into build/release with $jobs compile jobs (ZUV_BUILD_JOBS): several minutes"
fi
cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=Release -DZUV_TESTS=OFF
cmake --build "$top/build/release" -j"$jobs"
export ZUV_BINARY_DIR="$top/build/release"
exec /usr/bin/python3 "$top/tests/lab/demo.py" "$@"
