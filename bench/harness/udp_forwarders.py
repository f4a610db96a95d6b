"""The forwarders that relay UDP (kestrod, socat, rinetd) and how each starts for a list of rows.

A row is (local port, remote port, kind): BOTH relays TCP and UDP on the same
port, as iperf3 needs (it runs its test over a TCP control connection to the
port its UDP datagrams go to) and as DNS does; UDP_ONLY relays datagrams only.
Every row listens on 127.0.0.1 and relays to 127.0.0.1.
"""

import os

from . import HOST
from .forwarders import start_kestrod
from .procs import spawn, wait_listening

BOTH, UDP_ONLY = "tcp+udp", "udp"

# The idle time after which a client's session ends, the same for all:
# kestrod's default, passed to socat (-T) and rinetd ([timeout=]) too.
UDP_TIMEOUT = 120


def kestrod_options(rows):
    """--udp for the rows that relay both, --udp-only for the UDP-only ones."""
    argv = []
    for local, _, kind in rows:
        argv += ["--udp" if kind == BOTH else "--udp-only", str(local)]
    return argv + ["--udp-timeout", str(UDP_TIMEOUT)]


def _wait_ready(fw, rows):
    wait_listening([r[0] for r in rows if r[2] == BOTH], fw.procs)
    wait_listening([r[0] for r in rows], fw.procs, proto="udp")


def start_kestrod_udp(fw, rows, ctx, name="kestrod-udp"):
    # start_kestrod writes at most two rows, the first one optional.
    if not 1 <= len(rows) <= 2:
        raise ValueError("kestrod is started here with one or two rows, not %d" % len(rows))
    pad = [None] * (2 - len(rows))
    start_kestrod(fw, tuple(pad + [r[1] for r in rows]), tuple(pad + [r[0] for r in rows]),
                  ctx, name=name, options=kestrod_options(rows),
                  expect_active=sum(2 if r[2] == BOTH else 1 for r in rows))
    _wait_ready(fw, rows)


def start_socat(fw, rows, ctx):
    # UDP4-LISTEN with fork: the parent takes a new client's first datagram,
    # connects its socket to that client and forks a child that relays for
    # that client alone, through one UDP4 socket connected to the remote (one
    # stable upstream port per client); the parent then binds a fresh socket
    # for the next client (reuseaddr lets it share the port).
    # UDP4-RECVFROM,fork instead forks once per datagram, each child with a
    # new upstream port: no use for a stream of datagrams from one client.
    socat = ctx["tools"]["socat"]
    for local, remote, kind in rows:
        if kind == BOTH:
            fw.procs.append(spawn([socat, "TCP-LISTEN:%d,bind=%s,fork,reuseaddr,backlog=4096"
                                   % (local, HOST), "TCP:%s:%d" % (HOST, remote)],
                                  "socat-tcp-%d" % local, ctx["tmp"]))
        fw.procs.append(spawn([socat, "-T", str(UDP_TIMEOUT),
                               "UDP4-LISTEN:%d,bind=%s,fork,reuseaddr" % (local, HOST),
                               "UDP4:%s:%d" % (HOST, remote)], "socat-udp-%d" % local,
                              ctx["tmp"]))
    _wait_ready(fw, rows)
    fw.notes.append("socat: UDP4-LISTEN,fork,reuseaddr -> UDP4, -T %d: one process per client"
                    % UDP_TIMEOUT)


def start_rinetd(fw, rows, ctx):
    cfg = os.path.join(ctx["tmp"], "rinetd-udp.conf")
    with open(cfg, "w") as f:
        for local, remote, kind in rows:
            if kind == BOTH:
                f.write("%s %d %s %d\n" % (HOST, local, HOST, remote))
            f.write("%s %d/udp %s %d/udp [timeout=%d]\n"
                    % (HOST, local, HOST, remote, UDP_TIMEOUT))
    fw.procs.append(spawn([ctx["tools"]["rinetd"], "-f", "-c", cfg], "rinetd", ctx["tmp"]))
    _wait_ready(fw, rows)


STARTERS = {"kestrod": start_kestrod_udp, "socat": start_socat, "rinetd": start_rinetd}
