#!/usr/bin/env python3
"""DNS behind kestrod, tried as an operator would: dig over UDP and TCP, then dnsperf.

Run by hand, as root, from anywhere:

    python3 bench/dns_trial.py

dnsmasq answers for example.test (192.0.2.7) on 127.0.0.1:5353 and nothing
else: no upstream server, no hosts file, so no query leaves loopback. kestrod
maps 127.0.0.1:5300 to it with --udp 5300 (TCP and UDP). The script asks
example.test through the mapping with dig over UDP and with +tcp, printing
the answers, then runs dnsperf through the mapping and direct, and prints
queries per second and lost queries for both. --via socat or --via rinetd puts
one of those in kestrod's place. See bench/README.md.
"""

import argparse
import os
import grp
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from harness import HOST
from harness.forwarders import Forwarder
from harness.install import ensure_packages, find_kestrod
from harness.machine import load_average, machine_facts, noise_probe
from harness.proctree import cpu_seconds
from harness.procs import bindable, cleanup, read_tail, spawn, stop, wait_listening
from harness.report import aligned
from harness.udp_forwarders import BOTH, STARTERS, kestrod_options

NAME, ADDRESS = "example.test", "192.0.2.7"
# package -> the program it brings. dnsmasq-base is the program without the
# service that the dnsmasq package starts on port 53 as it installs.
PACKAGES = {"dnsmasq-base": "dnsmasq", "bind9-dnsutils": "dig", "dnsperf": "dnsperf"}


def options():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kestrod", help="path of kestrod (default: build-bench, then build-me, "
                    "then build; built in build-bench if none exists)")
    ap.add_argument("--via", choices=sorted(STARTERS), default="kestrod",
                    help="the mapper in front of dnsmasq (default kestrod)")
    ap.add_argument("--local-port", type=int, default=5300)
    ap.add_argument("--remote-port", type=int, default=5353, help="dnsmasq's port")
    ap.add_argument("--seconds", type=int, default=10, help="dnsperf seconds per run (default 10)")
    ap.add_argument("--clients", type=int, default=8,
                    help="dnsperf clients (-c), each a socket and so a session (default 8)")
    ap.add_argument("--no-install", action="store_true", help="do not run apt-get")
    return ap.parse_args()


def start_dnsmasq(exe, port, tmp):
    """dnsmasq as the remote: in the foreground, on 127.0.0.1 only, answering
    example.test itself and forwarding nothing. As root it would switch to a
    user of its own, which dnsmasq-base does not create, so it stays the
    user that runs the script."""
    user = pwd.getpwuid(os.getuid()).pw_name
    group = grp.getgrgid(os.getgid()).gr_name
    argv = [exe, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
            "--no-poll", "--address=/%s/%s" % (NAME, ADDRESS), "--port=%d" % port,
            "--listen-address=%s" % HOST, "--bind-interfaces", "--user=%s" % user,
            "--group=%s" % group, "--pid-file=", "--log-facility=-"]
    p = spawn(argv, "dnsmasq", tmp)
    wait_listening([port], [p])
    wait_listening([port], [p], proto="udp")
    return p


def dig(exe, port, tcp):
    argv = [exe, "@" + HOST, "-p", str(port), NAME, "A", "+tries=1", "+time=3",
            "+nocmd", "+noall", "+answer", "+comments", "+stats"]
    if tcp:
        argv.append("+tcp")
    try:
        r = subprocess.run(argv, capture_output=True, timeout=15)
    except subprocess.TimeoutExpired:
        return False, "dig timed out"
    text = (r.stdout + r.stderr).decode(errors="replace").strip()
    answered = r.returncode == 0 and re.search(r"\bIN\s+A\s+%s\b" % re.escape(ADDRESS), text)
    return bool(answered), text


def dnsperf(exe, port, seconds, clients, queries, tmp):
    """(figures dict, error): dnsperf's own report lines parsed."""
    argv = [exe, "-s", HOST, "-p", str(port), "-d", queries, "-l", str(seconds),
            "-c", str(clients), "-t", "2"]
    p = spawn(argv, "dnsperf-%d" % port, tmp, stdout=subprocess.PIPE)
    try:
        out, _ = p.communicate(timeout=seconds + 30)
    except subprocess.TimeoutExpired:
        stop(p)
        return None, "dnsperf timed out"
    stop(p)
    text = out.decode(errors="replace")
    fields = {"sent": r"Queries sent:\s+(\d+)", "completed": r"Queries completed:\s+(\d+)",
              "lost": r"Queries lost:\s+(\d+)", "qps": r"Queries per second:\s+([\d.]+)",
              "latency_ms": r"Average Latency \(s\):\s+([\d.]+)"}
    figures = {}
    for key, pattern in fields.items():
        m = re.search(pattern, text)
        if m:
            figures[key] = float(m.group(1))
    if "qps" not in figures:
        return None, "dnsperf printed no result (exit %s): %s" % (
            p.returncode, (text.strip() or read_tail(p.bench_stderr))[-400:])
    figures["latency_ms"] = figures.get("latency_ms", 0.0) * 1000.0
    return figures, None


