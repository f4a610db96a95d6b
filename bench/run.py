#!/usr/bin/env python3
"""Forwarder benchmark for kestrod against socat, rinetd, haproxy and direct loopback.

Run by hand, as root, from anywhere:

    python3 bench/run.py

Everything runs on 127.0.0.1. Each forwarder is started in turn against the
same backends (one iperf3 server, one echo server process), measured, and
stopped. At the end one table is printed with the ratio of every value to the
direct loopback value, followed by a check that holds 8,000 connections
through kestrod. See bench/README.md.

Only the Python standard library is used, and g++ for the many-busy-connections
client (bench/busy_client.cc), which is compiled into a temporary directory at
the start. The parts live in bench/harness; this file reads the options and
runs them in order.
"""

import argparse
import collections
import signal
import sys
import tempfile
import time

from harness import HOST
from harness.backends import Iperf3Server, start_echo
from harness.forwarders import NEEDS_TOOL, STARTERS, Forwarder, chosen
from harness.install import build_busy_client, ensure_packages, find_kestrod
from harness.machine import load_average, machine_facts, noise_probe
from harness.measures import kestrod_many, measure
from harness.procs import run_guarded, free_ports, raise_nofile, read_tail, stop
from harness.report import print_report


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kestrod", help="path of kestrod (default: build-bench, then build-me)")
    ap.add_argument("--only", help="comma-separated subset: direct,kestrod,socat,rinetd,haproxy;"
                    " kestrod-v is kestrod with --verbose")
    ap.add_argument("--seconds", type=int, default=3, help="iperf3 seconds per run (default 3)")
    ap.add_argument("--round-trips", type=int, default=10000,
                    help="64-byte round trips for latency (default 10000)")
    ap.add_argument("--cps-seconds", type=float, default=3.0)
    ap.add_argument("--cps-workers", type=int, default=4)
    ap.add_argument("--busy-seconds", type=float, default=3.0,
                    help="many-busy-connections test length (default 3, plus 0.5 s warm-up)")
    ap.add_argument("--busy-connections", type=int, default=50,
                    help="connections in the many-busy-connections test (default 50)")
    ap.add_argument("--busy-mode", choices=("epoll", "threads"), default="epoll",
                    help="busy client: one epoll thread (default) or one thread per connection")
    ap.add_argument("--held", type=int, default=2000)
    ap.add_argument("--kestrod-held", type=int, default=8000,
                    help="connections for the kestrod hold check (0 skips it)")
    ap.add_argument("--no-drain", dest="drain_time_wait", action="store_false",
                    help="do not wait for TIME_WAIT sockets to expire before each "
                         "connection-rate test")
    ap.add_argument("--no-install", action="store_true", help="do not run apt-get")
    ap.add_argument("--time-limit", type=int, default=1200,
                    help="abort the whole run after this many seconds (default 1200)")
    args = ap.parse_args()

    # Descriptors: the script holds up to --kestrod-held sockets itself, the
    # echo backend as many, and a forwarder twice as many.
    need = 2 * max(args.held, args.kestrod_held) + 1000
    nofile = raise_nofile(need)

    def on_signal(signum, _frame):
        raise KeyboardInterrupt("signal %d" % signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    def on_alarm(_signum, _frame):
        raise TimeoutError("time limit of %d s reached" % args.time_limit)

    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(args.time_limit)

    tmp = tempfile.mkdtemp(prefix="kestro-bench-")
    started = time.monotonic()

    def log(msg):
        print(msg, flush=True)

    def body():
        tools, install_notes = ensure_packages(not args.no_install)
        kestrod = find_kestrod(args.kestrod)
        log("== machine (2 cores shared with other work: expect noise) ==")
        for fact in machine_facts(tools, kestrod):
            log("  " + fact)
        for note in install_notes:
            log("  note: " + note)
        busy_client, busy_err = build_busy_client(tmp)
        if busy_err:
            log("  note: " + busy_err)
        probe_start = noise_probe()
        log("  noise probe at the start: " + probe_start)
        if nofile < need:
            log("  note: open-file limit %d is below the %d wanted; expect failures at "
                "high connection counts" % (nofile, need))

        order = chosen(args.only)
        if tools.get("iperf3") is None:
            log("iperf3 is missing: throughput columns will be empty")

        ports = free_ports(1 + len(order) + 1 + 2 * len(order) + 1)
        iperf_port = ports[0]
        echo_ports = ports[1:2 + len(order)]  # one per forwarder, one for the 8,000 check
        listen_ports = ports[2 + len(order):]

        ctx = {"args": args, "tmp": tmp, "tools": tools, "kestrod": kestrod,
               "held": args.held, "nofile": nofile, "busy_client": busy_client}

        echo = start_echo(HOST, echo_ports, tmp)
        ctx["echo_pid"] = echo.pid

        iperf_server = Iperf3Server(tools.get("iperf3"), iperf_port, tmp)
        ctx["restart_iperf"] = iperf_server.restart
        iperf_server.restart()

        results = collections.OrderedDict()
        notes = collections.OrderedDict()
        for i, name in enumerate(order):
            tool = NEEDS_TOOL.get(name)
            if tool and tools.get(tool) is None:
                notes[name] = ["not installed: skipped"]
                continue
            log("== %s == (load average %s)" % (name, load_average()))
            fw = Forwarder(name)
            backends = (iperf_port, echo_ports[i])
            try:
                STARTERS[name](fw, backends, listen_ports[2 * i:2 * i + 2], ctx)
                results[name] = measure(fw, ctx, log)
            except RuntimeError as e:
                fw.notes.append("aborted: %s" % e)
                log("  aborted: %s" % e)
                results.setdefault(name, {})
            finally:
                for p in fw.procs:
                    code, secs, killed = stop(p, grace=30)
                    if killed or (code not in (0, -signal.SIGTERM, 143)):
                        fw.notes.append("%s on SIGTERM: exit code %s after %.1f s%s"
                                        % (p.bench_name, code, secs,
                                           " (had to be killed)" if killed else ""))
                    if name == "kestrod":
                        log("  SIGTERM: exit code %s after %.1f s" % (code, secs))
                        err = read_tail(p.bench_stderr)
                        if err:
                            fw.notes.append("stderr: %s" % err)
                notes[name] = fw.notes
            time.sleep(1.0)

        many = []
        if args.kestrod_held > 0 and "kestrod" in order:
            log("== kestrod: hold %d connections ==" % args.kestrod_held)
            many = kestrod_many(ctx, log, (None, echo_ports[len(order)]),
                                listen_ports[-2:] if len(listen_ports) >= 2 else free_ports(2))

        stop(echo)
        iperf_server.stop()
        probe_end = noise_probe()

        print_report(log, args, results, notes, many, probe_start, probe_end)
        log("")
        log("load average at the end: %s; run took %.0f s"
            % (load_average(), time.monotonic() - started))
        return 0

    return run_guarded(body, tmp)


if __name__ == "__main__":
    sys.exit(main())
