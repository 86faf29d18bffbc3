#!/bin/sh
# One command for the whole benchmark: installs the peers from Debian's
# packages, builds Ferrygate and the benchmark tools, runs every workload
# and writes bench/RESULTS.md.
#
#   bench/run.sh                  everything (about sixteen minutes)
#   BENCH_REPEATS=1 bench/run.sh  a quicker look
#
# See bench/README.md for the workloads and the other settings.
set -eu
cd "$(dirname "$0")/.."

PEERS="socat rinetd haproxy nginx libnginx-mod-stream redir"
missing=""
for pkg in $PEERS; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing="$missing $pkg"
done
if [ -n "$missing" ]; then
    if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
    echo "bench: installing$missing" >&2
    $SUDO apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing >/dev/null
fi
# The packages may start their own services; the benchmark runs its own
# copies on ports of its own, so those are left alone.

BUILD_DIR="${FERRYGATE_BUILD_DIR:-build-bench}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFERRYGATE_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" >/dev/null

FERRYGATE_BUILD_DIR="$BUILD_DIR" python3 bench/bench.py
# Across network namespaces (root only; otherwise it says why and skips).
FERRYGATE_BUILD_DIR="$BUILD_DIR" python3 bench/netns_bench.py
FERRYGATE_BUILD_DIR="$BUILD_DIR" exec python3 bench/udp_reply.py
