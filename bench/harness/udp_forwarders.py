"""The forwarders udp.py measures (direct, kestrod, socat, rinetd) and how each relays UDP.

Each one gets two local ports: the iperf3 one, which needs TCP as well,
because iperf3 runs its test over a TCP control connection to the same port
as its UDP datagrams, and the echo one, UDP only.
"""

import os

from . import HOST
from .forwarders import start_kestrod
from .procs import spawn, wait_listening

# The idle time after which a client's session ends, the same for all:
# kestrod's default, passed to socat (-T) and rinetd ([timeout=]) too.
UDP_TIMEOUT = 120


def kestrod_options(lp_iperf, lp_echo):
    """The iperf3 row relays TCP and UDP, the echo row UDP only."""
    return ["--udp", str(lp_iperf), "--udp-only", str(lp_echo),
            "--udp-timeout", str(UDP_TIMEOUT)]


def start_direct(fw, backends, ports, ctx):
    fw.iperf_port, fw.echo_port = backends


def start_kestrod_udp(fw, backends, ports, ctx):
    start_kestrod(fw, backends, ports, ctx, name="kestrod-udp",
                  options=kestrod_options(*ports))
    wait_listening(ports, fw.procs, proto="udp")


def start_socat(fw, backends, ports, ctx):
    # UDP4-LISTEN with fork: the parent takes a new client's first datagram,
    # connects its socket to that client and forks a child that relays for
    # that client alone, through one UDP4 socket connected to the backend
    # (one stable upstream port per client); the parent then binds a fresh
    # socket for the next client (reuseaddr lets it share the port).
    # UDP4-RECVFROM,fork instead forks once per datagram, each child with a
    # new upstream port: no use for a stream of datagrams from one client.
    socat = ctx["tools"]["socat"]
    (lp_iperf, lp_echo), (bp_iperf, bp_echo) = ports, backends
    fw.procs.append(spawn([socat, "TCP-LISTEN:%d,bind=%s,fork,reuseaddr,backlog=4096"
                           % (lp_iperf, HOST), "TCP:%s:%d" % (HOST, bp_iperf)],
                          "socat-iperf-tcp", ctx["tmp"]))
    for tag, lp, bp in (("iperf-udp", lp_iperf, bp_iperf), ("echo-udp", lp_echo, bp_echo)):
        fw.procs.append(spawn([socat, "-T", str(UDP_TIMEOUT),
                               "UDP4-LISTEN:%d,bind=%s,fork,reuseaddr" % (lp, HOST),
                               "UDP4:%s:%d" % (HOST, bp)], "socat-" + tag, ctx["tmp"]))
    wait_listening([lp_iperf], fw.procs)
    wait_listening(ports, fw.procs, proto="udp")
    fw.iperf_port, fw.echo_port = ports
    fw.notes.append("socat: UDP4-LISTEN,fork,reuseaddr -> UDP4, -T %d: one process per client"
                    % UDP_TIMEOUT)


def start_rinetd(fw, backends, ports, ctx):
    (lp_iperf, lp_echo), (bp_iperf, bp_echo) = ports, backends
    cfg = os.path.join(ctx["tmp"], "rinetd-udp.conf")
    with open(cfg, "w") as f:
        f.write("%s %d %s %d\n" % (HOST, lp_iperf, HOST, bp_iperf))
        for lp, bp in ((lp_iperf, bp_iperf), (lp_echo, bp_echo)):
            f.write("%s %d/udp %s %d/udp [timeout=%d]\n" % (HOST, lp, HOST, bp, UDP_TIMEOUT))
    fw.procs.append(spawn([ctx["tools"]["rinetd"], "-f", "-c", cfg], "rinetd", ctx["tmp"]))
    wait_listening([lp_iperf], fw.procs)
    wait_listening(ports, fw.procs, proto="udp")
    fw.iperf_port, fw.echo_port = ports


STARTERS = {"direct": start_direct, "kestrod": start_kestrod_udp, "socat": start_socat,
            "rinetd": start_rinetd}
ORDER = ["direct", "kestrod", "socat", "rinetd"]
