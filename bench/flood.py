#!/usr/bin/env python3
"""Flood benchmark: 20,000 clients at once against kestrod with a descriptor
limit of 16,384, once without --max-connections and once with it.

kestrod maps one row to an echo server on loopback. The clients all start
their connects at once; each sends 16 bytes, waits for them to come back and
closes. The script samples kestrod's threads and descriptors meanwhile and
prints, per run:
  - how many clients were served (echo complete), how many failed (refused,
    reset, or closed before the echo) and how many got nowhere in time;
  - the peak of threads and descriptors, and the figures before and after;
  - whether kestrod is still running and serves a fresh client afterwards.

The clients run in processes of up to 10,000 sockets each, so a hard
descriptor limit of 12,000 is enough.

    python3 bench/flood.py [--kestrod PATH] [--clients 20000] [--limit 16384]
                           [--max-connections 3700]
"""

import argparse
import collections
import errno
import multiprocessing
import os
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time

from harness import HOST
from harness.backends import start_echo
from harness.machine import drain_time_wait, time_wait_count
from harness.procs import cleanup, first_line, spawn, stop

LISTEN_PORT = 30500
BACKEND_PORT = 30499
PAYLOAD = b"0123456789abcdef"
CLIENTS_PER_PROCESS = 10000


def raise_own_limit():
    """Soft to hard; the clients are spread over processes of up to
    CLIENTS_PER_PROCESS sockets each, so a hard limit of 12,000 is enough."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < CLIENTS_PER_PROCESS + 2000:
        sys.exit("need a hard descriptor limit of at least %d" % (CLIENTS_PER_PROCESS + 2000))
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def proc_counts(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            threads = next(int(l.split()[1]) for l in f if l.startswith("Threads:"))
        fds = len(os.listdir("/proc/%d/fd" % pid))
        return threads, fds
    except (OSError, StopIteration):
        return None


class Sampler(threading.Thread):
    """Samples kestrod's threads and descriptors every 50 ms; keeps the peaks."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.stop = threading.Event()
        self.peak_threads = 0
        self.peak_fds = 0

    def run(self):
        while not self.stop.is_set():
            counts = proc_counts(self.pid)
            if counts:
                self.peak_threads = max(self.peak_threads, counts[0])
                self.peak_fds = max(self.peak_fds, counts[1])
            time.sleep(0.05)


