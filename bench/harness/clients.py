"""The load clients: iperf3, 64-byte round trips, the connection-rate worker, busy and held connections."""

import collections
import errno
import json
import os
import socket
import subprocess
import sys
import time

from . import HOST
from .proctree import cpu_seconds
from .procs import raise_nofile, read_tail, spawn, spawn_module, stop

MSG = 64  # bytes per echo message


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return bytes(buf)


def iperf(port, seconds, reverse=False, parallel=1, ctx=None):
    """(Gbit/s received, error, bytes moved). The rate is None with a reason
    on failure. The bytes include the omitted warm-up second, because the
    CPU time they are set against covers the whole run."""
    argv = [ctx["tools"]["iperf3"], "-c", HOST, "-p", str(port), "-t", str(seconds),
            "-O", "1", "-J", "--connect-timeout", "3000"]
    if reverse:
        argv.append("-R")
    if parallel > 1:
        argv += ["-P", str(parallel)]
    p = spawn(argv, "iperf3-client", ctx["tmp"], stdout=subprocess.PIPE)
    try:
        out, _ = p.communicate(timeout=seconds + 20)
    except subprocess.TimeoutExpired:
        stop(p)
        return None, "iperf3 client timed out", None
    stop(p)
    try:
        data = json.loads(out.decode(errors="replace"))
    except ValueError:
        return None, "iperf3 printed no JSON: %s" % read_tail(p.bench_stderr, 300), None
    if "error" in data:
        return None, "iperf3: %s" % data["error"], None
    try:
        moved = sum(i["sum"]["bytes"] for i in data.get("intervals", ())) or None
        return data["end"]["sum_received"]["bits_per_second"] / 1e9, None, moved
    except KeyError:
        return None, "iperf3 JSON without a result", None


