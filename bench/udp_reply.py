#!/usr/bin/env python3
"""UDP request and reply through Ferrygate (udp=reply) and the peers that
pass UDP replies back, side by side, and what each holds afterwards.

  bench/udp_reply.py

Each sender sends 64 bytes and waits for the 64-byte answer before it sends
again (one request outstanding per sender), with 1 sender and with 64; the
server (fg-udpecho) answers every datagram to its source.  Each repeat
starts the relay afresh, so that it sets up its associations inside the
warm-up.  Beside the rate and the latency: the descriptors of the relay's
processes when idle, right after the run and once its associations have
ended (2 s without traffic), and how many processes it then has.

Environment as for bench.py: BENCH_SECONDS, BENCH_REPEATS, BENCH_RELAYS (a
subset of direct,ferrygate,nginx,socat), FERRYGATE_BUILD_DIR; and
BENCH_UDP_OUTPUT, where the report goes (default bench/RESULTS-udp-reply.md,
with the raw figures beside it as .json).  BENCH_WORKLOADS, when set, runs
this only if it names udpreply.
"""

import datetime
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

OUTPUT = os.environ.get("BENCH_UDP_OUTPUT", os.path.join(bench.HERE, "RESULTS-udp-reply.md"))
# The associations' (and the peers' sessions') idle time in these runs.
IDLE_SECONDS = 2
SETTLE_SECONDS = IDLE_SECONDS + 3
TESTS = [("rr1", 1, 1), ("rr64", 64, bench.CLIENT_THREADS)]   # name, senders, client threads


def process_descriptors(root):
    """Open descriptors and processes of a relay's process tree."""
    pids = bench.tree(root) if root else []
    n = 0
    for pid in pids:
        try:
            n += len(os.listdir("/proc/%d/fd" % pid))
        except OSError:
            pass
    return n, len(pids)


class ReplyRelay:
    """One relay that passes replies back; start() returns an error text or None."""

    name = "?"

    def __init__(self):
        self.proc = None
        self.dir = tempfile.mkdtemp(prefix="fg-udp-%s-" % self.name)
        self.settings = ""

    def available(self):
        return None

    def pid(self):
        return self.proc.pid if self.proc else None

    def start(self, listen, target):
        raise NotImplementedError

    def ready(self, listen):
        if self.proc and self.proc.poll() is not None:
            return "exited with status %s" % self.proc.returncode
        return None if bench.wait_udp(listen) else "did not open UDP port %d" % listen

    def stop(self):
        if self.proc:
            session = self.proc.pid
            bench.stop_process(self.proc)
            end = time.monotonic() + 20
            while bench.tree(session) and time.monotonic() < end:
                bench.reap_orphans()
                time.sleep(0.05)
        self.proc = None

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Direct(ReplyRelay):
    name = "direct"

    def start(self, listen, target):
        self.settings = "no relay: each sender sends to the server itself"
        return None

    def ready(self, listen):
        return None


class Ferrygate(ReplyRelay):
    name = "ferrygate"

    def available(self):
        return None if os.path.exists(bench.tool("ferrygate")) else "build/ferrygate is missing"

    def start(self, listen, target):
        self.admin = bench.free_port()
        env = dict(os.environ, FERRYGATE_STORE=os.path.join(self.dir, "registry.db"),
                   FERRYGATE_DESKTOP="headless", FERRYGATE_ADMIN_PORT=str(self.admin))
        if os.path.exists(env["FERRYGATE_STORE"]):
            os.unlink(env["FERRYGATE_STORE"])
        subprocess.run([bench.tool("ferrygate-reg"), "add", bench.KEY, "/f"], env=env, capture_output=True,
                       timeout=30)
        line = "+ %d 127.0.0.1 %d 17 udp=reply udp-idle=%d" % (listen, target, IDLE_SECONDS)
        self.settings = ("FERRYGATE_DESKTOP=headless, the registration added by the admin line \"%s\"; "
                         "whole process pinned to the relay core" % line.replace(str(listen), "EXT", 1)
                         .replace(" %d " % target, " INT ", 1))
        self.proc = bench.spawn(bench.pinned("relay", [bench.tool("ferrygate")]), env=env)
        if not bench.wait_tcp(self.admin):
            return "the administrative port never answered"
        reply = self.admin_line(line + "\r\n")
        return None if reply.startswith("+") else "add refused: %s" % reply.strip()

    def admin_line(self, line):
        return bench.admin_line(self.admin, line)


