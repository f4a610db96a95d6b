#!/usr/bin/env python3
"""UDP relay benchmark for kestrod against socat, rinetd and direct loopback.

Run by hand, as root, from anywhere:

    python3 bench/udp.py

Everything runs on 127.0.0.1. Each forwarder is started in turn against the
same backends (one iperf3 server, one compiled UDP echo server), measured and
stopped: iperf3 -u at fixed offered rates (loss and received rate), then the
request/reply client (bench/udp_rr.cc) with 1 and 64 clients (round trips per
second, p50/p99, lost requests), with the forwarder's CPU time and peak RSS
for every test. One table is printed at the end. See bench/README.md.
"""

import argparse
import re
import signal
import socket
import sys
import tempfile
import time

from harness.backends import Iperf3Server, start_udp_echo
from harness.forwarders import Forwarder
from harness.install import build_tool, ensure_packages, find_kestrod
from harness.machine import load_average, machine_facts, noise_probe
from harness.proctree import cpu_seconds
from harness.procs import run_guarded, free_ports, read_tail, stop
from harness.report import aligned
from harness.udp_clients import PeakRss, iperf_udp, request_reply, udp_counters
from harness.udp_forwarders import BOTH, STARTERS, UDP_ONLY, kestrod_options

ORDER = ["direct", "kestrod", "socat", "rinetd"]
NEEDS_TOOL = {"socat": "socat", "rinetd": "rinetd"}
TOOLS = {"socat": "socat", "rinetd": "rinetd", "iperf3": "iperf3"}


def parse_rate(text):
    """'200M', '1G', '500k' or a plain number: bits per second."""
    m = re.fullmatch(r"(\d+(?:\.\d+)?)([kKmMgG]?)", text.strip())
    if not m:
        raise argparse.ArgumentTypeError("bad rate %r (use e.g. 200M, 1G)" % text)
    scale = {"": 1, "k": 1e3, "m": 1e6, "g": 1e9}[m.group(2).lower()]
    return float(m.group(1)) * scale


def int_list(text):
    try:
        return [int(x) for x in text.split(",") if x]
    except ValueError:
        raise argparse.ArgumentTypeError("expected numbers separated by commas: %r" % text)


def options():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kestrod", help="path of kestrod (default: build-bench, then build-me, "
                    "then build; built in build-bench if none exists)")
    ap.add_argument("--only", help="comma-separated subset of %s" % ",".join(ORDER))
    ap.add_argument("--duration", type=int, default=10,
                    help="seconds per iperf3 run and per request/reply run (default 10)")
    ap.add_argument("--rates", default="200M,1G",
                    help="offered rates for iperf3 -u, in total over all streams "
                         "(default 200M,1G)")
    ap.add_argument("--streams", type=int_list, default=[1, 4],
                    help="iperf3 streams per run, each rate with each (default 1,4)")
    ap.add_argument("--size", type=int, default=1400, help="iperf3 datagram bytes (default 1400)")
    ap.add_argument("--clients", type=int_list, default=[1, 64],
                    help="request/reply client counts (default 1,64)")
    ap.add_argument("--rr-timeout-ms", type=int, default=200,
                    help="a request without its echo after this long is lost (default 200)")
    ap.add_argument("--rr-threads", type=int, default=1,
                    help="threads of the request/reply client (default 1)")
    ap.add_argument("--warmup", type=float, default=0.5,
                    help="request/reply warm-up seconds, not counted (default 0.5)")
    ap.add_argument("--no-install", action="store_true", help="do not run apt-get")
    ap.add_argument("--time-limit", type=int, default=1800,
                    help="abort the whole run after this many seconds (default 1800)")
    args = ap.parse_args()
    args.rate_list = [(r.strip(), parse_rate(r)) for r in args.rates.split(",") if r.strip()]
    if args.only:
        unknown = set(args.only.split(",")) - set(ORDER)
        if unknown:
            ap.error("unknown forwarder(s) %s; choose from %s"
                     % (",".join(sorted(unknown)), ",".join(ORDER)))
    return args