def latency(port, count, warmup=500, time_limit=60.0):
    """(p50 µs, p99 µs, error)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.settimeout(5.0)
    samples = []
    try:
        s.connect((HOST, port))
        payload = os.urandom(MSG)
        deadline = time.monotonic() + time_limit
        clock = time.perf_counter_ns
        for i in range(warmup + count):
            t0 = clock()
            s.sendall(payload)
            got = s.recv(MSG)
            while len(got) < MSG:
                more = s.recv(MSG - len(got))
                if not more:
                    raise ConnectionError("closed mid-echo")
                got += more
            t1 = clock()
            if got != payload:
                raise ValueError("wrong echo")
            if i >= warmup:
                samples.append((t1 - t0) / 1000.0)
            if time.monotonic() > deadline:
                break
    except (OSError, ValueError) as e:
        if len(samples) < 100:
            return None, None, "latency: %s after %d round trips" % (e, len(samples))
    finally:
        s.close()
    samples.sort()
    n = len(samples)
    return samples[n // 2], samples[min(n - 1, (n * 99) // 100)], None


def cps_worker(port, start, seconds):
    """One connection-rate client process: from `start` (a time.time()) for
    `seconds`, connect, echo MSG bytes, close; prints its counts as JSON."""
    raise_nofile()
    payload = os.urandom(MSG)
    ok = 0
    errors = collections.Counter()
    while time.time() < start:
        time.sleep(0.001)
    end = start + seconds
    addr = (HOST, port)
    while time.time() < end:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(5.0)
        try:
            s.connect(addr)
            s.sendall(payload)
            if recv_exact(s, MSG) == payload:
                ok += 1
            else:
                errors["wrong echo"] += 1
        except OSError as e:
            if e.errno:
                errors[errno.errorcode.get(e.errno, str(e.errno))] += 1
            elif isinstance(e, socket.timeout):
                errors["timeout"] += 1
            elif isinstance(e, ConnectionError):
                errors["closed before the echo"] += 1
            else:
                errors[type(e).__name__] += 1
        finally:
            s.close()
    print(json.dumps({"ok": ok, "errors": dict(errors), "elapsed": time.time() - start}), flush=True)


def conn_rate(port, seconds, workers, ctx):
    """(connections per second, errors Counter)."""
    start = time.time() + 0.5
    procs = [spawn_module("harness.clients", [port, repr(start), seconds],
                          "cps-worker-%d" % i, ctx["tmp"], stdout=subprocess.PIPE)
             for i in range(workers)]
    total = 0
    errors = collections.Counter()
    for p in procs:
        try:
            out, _ = p.communicate(timeout=seconds + 30)
            r = json.loads(out.decode())
            total += r["ok"]
            errors.update(r["errors"])
        except (subprocess.TimeoutExpired, ValueError):
            errors["worker failed"] += 1
        stop(p)
    return total / seconds, errors


def busy(port, ctx, fw):
    """Many busy connections through port: (requests per second, error, facts).
    The facts are the CPU shares (CPU seconds per wall second) of the client,
    the echo backend and the forwarder, and the forwarder's CPU per request."""
    args = ctx["args"]
    argv = [ctx["busy_client"], str(port), str(args.busy_connections), repr(args.busy_seconds),
            args.busy_mode, "0.5"]
    others = {"echo": [ctx["echo_pid"]]}
    if fw.procs:
        others["forwarder"] = fw.roots()
    before = {k: cpu_seconds(v) for k, v in others.items()}
    t0 = time.monotonic()
    p = spawn(argv, "busy-client", ctx["tmp"], stdout=subprocess.PIPE)
    try:
        out, _ = p.communicate(timeout=args.busy_seconds + 40)
    except subprocess.TimeoutExpired:
        stop(p)
        return None, "busy client timed out", {}
    wall = time.monotonic() - t0
    stop(p)
    try:
        data = json.loads(out.decode(errors="replace"))
    except ValueError:
        return None, "busy client printed no result (exit %s): %s" % (
            p.returncode, read_tail(p.bench_stderr, 300)), {}
    facts = {"client": data["cpu_seconds"] / data["seconds"] if data["seconds"] else 0.0}
    # The backend and forwarder samples span the client's whole life
    # (connects and warm-up too), so they are shares of that wall time.
    for k, v in others.items():
        facts[k] = (cpu_seconds(v) - before[k]) / wall
    err = None
    if data["errors"] or data["connections"] < args.busy_connections:
        err = "busy: %d of %d connections, errors: %s" % (
            data["connections"], args.busy_connections,
            ", ".join("%s x%d" % kv for kv in sorted(data["errors"].items())) or "none")
    if not data["requests"] or not data["seconds"]:
        return None, err or "busy: no round trip completed", facts
    rate = data["requests"] / data["seconds"]
    if "forwarder" in facts and data.get("all_requests"):
        facts["forwarder_us"] = facts["forwarder"] * wall / data["all_requests"] * 1e6
    return rate, err, facts


class Held:
    """Opens n connections to port, each verified with one 64-byte echo."""

    def __init__(self, port, n, batch=250, time_limit=120.0):
        self.socks = []
        self.errors = collections.Counter()
        self.seconds = 0.0
        t0 = time.monotonic()
        deadline = t0 + time_limit
        for first in range(0, n, batch):
            if time.monotonic() > deadline:
                self.errors["not tried (time limit)"] += n - first
                break
            group = []
            for i in range(first, min(n, first + batch)):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.settimeout(10.0)
                try:
                    s.connect((HOST, port))
                    payload = i.to_bytes(8, "big") * (MSG // 8)
                    s.sendall(payload)
                    group.append((s, payload))
                except OSError as e:
                    self._fail(e)
                    s.close()
            batch_deadline = time.monotonic() + 15.0
            for s, payload in group:
                try:
                    s.settimeout(max(0.05, batch_deadline - time.monotonic()))
                    if recv_exact(s, MSG) != payload:
                        raise ValueError("wrong echo")
                    self.socks.append(s)
                except (OSError, ValueError) as e:
                    self._fail(e)
                    s.close()
        self.seconds = time.monotonic() - t0

    def _fail(self, e):
        if isinstance(e, socket.timeout):
            key = "timeout"
        elif isinstance(e, OSError) and e.errno:
            key = errno.errorcode.get(e.errno, str(e.errno))
        else:
            key = str(e) or type(e).__name__
        self.errors[key] += 1

    def close(self):
        for s in self.socks:
            s.close()
        self.socks = []


# The connection-rate worker runs as processes of their own (see conn_rate):
# clients on threads of one Python process would take turns on its interpreter lock.
if __name__ == "__main__":
    cps_worker(int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]))