class Nginx(ReplyRelay):
    name = "nginx"

    def available(self):
        return bench.Nginx().available()

    def start(self, listen, target):
        conf = os.path.join(self.dir, "nginx.conf")
        text = ("load_module %s;\n"
                "daemon off;\nmaster_process on;\nworker_processes 1;\nworker_rlimit_nofile %d;\n"
                "pid %s/nginx.pid;\nerror_log %s/error.log crit;\n"
                "events {\n    worker_connections 40000;\n}\n"
                "stream {\n    server {\n        listen 127.0.0.1:%d udp;\n        proxy_pass 127.0.0.1:%d;\n"
                "        proxy_responses 1;\n        proxy_timeout %ds;\n    }\n}\n"
                % (bench.Nginx().module(), bench.NOFILE, self.dir, self.dir, listen, target, IDLE_SECONDS))
        with open(conf, "w") as f:
            f.write(text)
        self.settings = "nginx -c nginx.conf, with:\n\n" + bench.indent(text.replace(self.dir, "$DIR"))
        self.proc = bench.spawn(bench.pinned("relay", ["nginx", "-e", os.path.join(self.dir, "error.log"),
                                                       "-p", self.dir, "-c", conf]))
        return None


class Socat(ReplyRelay):
    name = "socat"

    def available(self):
        return None if shutil.which("socat") else "socat is not installed"

    def start(self, listen, target):
        # UDP4-LISTEN with fork: a child process for each new sender, which
        # relays both ways until it has been idle for -T seconds.
        argv = ["socat", "-T", str(IDLE_SECONDS), "UDP4-LISTEN:%d,bind=127.0.0.1,fork,reuseaddr" % listen,
                "UDP4:127.0.0.1:%d" % target]
        self.settings = " ".join(argv) + " (pinned to the relay core, children included)"
        self.proc = bench.spawn(bench.pinned("relay", argv))
        return None


# rinetd 0.73 passes UDP replies back, but sends each sender's datagrams on
# one late (the first as an empty datagram), so no request is ever answered.
RELAY_CLASSES = [Direct, Ferrygate, Nginx, Socat]
PEERS = ["nginx", "socat"]


def run_once(relay, echo_port, senders, threads):
    listen = echo_port if relay.name == "direct" else bench.free_port()
    error = relay.start(listen, echo_port) or relay.ready(listen)
    if error:
        relay.stop()
        return {"error": error}
    try:
        time.sleep(0.2)     # the relay's threads and processes under way
        idle_fds, idle_procs = process_descriptors(relay.pid())
        bench.reap_orphans()
        cpu0 = bench.cpu_seconds(relay.pid())
        result = load_udprr(listen, senders, threads)
        if "error" in result:
            return result
        result["relay_cpu"] = bench.cpu_seconds(relay.pid()) - cpu0
        result["fds_idle"], result["procs_idle"] = idle_fds, idle_procs
        result["fds_after_run"], result["procs_after_run"] = process_descriptors(relay.pid())
        # Until the associations (sessions, children) have ended, or a bound.
        end = time.monotonic() + SETTLE_SECONDS
        while time.monotonic() < end:
            bench.reap_orphans()
            fds, procs = process_descriptors(relay.pid())
            if fds <= idle_fds and procs <= idle_procs:
                break
            time.sleep(0.1)
        result["fds_settled"], result["procs_settled"] = process_descriptors(relay.pid())
        if relay.proc and relay.proc.poll() is not None:
            result["error"] = "the relay exited (status %s)" % relay.proc.returncode
        return result
    finally:
        relay.stop()


def load_udprr(port, senders, threads):
    argv = bench.pinned("clients", [bench.tool("fg-udprr"), "--port", str(port), "--senders", str(senders),
                                    "--threads", str(threads), "--seconds", str(bench.SECONDS)])
    try:
        p = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return {"error": "fg-udprr timed out"}
    out = [line for line in p.stdout.splitlines() if line.startswith("{")]
    if not out:
        return {"error": "fg-udprr: no result (%s)" % p.stderr.strip()[:200]}
    return json.loads(out[-1])


def med(results, key):
    v = [r[key] for r in results if "error" not in r and key in r]
    return statistics.median(v) if v else None


def spread(results, key):
    v = [r[key] for r in results if "error" not in r and key in r]
    return "%s–%s" % (bench.fmt(min(v), 0), bench.fmt(max(v), 0)) if v else "—"


def best_peer(data, test):
    best = None
    for name in PEERS:
        v = med(data.get(name, {}).get(test, []), "rate")
        if v and (best is None or v > best[1]):
            best = (name, v)
    return best


