#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing the
# engine use. Run as root.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  ca-certificates cmake make g++ pkg-config \
  libboost1.74-dev libboost-system1.74-dev libboost-thread1.74-dev \
  libboost-date-time1.74-dev libboost-program-options1.74-dev libboost-regex1.74-dev \
  libsqlite3-dev zlib1g-dev libpcap-dev libpugixml-dev libutfcpp-dev \
  "$@"
