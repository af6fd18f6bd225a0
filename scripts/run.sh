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

The engine needs a vendor web host at every start, and Sylvane servers to
log in; this repository holds neither. The README's section
"Your own engine on this machine" starts the tests' stand-ins for both and
points the engine at them.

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

# The vendor web host that the engine asked: the proxy address and port of
# its configuration file (which the engine rewrites at its start, one
# "key=value" a line, "!" for an empty text), else the built-in host name.
vendor_host_tried() {
  local file="${HOME:-}/.mirel/zuvUserConfig.txt" next= arg server= port=
  for arg in "$@"; do
    if [ -n "$next" ]; then file=$arg; next=; fi
    [ "$arg" = --configfile ] && next=1
  done
  if [ -r "$file" ]; then
    server=$(sed -n 's/^zuvProxyServer=\([^[:space:]]*\).*/\1/p' "$file" | head -n 1)
    port=$(sed -n 's/^zuvProxyPort=\([0-9]*\).*/\1/p' "$file" | head -n 1)
  fi
  if [ -n "$server" ] && [ "$server" != "!" ]; then
    echo "the proxy $server port ${port:-0} (zuvProxyServer in $file)"
  else
    echo "vendor.zuvengine.invalid port 80"
  fi
}

# The engine runs as a child, so that a start that found no vendor web host
# can be explained after the engine's own line: it ends with status 255, and
# a newcomer has no vendor host yet. It keeps this script's standard input
# (for 'q'; a script's background command would read /dev/null). A stop
# signal sent to this script goes on to the engine; Ctrl-C, which the
# terminal sends to both, reaches the engine twice, and it stops once.
started=$SECONDS
"$top/build/release/zuvengine" "$@" <&0 &
engine=$!
trap 'kill -INT "$engine" 2>/dev/null || true' INT
trap 'kill -TERM "$engine" 2>/dev/null || true' TERM
trap 'kill -HUP "$engine" 2>/dev/null || true' HUP
# A trapped signal ends a wait early, with a status above 128, while the
# engine goes on with its stop: wait again while it runs. Once it has
# ended, one more wait gives its own status (bash keeps it), also when the
# engine ended between the early return and the check.
while :; do
  status=0
  wait "$engine" || status=$?
  if [ "$status" -gt 128 ] && kill -0 "$engine" 2>/dev/null; then continue; fi
  break
done
if [ "$status" -gt 128 ]; then
  status=0
  wait "$engine" || status=$?
fi
# The start's downloads give up after 30 s each: a later end is no start.
if [ "$status" = 255 ] && [ $((SECONDS - started)) -lt 120 ]; then
  echo "scripts/run.sh: the engine ended at its start (status 255); it asked its vendor web host at" \
    "$(vendor_host_tried "$@"). For stand-ins of the vendor host and the Sylvane servers, see" \
    "\"Your own engine on this machine\" in README.md."
fi
exit "$status"
