"""The UDP load clients of udp.py (iperf3 -u, the request/reply client) and what a test watches beside them."""

import json
import subprocess
import threading

from . import HOST
from .proctree import descendants
from .procs import read_tail, spawn, stop


def iperf_udp(port, rate_bps, streams, seconds, size, ctx):
    """iperf3 -u client->server at rate_bps in total, split evenly over
    `streams` (iperf3's -b is per stream). Returns (result dict, error)."""
    argv = [ctx["tools"]["iperf3"], "-c", HOST, "-p", str(port), "-u", "-l", str(size),
            "-b", str(int(rate_bps / streams)), "-t", str(seconds), "-J",
            "--connect-timeout", "3000"]
    if streams > 1:
        argv += ["-P", str(streams)]
    p = spawn(argv, "iperf3-udp-client", ctx["tmp"], stdout=subprocess.PIPE)
    try:
        out, _ = p.communicate(timeout=seconds + 30)
    except subprocess.TimeoutExpired:
        stop(p)
        return None, "iperf3 client timed out"
    stop(p)
    try:
        data = json.loads(out.decode(errors="replace"))
    except ValueError:
        return None, "iperf3 printed no JSON: %s" % read_tail(p.bench_stderr, 300)
    if "error" in data:
        return None, "iperf3: %s" % data["error"]
    try:
        sent, got = data["end"]["sum_sent"], data["end"]["sum_received"]
        # sum_received is the server's side. Its loss counts the gaps in the
        # datagrams' sequence numbers, which one stray datagram throws off
        # (rinetd's empty one at the start of a session makes iperf3's server
        # take the client's real hello for data), so the loss shown is
        # counted from the bytes that arrived; iperf3's own count is kept.
        arrived = int(round(got["bytes"] / float(size)))
        lost = max(0, sent["packets"] - arrived)
        return {"sent_mbps": sent["bits_per_second"] / 1e6,
                "recv_mbps": got["bits_per_second"] / 1e6,
                "loss_pct": 100.0 * lost / sent["packets"] if sent["packets"] else 0.0,
                "lost": lost, "datagrams": sent["packets"],
                "iperf3_lost": got["lost_packets"], "iperf3_packets": got["packets"],
                "out_of_order": sum(s["udp"].get("out_of_order", 0)
                                    for s in data["end"].get("streams", ()) if "udp" in s)}, None
    except KeyError as e:
        return None, "iperf3 JSON without %s" % e


def request_reply(port, clients, ctx):
    """The request/reply client (udp_rr.cc) for the run's duration, after a
    warm-up. Returns (its JSON result, error)."""
    args = ctx["args"]
    threads = min(clients, args.rr_threads)
    argv = [ctx["udp_rr"], str(port), str(clients), repr(float(args.duration)),
            repr(args.warmup), str(args.rr_timeout_ms), str(threads)]
    p = spawn(argv, "udp-rr-%d" % clients, ctx["tmp"], stdout=subprocess.PIPE)
    try:
        out, _ = p.communicate(timeout=args.duration + args.warmup + 30)
    except subprocess.TimeoutExpired:
        stop(p)
        return None, "request/reply client timed out"
    stop(p)
    try:
        return json.loads(out.decode(errors="replace")), None
    except ValueError:
        return None, "request/reply client printed no result (exit %s): %s" % (
            p.returncode, read_tail(p.bench_stderr, 300))


def tree_rss_kib(root_pids):
    """(VmRSS summed over the process tree, VmHWM summed over the roots) in KiB."""
    rss = hwm = 0
    roots = set(root_pids)
    for pid in descendants(root_pids):
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1])
                    elif line.startswith("VmHWM:") and pid in roots:
                        hwm += int(line.split()[1])
        except (OSError, ValueError):
            continue  # exited between the listing and the read
    return rss, hwm


class PeakRss:
    """Samples a forwarder's resident memory while a test runs: the peak of
    VmRSS summed over its processes (socat's forks each count their shared
    pages in full), or the roots' own high-water mark if higher (it catches
    a peak between two samples of a single process)."""

    def __init__(self, root_pids, interval=0.2):
        self.roots, self.interval = root_pids, interval
        self.peak_kib = 0
        self.max_procs = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while True:
            self._sample()
            if self._stop.wait(self.interval):
                break

    def _sample(self):
        rss, hwm = tree_rss_kib(self.roots)
        self.peak_kib = max(self.peak_kib, rss, hwm)
        self.max_procs = max(self.max_procs, len(descendants(self.roots)))

    def __enter__(self):
        if self.roots:
            self._thread.start()
        return self

    def __exit__(self, *_exc):
        if self.roots:
            self._stop.set()
            self._thread.join()
            self._sample()


def udp_counters():
    """The kernel's UDP counters (/proc/net/snmp), for the datagrams dropped
    at a full receive queue or for want of a socket during a test."""
    try:
        with open("/proc/net/snmp") as f:
            rows = [l.split()[1:] for l in f if l.startswith("Udp:")]
        return {k: int(v) for k, v in zip(rows[0], rows[1])}
    except (OSError, IndexError, ValueError):
        return {}
