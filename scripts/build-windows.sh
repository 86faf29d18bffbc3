#!/bin/sh
# Cross-build the Windows programs ferrygate.exe and ferrygatectl.exe,
# 64-bit into build-win64/, and with --i686 also 32-bit into build-win32/.
# --tests adds the helpers of the Wine tests, in tests/wine/ of each build
# folder.
# Installs the cross compiler when it is missing, without its recommended
# packages and without upgrading any that is installed.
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
    apt-get update -q
    # Never by upgrading an installed package (apt's simulation shows that as
    # an "Inst" line with the installed version in brackets), unless
    # FERRYGATE_WINE_UPGRADE=1 allows it.
    upgrades=$(apt-get -s -q install --no-install-recommends --no-upgrade $need | sed -n 's/^Inst \([^ ]*\) \[.*/\1/p' | tr '\n' ' ')
    if [ -n "$upgrades" ] && [ "${FERRYGATE_WINE_UPGRADE:-0}" != 1 ]; then
        echo "installing$need would upgrade installed packages: $upgrades" >&2
        echo "(upgrade the system first, or set FERRYGATE_WINE_UPGRADE=1 to let apt do it)" >&2
        exit 1
    fi
    echo "installing:$need"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends --no-upgrade $need
fi

for arch in $ARCHES; do
    case "$arch" in x86_64) dir=build-win64 ;; i686) dir=build-win32 ;; esac
    cmake -S . -B "$dir" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-w64-$arch.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRYGATE_TESTS=$TESTS
    cmake --build "$dir"
done
