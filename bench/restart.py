#!/usr/bin/env python3
"""Restart benchmark: how long kestrod serves nothing while it reloads or stops.

Runs kestrod on a table of 10 rows plus a range of 250 ports and measures,
idle and with open relayed connections:
  - SIGHUP to the next "ready:" line, the file unchanged (a kestrod that
    restarts every mapping on a reload serves no port for that long; one
    that applies only the difference keeps every port and connection);
  - how many of the open connections still echo after the reload;
  - SIGTERM to the process's exit.
With --before PATH it runs a second kestrod binary the same way, so two
builds can be compared in one run.

The rows relay to an echo server on loopback. The range needs a host of its
own (a range port N relays to the same port N on the range host, so loopback
would relay a port to itself): a network namespace joined by a veth pair,
running the same echo server on all 250 ports. Needs root and iproute2.
Asserts nothing; prints the figures.

    python3 bench/restart.py [--kestrod PATH] [--before PATH] [--held 500] [--runs 3]
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from harness import HOST
from harness.backends import start_echo
from harness.procs import cleanup, spawn, stop

ROW_COUNT = 10
RANGE_SIZE = 250
# Below the system's range for outgoing connections, which would otherwise
# take some of these ports now and then.
FIRST_RANGE_PORT = 30100
FIRST_ROW_PORT = 30000
BACKEND_PORT = 29999
NETNS = "kbench%d" % os.getpid()
VETH = "kb%d" % os.getpid()
OUTER = "10.214.%d.1" % (os.getpid() % 250)
INNER = "10.214.%d.2" % (os.getpid() % 250)


def run(argv, **kw):
    return subprocess.run(argv, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def make_namespace():
    remove_namespace()
    steps = [
        ["ip", "netns", "add", NETNS],
        ["ip", "link", "add", VETH, "type", "veth", "peer", "name", VETH + "b"],
        ["ip", "link", "set", VETH + "b", "netns", NETNS],
        ["ip", "addr", "add", OUTER + "/30", "dev", VETH],
        ["ip", "link", "set", VETH, "up"],
        ["ip", "netns", "exec", NETNS, "ip", "addr", "add", INNER + "/30", "dev", VETH + "b"],
        ["ip", "netns", "exec", NETNS, "ip", "link", "set", VETH + "b", "up"],
        ["ip", "netns", "exec", NETNS, "ip", "link", "set", "lo", "up"],
    ]
    for step in steps:
        if run(step).returncode != 0:
            sys.exit("cannot make the range host: " + " ".join(step))


def remove_namespace():
    run(["ip", "link", "del", VETH])
    run(["ip", "netns", "del", NETNS])


def write_config(path):
    lines = ["%d|Yes|%d|%s" % (FIRST_RANGE_PORT, FIRST_RANGE_PORT + RANGE_SIZE - 1, INNER)]
    for i in range(ROW_COUNT):
        lines.append("%d||%d|127.0.0.1" % (FIRST_ROW_PORT + i, BACKEND_PORT))
    with open(path, "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode())


class Daemon:
    def __init__(self, kestrod, config, logdir):
        self.proc = spawn([kestrod, "--config", config], "kestrod", logdir, stdout=subprocess.PIPE)

    def wait_ready(self, timeout=600):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline().decode()
            if not line:
                sys.exit("kestrod ended before it was ready")
            if line.startswith("ready:"):
                if not line.strip().endswith(" 0 failed"):
                    sys.exit("some mappings failed (ports taken?): " + line.strip())
                return line.strip()
        sys.exit("kestrod not ready in time")


def open_connections(count):
    """Opens `count` relayed connections, spread over the rows and the range
    ports, and checks that each one echoes."""
    ports = [FIRST_ROW_PORT + i for i in range(ROW_COUNT)] + \
            [FIRST_RANGE_PORT + i for i in range(RANGE_SIZE)]
    held = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", ports[i % len(ports)]), timeout=10)
        s.sendall(b"x")
        if s.recv(1) != b"x":
            sys.exit("a relayed connection did not echo")
        held.append(s)
    return held


def still_echoing(held):
    """How many of the held connections still echo."""
    alive = 0
    for s in held:
        try:
            s.sendall(b"y")
            if s.recv(1) == b"y":
                alive += 1
        except OSError:
            pass
    return alive


def measure(kestrod, config, held_count, logdir):
    daemon = Daemon(kestrod, config, logdir)
    daemon.wait_ready()
    held = open_connections(held_count)
    start = time.monotonic()
    daemon.proc.send_signal(signal.SIGHUP)
    line = daemon.wait_ready()
    reload_s = time.monotonic() - start
    kept = still_echoing(held)
    for s in held:
        s.close()
    held = open_connections(held_count)
    start = time.monotonic()
    daemon.proc.send_signal(signal.SIGTERM)
    code = daemon.proc.wait(timeout=900)
    stop_s = time.monotonic() - start
    stop(daemon.proc)  # it has exited; this takes it off the list cleanup() ends
    for s in held:
        s.close()
    return reload_s, stop_s, line, code, kept


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrod", default=os.path.join(here, "..", "build", "app", "kestrod"))
    parser.add_argument("--before", help="a second kestrod to measure the same way")
    parser.add_argument("--held", type=int, default=500)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--no-idle", action="store_true", help="measure only with connections held")
    args = parser.parse_args()

    make_namespace()
    tmp = tempfile.mkdtemp(prefix="kestro-restart-")
    try:
        start_echo(HOST, [BACKEND_PORT], tmp)
        start_echo(INNER, range(FIRST_RANGE_PORT, FIRST_RANGE_PORT + RANGE_SIZE), tmp,
                   name="echo-server-range", prefix=["ip", "netns", "exec", NETNS])
        config = os.path.join(tmp, "Kestro.cfg")
        write_config(config)
        binaries = [args.kestrod] + ([args.before] if args.before else [])
        for kestrod in binaries:
            print("kestrod: %s; %d rows + %d range ports; load %s"
                  % (kestrod, ROW_COUNT, RANGE_SIZE, os.getloadavg()))
            for held in ((args.held,) if args.no_idle else (0, args.held)):
                for run_no in range(args.runs):
                    reload_s, stop_s, line, code, kept = measure(kestrod, config, held, tmp)
                    print("held %4d  run %d  SIGHUP->ready %8.3f s  still echoing %4d  "
                          "SIGTERM->exit %8.3f s  (%s, exit %d)"
                          % (held, run_no + 1, reload_s, kept, stop_s, line, code), flush=True)
    finally:
        cleanup()
        shutil.rmtree(tmp, ignore_errors=True)
        remove_namespace()


if __name__ == "__main__":
    main()
