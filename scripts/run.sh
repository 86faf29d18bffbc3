#!/usr/bin/env bash
# Build Ferrygate and run it in this terminal.  The store key is created
# first when it is missing, as an installer would.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
build/ferrygate-reg add 'HKLM\SYSTEM\CurrentControlSet\Services\Ferrygate\Parameters' /f >/dev/null
exec build/ferrygate
