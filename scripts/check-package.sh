#!/usr/bin/env bash
# Build the Debian package, install it with dpkg -i, check what it put in
# place, run the installed ferrygate headless on a free administrative port
# with the system store the package created, forward a TCP port through it
# to a loopback server, and purge the package.  The machine is left as it
# was found: a store that was there before is put back.  Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "check-package: needs root" >&2; exit 1; }
if dpkg-query -W -f='${Status}' ferrygate 2>/dev/null | grep -q "ok installed"; then
  echo "check-package: a ferrygate package is installed here already; not touching it" >&2
  exit 1
fi

# systemd's tools check the unit; systemd need not run.
if ! command -v systemd-analyze >/dev/null 2>&1; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends systemd </dev/null
fi

deb=$(scripts/package.sh | tail -n 1)
KEY='HKLM\SYSTEM\CurrentControlSet\Services\Ferrygate\Parameters'
state=/var/lib/ferrygate
backup=""
# The package keeps its group on purge; a group that this check made goes.
had_group=0
getent group ferrygate >/dev/null && had_group=1
if [ -e "$state" ]; then
  backup=$(mktemp -d)
  cp -a "$state" "$backup/"
fi
restore() {
  dpkg --purge ferrygate >/dev/null 2>&1 || true
  if [ "$had_group" = 0 ] && getent group ferrygate >/dev/null; then
    groupdel ferrygate || true
  fi
  if [ -n "$backup" ]; then
    rm -rf "$state"
    cp -a "$backup/ferrygate" "$state"
    rm -rf "$backup"
  fi
}
trap restore EXIT

# A folder left open by a run from the source tree (which makes it 0755) is
# made private by the install all the same.
[ -e "$state" ] || mkdir -m 0755 "$state"
echo "check-package: dpkg -i $deb"
dpkg -i "$deb" >/dev/null
env -u FERRYGATE_STORE /usr/bin/ferrygate-reg query "$KEY" >/dev/null
[ "$(stat -c %a "$state")" = 700 ] || { echo "check-package: $state is not mode 0700" >&2; exit 1; }
getent group ferrygate >/dev/null || { echo "check-package: the group ferrygate was not created" >&2; exit 1; }
for program in ferrygate ferrygatectl ferrygate-reg; do
  if readelf -S "/usr/bin/$program" | grep -q '\.debug_info'; then
    echo "check-package: /usr/bin/$program is not stripped" >&2
    exit 1
  fi
  man -w "$program" >/dev/null
done
[ -f /usr/share/bash-completion/completions/ferrygatectl ]
[ -f /usr/share/bash-completion/completions/ferrygate-reg ]
/usr/bin/ferrygate --version
systemd-analyze verify /lib/systemd/system/ferrygate.service
# The unit's sandbox: at most 3.0 on systemd's exposure scale.
systemd-analyze security --offline=true --threshold=30 /lib/systemd/system/ferrygate.service | tail -n 1

echo "check-package: forwarding through the installed ferrygate"
env -u FERRYGATE_STORE python3 - <<'PY'
import os, random, signal, socket, subprocess, threading, time

def free_port():
    for _ in range(500):
        port = random.randrange(10000, 30000)
        try:
            for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                with socket.socket(socket.AF_INET, kind) as s:
                    s.bind(("0.0.0.0", port))
        except OSError:
            continue
        return port
    raise SystemExit("no free port")

echo = socket.socket()
echo.bind(("127.0.0.1", 0))
echo.listen(8)
def serve():
    while True:
        c, _ = echo.accept()
        with c:
            while True:
                data = c.recv(65536)
                if not data:
                    break
                c.sendall(data[::-1])
threading.Thread(target=serve, daemon=True).start()

admin, external = free_port(), free_port()
env = dict(os.environ, FERRYGATE_ADMIN_PORT=str(admin), FERRYGATE_DESKTOP="headless")
fg = subprocess.Popen(["/usr/bin/ferrygate"], env=env, stdin=subprocess.DEVNULL)
def ctl(*args):
    return subprocess.run(["/usr/bin/ferrygatectl", *args], env=env, capture_output=True, text=True, timeout=30)
try:
    end = time.monotonic() + 10
    while ctl("noop").returncode != 0:
        if time.monotonic() > end:
            raise SystemExit("the installed ferrygate never answered")
        time.sleep(0.1)
    p = ctl("add", str(external), "127.0.0.1", str(echo.getsockname()[1]), "tcp")
    assert p.returncode == 0, p.stdout + p.stderr
    with socket.create_connection(("127.0.0.1", external), timeout=10) as s:
        s.sendall(b"ferrygate package")
        s.shutdown(socket.SHUT_WR)
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    assert got == b"egakcap etagyrref", got
    listed = ctl("list").stdout
    assert str(external) in listed, listed
    assert ctl("delete", str(external), "tcp").returncode == 0
finally:
    fg.send_signal(signal.SIGTERM)
    rc = fg.wait(30)
assert rc == 0, rc
print("check-package: forwarded port %d through the installed ferrygate" % external)
PY

echo "check-package: dpkg --purge ferrygate"
dpkg --purge ferrygate >/dev/null
for path in /usr/bin/ferrygate /usr/bin/ferrygatectl /usr/bin/ferrygate-reg /lib/systemd/system/ferrygate.service; do
  [ ! -e "$path" ] || { echo "check-package: $path is left after purge" >&2; exit 1; }
done
if [ -z "$backup" ] && [ -e "$state" ]; then
  echo "check-package: $state is left after purge" >&2
  exit 1
fi
echo "check-package: passed"
