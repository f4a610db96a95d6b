"""The backends the forwarders relay to: the echo servers (TCP in Python, UDP compiled), and iperf3's."""

import errno
import os
import selectors
import signal
import socket
import subprocess
import sys
import time

from . import HOST
from .procs import first_line, raise_nofile, read_tail, spawn, spawn_module, stop, wait_listening


def echo_server(host, ports):
    """Single threaded epoll echo on every port, with TCP_NODELAY and a
    4096-deep listen queue; prints "ready" once it listens on all of them."""
    raise_nofile()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    sel = selectors.DefaultSelector()
    listener = object()
    for port in ports:
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind((host, port))
        ls.listen(socket.SOMAXCONN if socket.SOMAXCONN > 4096 else 4096)
        ls.setblocking(False)
        sel.register(ls, selectors.EVENT_READ, listener)
    print("ready", flush=True)

    def drop(sock):
        try:
            sel.unregister(sock)
        except (KeyError, ValueError):
            pass
        sock.close()

    while True:
        for key, events in sel.select():
            sock = key.fileobj
            if key.data is listener:
                for _ in range(512):
                    try:
                        conn, _ = sock.accept()
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError as e:
                        if e.errno in (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM):
                            time.sleep(0.01)
                        break
                    conn.setblocking(False)
                    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    sel.register(conn, selectors.EVENT_READ, b"")
                continue
            pending = key.data
            if pending:  # waiting to write the rest of an echo
                try:
                    n = sock.send(pending)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    drop(sock)
                    continue
                pending = pending[n:]
                if pending:
                    sel.modify(sock, selectors.EVENT_WRITE, pending)
                else:
                    sel.modify(sock, selectors.EVENT_READ, b"")
                continue
            try:
                data = sock.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                drop(sock)
                continue
            if not data:
                drop(sock)
                continue
            try:
                n = sock.send(data)
            except (BlockingIOError, InterruptedError):
                n = 0
            except OSError:
                drop(sock)
                continue
            if n < len(data):
                sel.modify(sock, selectors.EVENT_WRITE, data[n:])


def start_echo(host, ports, logdir, name="echo-server", prefix=()):
    """Starts the echo server as its own process, behind `prefix` (such as
    ip netns exec) if given, and returns it once it listens on every port.
    The ready line rather than /proc/net/tcp tells, since that file shows
    only this network namespace."""
    p = spawn_module("harness.backends", [host] + list(ports), name, logdir,
                     stdout=subprocess.PIPE, prefix=prefix)
    line = first_line(p, 15.0)
    if line != "ready":
        raise RuntimeError("%s did not start (got %r): %s"
                           % (name, line, read_tail(p.bench_stderr)))
    return p


def start_udp_echo(exe, port, logdir):
    """Starts the compiled UDP echo server (udp_echo.cc) on HOST:port and
    returns it once it is bound."""
    p = spawn([exe, HOST, str(port)], "udp-echo", logdir, stdout=subprocess.PIPE)
    line = first_line(p, 15.0)
    if line != "ready":
        raise RuntimeError("udp-echo did not start (got %r): %s"
                           % (line, read_tail(p.bench_stderr)))
    return p


class Iperf3Server:
    """iperf3 -s on one port, restarted after a client run that failed."""

    def __init__(self, exe, port, logdir):
        self.exe, self.port, self.logdir = exe, port, logdir
        self.proc = None

    def restart(self):
        if self.exe is None:
            return
        self.stop()
        self.proc = spawn([self.exe, "-s", "-B", HOST, "-p", str(self.port)],
                          "iperf3-server", self.logdir)
        wait_listening([self.port], [self.proc])

    def stop(self):
        if self.proc is not None:
            stop(self.proc)
            self.proc = None


# The echo server runs as a process of its own (see start_echo): the busy
# test reads its CPU time apart from the client's, and restart.py runs one
# inside a network namespace.
if __name__ == "__main__":
    echo_server(sys.argv[1], [int(port) for port in sys.argv[2:]])