def flood(port, clients, timeout):
    """All clients connect at once, spread over processes; each sends
    PAYLOAD, waits for it to come back, then closes. Returns (served, failed,
    stuck, seconds)."""
    shares = [CLIENTS_PER_PROCESS] * (clients // CLIENTS_PER_PROCESS)
    if clients % CLIENTS_PER_PROCESS:
        shares.append(clients % CLIENTS_PER_PROCESS)
    start = time.monotonic()
    with multiprocessing.Pool(len(shares)) as pool:
        results = pool.starmap(flood_share, [(port, n, timeout) for n in shares])
    served, failed, stuck = (sum(r[i] for r in results) for i in range(3))
    why = sum((r[3] for r in results), collections.Counter())
    return served, failed, stuck, time.monotonic() - start, why


def flood_share(port, clients, timeout):
    """One process's share of the clients: (served, failed, stuck, why),
    `why` counting the failures by kind."""
    sel = selectors.DefaultSelector()
    state = {}
    served = 0
    why = collections.Counter()
    start = time.monotonic()

    def fail(s, reason):
        why[reason] += 1
        if s in state:
            sel.unregister(s)
            del state[s]
        s.close()

    for _ in range(clients):
        s = socket.socket()
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", port))
        if err not in (0, errno.EINPROGRESS):
            fail(s, "connect: " + errno.errorcode.get(err, str(err)))
            continue
        state[s] = b""
        sel.register(s, selectors.EVENT_WRITE)
    deadline = start + timeout
    while state and time.monotonic() < deadline:
        for key, events in sel.select(timeout=0.5):
            s = key.fileobj
            if events & selectors.EVENT_WRITE:
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err != 0:
                    fail(s, "connect: " + errno.errorcode.get(err, str(err)))
                    continue
                try:
                    s.send(PAYLOAD)
                except OSError as e:
                    fail(s, "send: " + errno.errorcode.get(e.errno, str(e.errno)))
                    continue
                sel.modify(s, selectors.EVENT_READ)
                continue
            try:
                data = s.recv(64)
            except OSError as e:
                fail(s, "reset before the echo: " + errno.errorcode.get(e.errno, str(e.errno)))
                continue
            if not data:
                fail(s, "closed before the echo")
                continue
            state[s] += data
            if len(state[s]) < len(PAYLOAD):
                continue
            served += 1
            sel.unregister(s)
            del state[s]
            s.close()
    stuck = len(state)
    for s in state:
        s.close()
    return served, sum(why.values()), stuck, why


def serves(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(b"again")
            return s.recv(5) == b"again"
    except OSError:
        return False


def settle(pid, baseline, limit_s=60):
    """Waits until kestrod is back at its baseline (threads, descriptors)."""
    deadline = time.monotonic() + limit_s
    counts = proc_counts(pid)
    while time.monotonic() < deadline:
        counts = proc_counts(pid)
        if counts is None or counts == baseline:
            return counts, True
        time.sleep(0.2)
    return counts, False


def run_once(kestrod, config, nofile, max_connections, clients, timeout, stderr_lines, tmp):
    argv = [kestrod, "--config", config]
    if max_connections:
        argv[1:1] = ["--max-connections", str(max_connections)]
    proc = spawn(argv, "kestrod", tmp, stdout=subprocess.PIPE, nofile=nofile)
    try:
        line = first_line(proc, 60)
        if not line.startswith("ready:"):
            sys.exit("kestrod did not start: " + line)
        time.sleep(0.5)
        # A first client starts the shared threads (the parking manager's),
        # so the baseline is what a served and settled kestrod holds.
        serves(LISTEN_PORT)
        time.sleep(3)
        baseline = proc_counts(proc.pid)
        sampler = Sampler(proc.pid)
        sampler.start()
        served, failed, stuck, seconds, why = flood(LISTEN_PORT, clients, timeout)
        sampler.stop.set()
        sampler.join()
        alive = proc.poll() is None
        after, settled = settle(proc.pid, baseline) if alive else (None, False)
        again = alive and serves(LISTEN_PORT)
        return {
            "served": served, "failed": failed, "stuck": stuck, "seconds": seconds, "why": why,
            "baseline": baseline, "peak": (sampler.peak_threads, sampler.peak_fds),
            "after": after, "settled": settled, "alive": alive, "again": again,
        }
    finally:
        stop(proc, grace=60)
        with open(proc.bench_stderr) as f:
            stderr_lines.extend(f.read().splitlines())


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrod", default=os.path.join(here, "..", "build", "app", "kestrod"))
    parser.add_argument("--clients", type=int, default=20000)
    parser.add_argument("--limit", type=int, default=16384, help="kestrod's LimitNOFILE")
    parser.add_argument("--max-connections", type=int, default=3700,
                        help="the limit of the second run (0: only the run without one)")
    parser.add_argument("--timeout", type=float, default=120, help="s the clients may take")
    args = parser.parse_args()

    raise_own_limit()
    with tempfile.TemporaryDirectory() as tmp:
        try:
            start_echo(HOST, [BACKEND_PORT], tmp)
            config = os.path.join(tmp, "Kestro.cfg")
            with open(config, "wb") as f:
                f.write(("0|No|0|\r\n%d||%d|127.0.0.1\r\n" % (LISTEN_PORT, BACKEND_PORT)).encode())
            print("kestrod: %s; %d clients; LimitNOFILE %d; load %s"
                  % (args.kestrod, args.clients, args.limit, os.getloadavg()))
            for limit in [0] + ([args.max_connections] if args.max_connections else []):
                # Each run starts without the TIME_WAIT sockets of the one
                # before, which would otherwise hold ports the clients need.
                drain_time_wait()
                print("TIME_WAIT sockets before the run: %s" % time_wait_count(), flush=True)
                err = []
                r = run_once(args.kestrod, config, args.limit, limit, args.clients, args.timeout,
                             err, tmp)
                print("max-connections %-5s served %5d  failed %5d  stuck %5d  in %6.1f s  "
                      "threads/fds: before %s, peak %s, after %s (%s)  up %s  serves again %s"
                      % (limit or "none", r["served"], r["failed"], r["stuck"], r["seconds"],
                         r["baseline"], r["peak"], r["after"],
                         "back to baseline" if r["settled"] else "NOT back",
                         r["alive"], r["again"]), flush=True)
                if r["why"]:
                    print("  failures: %s" % dict(r["why"]), flush=True)
                if err:
                    print("  kestrod stderr: %d lines, the first: %s" % (len(err), err[:2]), flush=True)
        finally:
            cleanup()


if __name__ == "__main__":
    main()
