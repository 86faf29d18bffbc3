#!/bin/sh
# Cross-build the Windows programs ferrygate.exe and ferrygatectl.exe,
# 64-bit into build-win64/, and with --i686 also 32-bit into build-win32/.
# --tests adds the helpers of the Wine tests, in tests/wine/ of each build
# folder.
# Installs the cross compiler when it is missing.
set -eu
cd "$(dirname "$0")/.."

ARCHES="x86_64"
TESTS=OFF
for arg in "$@"; do
    case "$arg" in
        --i686) ARCHES="x86_64 i686" ;;
        --only-i686) ARCHES="i686" ;;
        --tests) TESTS=ON ;;
        *) echo "usage: $0 [--i686 | --only-i686] [--tests]" >&2; exit 64 ;;
    esac
done

need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v ninja >/dev/null 2>&1 || need="$need ninja-build"
for arch in $ARCHES; do
    command -v "$arch-w64-mingw32-g++-win32" >/dev/null 2>&1 || need="$need g++-mingw-w64-$(echo "$arch" | tr _ -)"
done
if [ -n "$need" ]; then
    echo "installing:$need"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $need
fi

for arch in $ARCHES; do
    case "$arch" in x86_64) dir=build-win64 ;; i686) dir=build-win32 ;; esac
    cmake -S . -B "$dir" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-w64-$arch.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRYGATE_TESTS=$TESTS
    cmake --build "$dir"
done
