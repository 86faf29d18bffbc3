#!/usr/bin/env bash
# Build Ferrygate and run every test.  With FERRYGATE_SANITIZE=ON (or
# FERRYGATE_TSAN=ON) in the environment it builds into its own folder with
# the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
# iproute2 and nftables: the network tests build namespaces and make faults;
# chromium: a web page's requests to the administrative port.
scripts/deps.sh iproute2 nftables chromium
dir=build
opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${FERRYGATE_SANITIZE:-OFF}" = ON ]; then dir=build-asan; opts+=(-DFERRYGATE_SANITIZE=ON); fi
if [ "${FERRYGATE_TSAN:-OFF}" = ON ]; then dir=build-tsan; opts+=(-DFERRYGATE_TSAN=ON); fi
cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
cmake --build "$dir"
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
# A test that fails once fails the run: it is a fault to find.
ctest --test-dir "$dir" -j"$jobs" --output-on-failure "$@"