def main():
    args = options()

    def on_signal(signum, _frame):
        raise KeyboardInterrupt("signal %d" % signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    tmp = tempfile.mkdtemp(prefix="kestro-dns-")

    def log(msg):
        print(msg, flush=True)

    failures = 0
    try:
        wanted = dict(PACKAGES)
        if args.via != "kestrod":
            wanted[args.via] = args.via
        tools, notes = ensure_packages(not args.no_install, wanted)
        for pkg in ("dnsmasq-base", "bind9-dnsutils", "dnsperf"):
            if tools.get(pkg) is None:
                log("%s is missing: cannot run the trial (%s)" % (pkg, "; ".join(notes)))
                return 1
        if args.via != "kestrod" and tools.get(args.via) is None:
            log("%s is missing: %s" % (args.via, "; ".join(notes)))
            return 1
        kestrod = find_kestrod(args.kestrod) if args.via == "kestrod" else "(not run)"
        log("== machine ==")
        for fact in machine_facts(tools, kestrod):
            log("  " + fact)
        log("  noise probe: " + noise_probe())
        for port in (args.local_port, args.remote_port):
            for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                if not bindable(port, kind):
                    log("port %d is taken on %s (%s): choose another with --local-port or "
                        "--remote-port" % (port, HOST, "TCP" if kind == socket.SOCK_STREAM
                                           else "UDP"))
                    return 1

        dnsmasq = start_dnsmasq(tools["dnsmasq-base"], args.remote_port, tmp)
        log("== dnsmasq on %s:%d answers %s with %s ==" % (HOST, args.remote_port, NAME, ADDRESS))
        rows = [(args.local_port, args.remote_port, BOTH)]
        ctx = {"tmp": tmp, "tools": tools, "kestrod": kestrod}
        fw = Forwarder(args.via)
        if args.via == "kestrod":
            log("  kestrod --config FILE %s" % " ".join(kestrod_options(rows)))
        STARTERS[args.via](fw, rows, ctx)
        log("== %s maps %s:%d -> %s:%d (TCP and UDP) ==" % (args.via, HOST, args.local_port,
                                                          HOST, args.remote_port))

        for tcp in (False, True):
            ok, text = dig(tools["bind9-dnsutils"], args.local_port, tcp)
            log("-- dig @%s -p %d %s%s: %s" % (HOST, args.local_port, NAME, " +tcp" if tcp else "",
                                               "answered" if ok else "NOT ANSWERED"))
            for line in text.splitlines():
                if line.strip():
                    log("   " + line)
            failures += not ok

        queries = os.path.join(tmp, "queries.txt")
        with open(queries, "w") as f:
            f.write(("%s A\n" % NAME) * 100)
        results = []
        for label, port, watch in (("direct", args.remote_port, None),
                                   ("via " + args.via, args.local_port, fw)):
            log("-- dnsperf %s (port %d, %d clients, %d s; load average %s)"
                % (label, port, args.clients, args.seconds, load_average()))
            roots = watch.roots() if watch else []
            cpu0 = cpu_seconds(roots) if roots else None
            figures, err = dnsperf(tools["dnsperf"], port, args.seconds, args.clients, queries,
                                   tmp)
            if figures is None:
                log("   " + err)
                failures += 1
                continue
            if cpu0 is not None:
                figures["cpu"] = cpu_seconds(roots) - cpu0
            figures["dnsmasq_alive"] = dnsmasq.poll() is None
            results.append((label, figures))
            log("   %.0f queries/s, %d of %d completed, %d lost, average latency %.2f ms"
                % (figures["qps"], figures.get("completed", 0), figures.get("sent", 0),
                   figures.get("lost", 0), figures["latency_ms"]))
            if watch and not watch.alive():
                log("   %s DIED: %s" % (args.via, watch.dead_reason()))
                failures += 1
            time.sleep(1.0)

        log("")
        table = [[label, "%.0f" % f["qps"], "%d" % f.get("completed", 0), "%d" % f.get("lost", 0),
                  "%.2f" % f["latency_ms"], "%.2f" % f["cpu"] if "cpu" in f else "-"]
                 for label, f in results]
        for line in aligned(["dnsperf", "queries/s", "completed", "lost", "avg ms",
                             "mapper CPU s"], table):
            log(line)
        for p in fw.procs:
            code, secs, killed = stop(p, grace=30)
            log("%s on SIGTERM: exit code %s after %.1f s%s"
                % (p.bench_name, code, secs, " (had to be killed)" if killed else ""))
            err = read_tail(p.bench_stderr, 800)
            if err:
                log("%s stderr: %s" % (p.bench_name, err))
        return 1 if failures else 0
    except (KeyboardInterrupt, RuntimeError) as e:
        print("stopped: %s: cleaning up" % (e or "Ctrl-C"), file=sys.stderr)
        return 1
    finally:
        cleanup()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
