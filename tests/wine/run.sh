#!/bin/sh
# Cross-build the Windows programs and run their end-to-end tests under Wine
# on a virtual X display, in a Wine prefix of their own in a temporary
# folder.  Installs the packages it needs when they are missing (Debian):
# those alone, without their recommendations, and never by upgrading a
# package that is installed already.  When the packages cannot be had
# without such upgrades (a host older than its package lists), it says which
# and installs nothing; FERRYGATE_WINE_UPGRADE=1 lets apt upgrade them.
#
#   tests/wine/run.sh              64-bit, and 32-bit too when wine32 can be had
#   FERRYGATE_WINE_32=0 tests/wine/run.sh     64-bit only
#   FERRYGATE_WINE_64=0 tests/wine/run.sh     32-bit only
#
# Further arguments name the tests to run (e.g. test_wine.TrayTest).
set -eu
cd "$(dirname "$0")/../.."
REPO=$PWD
TEST_ARGS="$*"      # test names (no spaces) for unittest
WANT_32=${FERRYGATE_WINE_32:-1}
WANT_64=${FERRYGATE_WINE_64:-1}

# Install the packages named, with what they depend on, unless that would
# upgrade an installed package: apt's simulation shows such an upgrade as an
# "Inst" line with the installed version in brackets.
apt_install() {
    sim=$(DEBIAN_FRONTEND=noninteractive apt-get -s -q install --no-install-recommends --no-upgrade "$@" 2>&1) || {
        printf '%s\n' "$sim" >&2
        return 1
    }
    upgrades=$(printf '%s\n' "$sim" | sed -n 's/^Inst \([^ ]*\) \[.*/\1/p' | tr '\n' ' ')
    if [ -n "$upgrades" ] && [ "${FERRYGATE_WINE_UPGRADE:-0}" != 1 ]; then
        echo "installing $* would upgrade $(echo $upgrades | wc -w) installed packages: $upgrades" >&2
        echo "(upgrade the system first, or set FERRYGATE_WINE_UPGRADE=1 to let apt do it)" >&2
        return 1
    fi
    echo "installing: $*"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends --no-upgrade "$@"
}

updated=0
apt_update() {
    if [ "$updated" = 0 ]; then
        apt-get update -q
        updated=1
    fi
}

need=""
[ -x /usr/lib/wine/wine64 ] || need="$need wine wine64"
command -v Xvfb >/dev/null 2>&1 || need="$need xvfb"
command -v python3 >/dev/null 2>&1 || need="$need python3"
if [ -n "$need" ]; then
    apt_update
    apt_install $need
fi
if [ "$WANT_32" = 1 ] && [ ! -x /usr/lib/wine/wine ]; then
    # 32-bit programs need the i386 side of Wine; without it the tests run
    # for the 64-bit build only.  An architecture added for it and then not
    # used is removed again.
    added_i386=0
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        dpkg --add-architecture i386
        added_i386=1
        updated=0
    fi
    apt_update
    if ! apt_install wine32:i386; then
        echo "wine32 is not available: 64-bit only"
        if [ "$added_i386" = 1 ] && [ -z "$(dpkg-query -W -f '${binary:Package}\n' '*:i386' 2>/dev/null)" ]; then
            dpkg --remove-architecture i386
            updated=0
            apt_update
        fi
    fi
fi
BUILD_32=0
if [ "$WANT_32" = 1 ] && [ -x /usr/lib/wine/wine ]; then
    BUILD_32=1
fi

if [ "$BUILD_32" = 1 ]; then
    scripts/build-windows.sh --i686 --tests
else
    scripts/build-windows.sh --tests
fi

TMP=$(mktemp -d /tmp/ferrygate-wine.XXXXXX)
XVFB_PID=""
cleanup() {
    for prefix in "$TMP"/prefix-*; do
        [ -d "$prefix" ] && WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    done
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
    rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

# A display number of Xvfb's own choosing.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$TMP/display" >"$TMP/xvfb.log" 2>&1 &
XVFB_PID=$!
i=0
while [ ! -s "$TMP/display" ]; do
    i=$((i + 1))
    if [ "$i" -gt 100 ] || ! kill -0 "$XVFB_PID" 2>/dev/null; then
        echo "Xvfb did not start:" >&2
        cat "$TMP/xvfb.log" >&2
        exit 1
    fi
    sleep 0.1
done
export DISPLAY=":$(cat "$TMP/display")"

export WINEDEBUG=-all
# No offers to install the .NET and HTML engines.
export WINEDLLOVERRIDES="mscoree,mshtml="

# A prefix of its own for each run, so that one run's leftovers (a box, a
# program that hangs) never meet the next.
make_prefix() {
    WINEPREFIX="$TMP/prefix-$1"
    export WINEPREFIX
    echo "creating the Wine prefix (about 10 s)"
    wineboot -i >"$TMP/wineboot-$1.log" 2>&1
    # Windows without a window manager: a box closes at once instead of
    # after a 2 s wait for the manager that is not there.
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null
}

status=0
run_tests() {
    echo "== Wine tests, $1"
    make_prefix "$2"
    (cd "$REPO/tests/wine" &&
        FERRYGATE_WIN_BUILD_DIR="$REPO/$2" PYTHONDONTWRITEBYTECODE=1 \
            timeout 900 python3 -m unittest -v ${TEST_ARGS:-test_wine}) || status=1
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"     # over a gigabyte each
}

if [ "$WANT_64" = 1 ]; then
    run_tests "64-bit" build-win64
fi
if [ "$BUILD_32" = 1 ]; then
    run_tests "32-bit" build-win32
fi
exit $status