def write_report(data, relays, settings, skipped, loads, started, took):
    out = []
    w = out.append
    w("# UDP request and reply\n")
    w("Written by `bench/udp_reply.py` on %s UTC in %.0f s.\n" % (started.strftime("%Y-%m-%d %H:%M"), took))
    w("- Machine: %s." % bench.machine())
    w("- Load average (`uptime`) before and after: %s; %s." % loads)
    cores = {k: ",".join(map(str, bench.CORES[k])) if bench.CORES[k] else "any" for k in bench.CORES}
    w("- Each timed run lasts %.1f s after a warm-up of 100 ms; median of %d repeats, each with the relay "
      "started afresh, the spread beside it. Relay on core %s, server (`fg-udpecho`, %d threads) on %s, "
      "senders (`fg-udprr`) on %s."
      % (bench.SECONDS, bench.REPEATS, cores["relay"], bench.SERVER_THREADS, cores["servers"], cores["clients"]))
    w("- A request not answered within 200 ms counts as lost, and its sender goes on.")
    w("- Descriptors and processes of the relay (all its processes): idle before the run, right after it, "
      "and once %d s without traffic have ended its associations (at most %d s later).\n"
      % (IDLE_SECONDS, SETTLE_SECONDS))
    for name, why in skipped.items():
        w("- **%s not run**: %s." % (name, why))
    w("\n### Settings\n")
    for name in relays:
        text = settings.get(name, "")
        w("- %s:%s" % (name, ("\n\n" + bench.indent(text)) if "\n" in text else " `%s`" % text))
    w("")
    for test, senders, threads in TESTS:
        w("## %d sender%s, one request outstanding each\n" % (senders, "" if senders == 1 else "s"))
        w("| relay | round trips/s | spread | p50 µs | p99 µs | lost | relay CPU s/100k | vs direct | vs best peer "
          "| fds idle → after run → settled | processes after run → settled |")
        w("|---|---|---|---|---|---|---|---|---|---|---|")
        direct = med(data.get("direct", {}).get(test, []), "rate")
        best = best_peer(data, test)
        for name in relays:
            results = data.get(name, {}).get(test, [])
            ok = [r for r in results if "error" not in r]
            if not ok:
                err = next((r["error"] for r in results if "error" in r), "no result")
                w("| %s | failed: %s |||||||||| " % (name, err))
                continue
            rate = med(ok, "rate")
            cpu = [r["relay_cpu"] / (r["trips"] / 1e5) for r in ok if r.get("trips")]
            w("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s → %s → %s | %s → %s |" % (
                name, bench.fmt(rate, 0), spread(ok, "rate"), bench.fmt(med(ok, "p50_us"), 1),
                bench.fmt(med(ok, "p99_us"), 1), bench.fmt(med(ok, "lost"), 0),
                bench.fmt(statistics.median(cpu), 3) if cpu and name != "direct" else "—",
                bench.ratio(rate, direct), bench.ratio(rate, best[1]) if best else "—",
                bench.fmt(med(ok, "fds_idle"), 0), bench.fmt(med(ok, "fds_after_run"), 0),
                bench.fmt(med(ok, "fds_settled"), 0), bench.fmt(med(ok, "procs_after_run"), 0),
                bench.fmt(med(ok, "procs_settled"), 0)))
        if best:
            w("\nBest peer: %s." % best[0])
        w("")
    with open(OUTPUT, "w") as f:
        f.write("\n".join(out) + "\n")
    with open(os.path.splitext(OUTPUT)[0] + ".json", "w") as f:
        json.dump(data, f, indent=1, sort_keys=True)
    bench.log("wrote %s" % OUTPUT)


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def main():
    workloads = [x for x in os.environ.get("BENCH_WORKLOADS", "").split(",") if x]
    if workloads and "udpreply" not in workloads:
        return
    bench.become_subreaper()
    started = datetime.datetime.utcnow()
    t0 = time.monotonic()
    bench.require_tools("udp_reply", ("fg-udprr", "fg-udpecho"))
    relays, objs, skipped = bench.take_relays(RELAY_CLASSES)
    settings = {}
    echo_port = bench.free_port()
    echo = bench.spawn(bench.pinned("servers", [bench.tool("fg-udpecho"), "--port", str(echo_port),
                                                "--threads", str(bench.SERVER_THREADS)]))
    load_before = uptime()
    data = {name: {} for name in relays}
    try:
        if not bench.wait_udp(echo_port):
            sys.exit("udp_reply: the echo server did not start")
        for test, senders, threads in TESTS:
            bench.log("udpreply: %s" % test)
            # The repeats go round the relays in turn, as in bench.py.
            for _ in range(bench.REPEATS):
                for name in relays:
                    result = run_once(objs[name], echo_port, senders, threads)
                    data[name].setdefault(test, []).append(result)
                    settings[name] = objs[name].settings
                    if "error" in result:
                        bench.log("  %s %s: %s" % (name, test, result["error"]))
    finally:
        for r in objs.values():
            r.stop()
            r.cleanup()
        bench.stop_process(echo)
    write_report(data, relays, settings, skipped, (load_before, uptime()), started, time.monotonic() - t0)


if __name__ == "__main__":
    main()
