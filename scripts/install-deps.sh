#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing the
# engine use, and the further packages named as arguments. Run as root.
# When every package is present already, apt-get is not run at all (no
# package lists fetched), so a rebuild on a prepared machine starts at once.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  ca-certificates cmake make g++ pkg-config
  libboost1.74-dev libboost-system1.74-dev libboost-thread1.74-dev
  libsqlite3-dev zlib1g-dev libpcap-dev libpugixml-dev libutfcpp-dev
  "$@"
)
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
