#!/usr/bin/env python3
"""What idle registrations cost: Ferrygate started on a store of N TCP
registrations (to 127.0.0.1, nothing connects), its resident memory,
threads, descriptors and processor time over a few idle seconds, for each
relay-thread setting given.

  bench/idle_memory.py [--build DIR] [--registrations N] [--threads LIST]

LIST is a comma list of FERRYGATE_RELAY_THREADS values, "default" for the
variable unset (default: default,1).  Needs build/ferrygate and
build/ferrygate-reg.
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

IDLE_SECONDS = 3.0


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def make_store(path, count, env):
    lines = ["REGEDIT4", "", "[%s]" % bench.KEY.replace("HKLM", "HKEY_LOCAL_MACHINE"),
             '"NumRegistrations"=dword:%08x' % count]
    for n in range(count):
        lines += ['"Port%d"=dword:%08x' % (n, bench.free_port()), '"Type%d"=dword:00000006' % n,
                  '"InternalAddress%d"="127.0.0.1"' % n, '"InternalPort%d"=dword:%08x' % (n, 9)]
    reg = os.path.join(os.path.dirname(path), "store.reg")
    with open(reg, "w") as f:
        f.write("\r\n".join(lines) + "\r\n")
    subprocess.run([bench.tool("ferrygate-reg"), "import", reg], env=env, check=True, capture_output=True,
                   timeout=60)


def measure(count, threads):
    d = tempfile.mkdtemp(prefix="fg-idle-")
    try:
        env = dict(os.environ, FERRYGATE_STORE=os.path.join(d, "registry.db"), FERRYGATE_DESKTOP="headless",
                   FERRYGATE_ADMIN_PORT=str(bench.free_port()))
        env.pop("FERRYGATE_RELAY_THREADS", None)
        if threads != "default":
            env["FERRYGATE_RELAY_THREADS"] = threads
        make_store(env["FERRYGATE_STORE"], count, env)
        p = subprocess.Popen([bench.tool("ferrygate")], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            line = p.stderr.readline()
            if "%d started" % count not in line:
                return {"error": line.strip()}
            if not bench.wait_tcp(int(env["FERRYGATE_ADMIN_PORT"])):
                return {"error": "no administrative port"}
            time.sleep(1.0)
            t0 = cpu_ticks(p.pid)
            time.sleep(IDLE_SECONDS)
            ticks = cpu_ticks(p.pid) - t0
            return {"rss_kib": status_kib(p.pid, "VmRSS"), "threads": len(os.listdir("/proc/%d/task" % p.pid)),
                    "fds": len(os.listdir("/proc/%d/fd" % p.pid)),
                    "idle_cpu_s": ticks / bench.CLK_TCK, "startup": line.strip()}
        finally:
            p.terminate()
            p.wait(30)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=None)
    ap.add_argument("--registrations", type=int, default=100)
    ap.add_argument("--threads", default="default,1")
    a = ap.parse_args()
    if a.build:
        bench.BUILD = os.path.abspath(a.build)
    print("%d idle TCP registrations, %d processors usable" % (a.registrations, len(os.sched_getaffinity(0))))
    for threads in a.threads.split(","):
        r = measure(a.registrations, threads)
        if "error" in r:
            print("FERRYGATE_RELAY_THREADS=%s: %s" % (threads, r["error"]))
            continue
        print("FERRYGATE_RELAY_THREADS=%s: RSS %d KiB, %d threads, %d descriptors, processor time over %.0f s "
              "idle: %.2f s" % (threads, r["rss_kib"], r["threads"], r["fds"], IDLE_SECONDS, r["idle_cpu_s"]))


if __name__ == "__main__":
    main()
