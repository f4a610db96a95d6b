#!/usr/bin/env python3
"""System calls and context switches per relayed connection: runs kestrod
with one row to an echo server, makes N short connections through it
(connect, 64 bytes echoed, close) from K client threads at once, and prints
per connection the system calls (under `strace -c -f`) and, in a second run
without strace, kestrod's context switches (all its threads', from the
resource usage the system reports when it ends). Asserts nothing.

    python3 bench/syscalls.py [--kestrod build/app/kestrod] [--connections 1000] [--clients 1]
"""

import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from harness import HOST
from harness.backends import start_echo
from harness.procs import cleanup, free_ports, read_tail, spawn


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrod", default=os.path.join(here, "..", "build", "app", "kestrod"))
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--clients", type=int, default=1, help="client threads at once")
    parser.add_argument("--verbose", action="store_true", help="kestrod logs every connection")
    args = parser.parse_args()
    calls = count_calls(args)
    switches = count_switches(args)
    n = args.connections
    total = sum(calls.values())
    print(f"{n} connections from {args.clients} client(s): {total / n:.1f} system calls and "
          f"{switches / n:.2f} context switches per connection")
    for name, count in sorted(calls.items(), key=lambda item: -item[1]):
        if count / n >= 0.05:
            print(f"  {name:18s} {count / n:6.2f}")


def run_clients(port, connections, clients):
    payload = b"x" * 64

    def work(count):
        for _ in range(count):
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(payload)
                got = b""
                while len(got) < 64:
                    got += s.recv(64 - len(got))

    share = [connections // clients + (1 if i < connections % clients else 0)
             for i in range(clients)]
    threads = [threading.Thread(target=work, args=(count,)) for count in share if count > 0]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def wait_ready(proc):
    for line in proc.stdout:
        if line.startswith(b"ready:"):
            return line
    sys.exit("kestrod ended before it was ready: " + read_tail(proc.bench_stderr))


def write_config(tmp, port, backend_port):
    config = os.path.join(tmp, "Kestro.cfg")
    with open(config, "wb") as f:
        f.write(b"0|No|0|\r\n%d||%d|127.0.0.1\r\n" % (port, backend_port))
    return config


def count_switches(args, connections=None):
    """kestrod's context switches, voluntary and involuntary, all its
    threads' together, from the resource usage the system reports when it
    ends; less those of a run with no connections, so that start and end
    are not counted."""
    if connections is None:
        return count_switches(args, args.connections) - count_switches(args, 0)
    port, backend_port = free_ports(2)
    with tempfile.TemporaryDirectory() as tmp:
        try:
            start_echo(HOST, [backend_port], tmp)
            config = write_config(tmp, port, backend_port)
            proc = spawn([args.kestrod, "--config", config] + (["-v"] if args.verbose else []),
                         "kestrod", tmp,
                         stdout=subprocess.PIPE)
            wait_ready(proc)
            run_clients(port, connections, args.clients)
            time.sleep(3)  # the last peers end
            proc.send_signal(signal.SIGTERM)
            _, _, usage = os.wait4(proc.pid, 0)
            proc.returncode = 0
        finally:
            cleanup()
    return usage.ru_nvcsw + usage.ru_nivcsw


def count_calls(args):

    port, backend_port = free_ports(2)
    with tempfile.TemporaryDirectory() as tmp:
        try:
            start_echo(HOST, [backend_port], tmp)
            config = write_config(tmp, port, backend_port)
            report = os.path.join(tmp, "strace.txt")
            proc = spawn(["strace", "-c", "-f", "-o", report, args.kestrod, "--config", config] +
                         (["-v"] if args.verbose else []),
                         "strace", tmp, stdout=subprocess.PIPE)
            wait_ready(proc)
            run_clients(port, args.connections, args.clients)
            time.sleep(3)  # the last peers end
            # strace does not pass signals on: stop kestrod itself, its child.
            child = subprocess.run(["pgrep", "-P", str(proc.pid)], capture_output=True, text=True)
            os.kill(int(child.stdout.split()[0]), signal.SIGTERM)
            proc.wait(timeout=60)
            text = open(report).read()
        finally:
            cleanup()
    calls = {}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) >= 5 and re.match(r"^[\d.]+$", fields[0]) and fields[-1] != "total":
            calls[fields[-1]] = int(fields[3])
    return calls


if __name__ == "__main__":
    sys.exit(main())
