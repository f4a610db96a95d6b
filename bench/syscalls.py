#!/usr/bin/env python3
"""System calls per relayed connection: runs kestrod under `strace -c -f`
with one row to an echo server, makes N short connections through it
(connect, 64 bytes echoed, close) and prints the calls per connection.
Asserts nothing.

    python3 bench/syscalls.py [--kestrod build/app/kestrod] [--connections 1000]
"""

import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

from harness import HOST
from harness.backends import start_echo
from harness.procs import cleanup, free_ports, read_tail, spawn


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrod", default=os.path.join(here, "..", "build", "app", "kestrod"))
    parser.add_argument("--connections", type=int, default=1000)
    args = parser.parse_args()

    port, backend_port = free_ports(2)
    with tempfile.TemporaryDirectory() as tmp:
        try:
            start_echo(HOST, [backend_port], tmp)
            config = os.path.join(tmp, "Kestro.cfg")
            with open(config, "wb") as f:
                f.write(b"0|No|0|\r\n%d||%d|127.0.0.1\r\n" % (port, backend_port))
            report = os.path.join(tmp, "strace.txt")
            proc = spawn(["strace", "-c", "-f", "-o", report, args.kestrod, "--config", config],
                         "strace", tmp, stdout=subprocess.PIPE)
            for line in proc.stdout:
                if line.startswith(b"ready:"):
                    break
            else:
                sys.exit("kestrod ended before it was ready: " + read_tail(proc.bench_stderr))
            print(line.decode().strip(), flush=True)
            payload = b"x" * 64
            for _ in range(args.connections):
                with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                    s.sendall(payload)
                    got = b""
                    while len(got) < 64:
                        got += s.recv(64 - len(got))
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
    n = args.connections
    total = sum(calls.values())
    print(f"{n} connections, {total} system calls in all: {total / n:.1f} per connection")
    for name, count in sorted(calls.items(), key=lambda item: -item[1]):
        if count / n >= 0.05:
            print(f"  {name:18s} {count / n:6.2f}")


if __name__ == "__main__":
    sys.exit(main())