def udp_facts():
    """The socket buffer limits that decide where a burst is dropped."""
    facts = []
    for key in ("rmem_default", "rmem_max", "wmem_default", "wmem_max"):
        try:
            with open("/proc/sys/net/core/" + key) as f:
                facts.append("%s %s" % (key, f.read().strip()))
        except OSError:
            pass
    return "net.core: " + ", ".join(facts) if facts else ""


def run_test(fw, label, body):
    """Runs body() while watching the forwarder; returns body's result dict
    with the forwarder's CPU seconds, its peak RSS and the kernel's UDP drops added."""
    roots = fw.roots()
    snmp0 = udp_counters()
    cpu0 = cpu_seconds(roots) if roots else None
    with PeakRss(roots) as rss:
        r, err = body()
    r = r or {}
    if cpu0 is not None:
        r["cpu"] = cpu_seconds(roots) - cpu0
        r["rss"] = rss.peak_kib / 1024.0
        r["procs"] = rss.max_procs
    snmp1 = udp_counters()
    r["drops"] = {k: snmp1[k] - snmp0.get(k, 0) for k in ("RcvbufErrors", "NoPorts",
                                                         "SndbufErrors") if k in snmp1}
    if err:
        fw.notes.append("%s: %s" % (label, err))
        r["error"] = err
    return r


