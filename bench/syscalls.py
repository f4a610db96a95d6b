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
import threading
import time


def echo_server(listener):
    def serve(conn):
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrod", default=os.path.join(here, "..", "build", "app", "kestrod"))
    parser.add_argument("--connections", type=int, default=1000)
    args = parser.parse_args()

    backend = socket.socket()
    backend.bind(("127.0.0.1", 0))
    backend.listen(1024)
    threading.Thread(target=echo_server, args=(backend,), daemon=True).start()
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        config = os.path.join(tmp, "Kestro.cfg")
        with open(config, "wb") as f:
            f.write(b"0|No|0|\r\n%d||%d|127.0.0.1\r\n" % (port, backend.getsockname()[1]))
        report = os.path.join(tmp, "strace.txt")
        proc = subprocess.Popen(["strace", "-c", "-f", "-o", report, args.kestrod, "--config", config],
                                stdout=subprocess.PIPE, text=True)
        for line in proc.stdout:
            if line.startswith("ready:"):
                break
        else:
            sys.exit("kestrod ended before it was ready")
        print(line.strip(), flush=True)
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
