#!/usr/bin/env bash
# Build the three programs (not the tests or the benchmarks) and run
# Ferrygate in this terminal.  The store key is created first when it is
# missing, as an installer would.  Run as root, it uses root's store, the
# one that the package's service uses too.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target ferrygate ferrygatectl ferrygate-reg
build/ferrygate-reg add 'HKLM\SYSTEM\CurrentControlSet\Services\Ferrygate\Parameters' /f >/dev/null
exec build/ferrygate