def measure(fw, ctx, log, results):
    args = ctx["args"]

    def check_alive(step):
        if fw.procs and not fw.alive():
            raise RuntimeError("after %s: %s" % (step, fw.dead_reason()))

    def cpu_per_datagram(r, datagrams):
        if r.get("cpu") is not None and datagrams:
            r["us_dgram"] = r["cpu"] / datagrams * 1e6

    def tail(r):
        parts = []
        if r.get("cpu") is not None:
            parts.append("forwarder CPU %.2f s%s, peak RSS %.1f MiB in %d process(es)"
                         % (r["cpu"], " (%.1f us per datagram)" % r["us_dgram"]
                            if "us_dgram" in r else "", r["rss"], r["procs"]))
        drops = ", ".join("%s +%d" % kv for kv in r["drops"].items() if kv[1])
        parts.append("kernel UDP drops: %s" % (drops or "none"))
        return "; ".join(parts)

    if ctx["tools"].get("iperf3"):
        for rate_text, rate in args.rate_list:
            for streams in args.streams:
                label = "iperf3 -u %s x%d" % (rate_text, streams)
                r = run_test(fw, label, lambda: iperf_udp(fw.iperf_port, rate, streams,
                                                          args.duration, args.size, ctx))
                if "recv_mbps" in r:
                    cpu_per_datagram(r, r["datagrams"])
                    odd = ""
                    # iperf3 prints a negative count as its unsigned 64-bit value.
                    own = [v - 2 ** 64 if v >= 2 ** 63 else v
                           for v in (r["iperf3_lost"], r["iperf3_packets"])]
                    if abs(own[0] - r["lost"]) > max(10, r["datagrams"] // 1000):
                        odd = ("; iperf3's own count, from sequence numbers, is off: "
                               "%d lost of %d" % tuple(own))
                        fw.notes.append("%s%s" % (label, odd))
                    if r["out_of_order"]:
                        odd += "; %d out of order" % r["out_of_order"]
                    log("  %-22s received %.1f Mbit/s of %.1f sent, loss %.2f %% (%d of %d)%s; %s"
                        % (label, r["recv_mbps"], r["sent_mbps"], r["loss_pct"], r["lost"],
                           r["datagrams"], odd, tail(r)))
                else:
                    log("  %-22s %s" % (label, r.get("error")))
                    ctx["restart_iperf"]()
                results.append((label, fw.name, r))
                check_alive(label)
                time.sleep(0.5)
    if ctx.get("udp_rr"):
        for clients in args.clients:
            label = "request/reply x%d" % clients
            r = run_test(fw, label, lambda: request_reply(fw.echo_port, clients, ctx))
            if "round_trips" in r:
                r["rate"] = r["round_trips"] / r["seconds"] if r["seconds"] else 0.0
                cpu_per_datagram(r, r["all_sent"] + r["all_echoed"])
                odd = ", ".join("%s %d" % (k, r[k]) for k in ("late", "foreign", "empty")
                                if r.get(k))
                errs = ", ".join("%s x%d" % kv for kv in sorted(r["errors"].items()))
                log("  %-22s %.0f round trips/s, p50 %.1f us, p99 %.1f us, lost %d%s%s; "
                    "client CPU %.2f s; %s"
                    % (label, r["rate"], r["p50_us"], r["p99_us"], r["lost"],
                       ", " + odd if odd else "", ", errors: " + errs if errs else "",
                       r["cpu_seconds"], tail(r)))
                if odd or errs:
                    fw.notes.append("%s: %s" % (label, "; ".join(x for x in (odd, errs) if x)))
            else:
                log("  %-22s %s" % (label, r.get("error")))
            results.append((label, fw.name, r))
            check_alive(label)
            time.sleep(0.5)
    if fw.procs:
        # A relay that keeps working with no traffic (rinetd keeps writing to
        # its UDP sessions until they time out) shows here.
        cpu0 = cpu_seconds(fw.roots())
        time.sleep(2.0)
        idle = cpu_seconds(fw.roots()) - cpu0
        log("  CPU while idle for 2 s after the tests: %.2f s" % idle)
        if idle > 0.1:
            fw.notes.append("busy while idle: %.2f s of CPU in 2 s without traffic" % idle)


COLUMNS = [
    # header, key, format
    ("recv Mbit/s", "recv_mbps", "%.1f"),
    ("loss %", "loss_pct", "%.2f"),
    ("rt/s", "rate", "%.0f"),
    ("p50 us", "p50_us", "%.1f"),
    ("p99 us", "p99_us", "%.1f"),
    ("lost", "lost_rr", "%d"),
    ("fwd CPU s", "cpu", "%.2f"),
    ("CPU us/dgram", "us_dgram", "%.2f"),
    ("peak RSS MiB", "rss", "%.1f"),
    ("procs", "procs", "%d"),
]


def table(results, skipped):
    """One line per test and forwarder, the forwarders of a test together."""
    tests = []
    for label, _, _ in results:
        if label not in tests:
            tests.append(label)
    lines = []
    for test in tests:
        for label, name, r in results:
            if label != test:
                continue
            if "round_trips" in r:
                r = dict(r, lost_rr=r["lost"])
            cells = [test, name]
            for _, key, fmt in COLUMNS:
                v = r.get(key)
                cells.append("-" if v is None or (key == "p50_us" and v < 0) else fmt % v)
            if r.get("error") and not any(c != "-" for c in cells[2:]):
                cells[2] = "failed"
            lines.append(cells)
        for name, why in skipped.items():
            lines.append([test, name, why] + [""] * (len(COLUMNS) - 1))
    out = aligned(["test", "forwarder"] + [c[0] for c in COLUMNS], lines)
    out.insert(1, "-" * len(out[0]))
    return "\n".join(out)


def main():
    args = options()

    def on_signal(signum, _frame):
        raise KeyboardInterrupt("signal %d" % signum)

    def on_alarm(_signum, _frame):
        raise TimeoutError("time limit of %d s reached" % args.time_limit)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(args.time_limit)
    tmp = tempfile.mkdtemp(prefix="kestro-udpbench-")
    started = time.monotonic()

    def log(msg):
        print(msg, flush=True)

    def body():
        order = [n for n in ORDER if not args.only or n in args.only.split(",")]
        tools, install_notes = ensure_packages(not args.no_install, TOOLS)
        # kestrod is found (or built) only when its column is run.
        kestrod = find_kestrod(args.kestrod) if "kestrod" in order else "(not run)"
        log("== machine (shared with other work: expect noise) ==")
        for fact in machine_facts(tools, kestrod) + [udp_facts()]:
            if fact:
                log("  " + fact)
        for note in install_notes:
            log("  note: " + note)
        echo_exe, err = build_tool("udp_echo", tmp, "the request/reply tests are")
        udp_rr, err2 = (build_tool("udp_rr", tmp, "the request/reply tests are")
                        if echo_exe else (None, None))
        for e in (err, err2):
            if e:
                log("  note: " + e)
        if tools.get("iperf3") is None:
            log("  note: iperf3 is missing: the iperf3 tests are skipped")
        probe_start = noise_probe()
        log("  noise probe at the start: " + probe_start)

        # Backends: iperf3 (TCP control and UDP data on one port), UDP echo;
        # two local ports per forwarder, free for TCP and UDP alike.
        both = (socket.SOCK_STREAM, socket.SOCK_DGRAM)
        ports = free_ports(2 + 2 * len(order), both)
        iperf_port, echo_port, listen_ports = ports[0], ports[1], ports[2:]
        ctx = {"args": args, "tmp": tmp, "tools": tools, "kestrod": kestrod,
               "udp_rr": udp_rr if echo_exe else None}
        echo = start_udp_echo(echo_exe, echo_port, tmp) if echo_exe and udp_rr else None
        iperf_server = Iperf3Server(tools.get("iperf3"), iperf_port, tmp)
        ctx["restart_iperf"] = iperf_server.restart
        iperf_server.restart()

        def rows_of(i):
            # The iperf3 row relays TCP too (iperf3's control connection).
            lp_iperf, lp_echo = listen_ports[2 * i:2 * i + 2]
            return [(lp_iperf, iperf_port, BOTH), (lp_echo, echo_port, UDP_ONLY)]

        if "kestrod" in order:
            log("  kestrod runs as: %s --config FILE %s"
                % (kestrod, " ".join(kestrod_options(rows_of(order.index("kestrod"))))))

        results, skipped, notes = [], {}, {}
        for i, name in enumerate(order):
            tool = NEEDS_TOOL.get(name)
            if tool and tools.get(tool) is None:
                skipped[name] = "not installed"
                continue
            log("== %s == (load average %s)" % (name, load_average()))
            fw = Forwarder(name)
            try:
                if name == "direct":
                    fw.iperf_port, fw.echo_port = iperf_port, echo_port
                else:
                    rows = rows_of(i)
                    STARTERS[name](fw, rows, ctx)
                    fw.iperf_port, fw.echo_port = rows[0][0], rows[1][0]
                measure(fw, ctx, log, results)
            except RuntimeError as e:
                # A forwarder that cannot bind its UDP ports has no UDP relay.
                no_udp = "UDP ports" in str(e)
                fw.notes.append("aborted: %s" % e)
                log("  aborted: %s" % e)
                if not any(n == name for _, n, _ in results):
                    skipped[name] = "no UDP" if no_udp else "failed"
            finally:
                for p in fw.procs:
                    code, secs, killed = stop(p, grace=30)
                    if killed or code not in (0, -signal.SIGTERM, 143):
                        fw.notes.append("%s on SIGTERM: exit code %s after %.1f s%s"
                                        % (p.bench_name, code, secs,
                                           " (had to be killed)" if killed else ""))
                    if name == "kestrod":
                        err = read_tail(p.bench_stderr)
                        if err:
                            fw.notes.append("stderr: %s" % err)
                notes[name] = fw.notes
            time.sleep(1.0)

        if echo is not None:
            stop(echo)
        iperf_server.stop()
        probe_end = noise_probe()

        log("")
        log("== results ==")
        log("iperf3 -u RATE xN: client->server at RATE in total, split over N streams, "
            "%d-byte datagrams, %d s;" % (args.size, args.duration))
        log("  recv = what the server received, loss = datagrams missing at the server.")
        log("request/reply xN: N clients, each a 64-byte datagram and its echo at a time, "
            "for %d s after %.1f s warm-up;" % (args.duration, args.warmup))
        log("  rt/s = round trips per second, lost = requests without an echo within %d ms."
            % args.rr_timeout_ms)
        log("fwd CPU = the forwarder's user+system time during the test (its forks included);")
        log("  CPU us/dgram = that per datagram relayed; peak RSS = summed over its "
            "processes (procs).")
        log("")
        log(table(results, skipped))
        log("")
        log("noise probe at the start: " + probe_start)
        log("noise probe at the end:   " + probe_end)
        for name, lines in notes.items():
            for line in lines:
                log("note %s: %s" % (name, line))
        log("")
        log("load average at the end: %s; run took %.0f s"
            % (load_average(), time.monotonic() - started))
        return 0

    return run_guarded(body, tmp)


if __name__ == "__main__":
    sys.exit(main())
