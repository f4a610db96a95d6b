"""The forwarders measured side by side (direct, kestrod, socat, rinetd, haproxy) and how each starts."""

import os
import re
import subprocess

from . import HOST
from .procs import first_line, read_tail, spawn, wait_listening


class Forwarder:
    def __init__(self, name):
        self.name = name
        self.procs = []
        self.iperf_port = None
        self.echo_port = None
        self.notes = []

    def roots(self):
        return [p.pid for p in self.procs]

    def alive(self):
        return all(p.poll() is None for p in self.procs)

    def dead_reason(self):
        for p in self.procs:
            if p.poll() is not None:
                return "%s exited with code %s; stderr: %s" % (
                    p.bench_name, p.returncode, read_tail(p.bench_stderr, 500) or "(empty)")
        return ""


def start_direct(fw, backends, ports, ctx):
    fw.iperf_port, fw.echo_port = backends


def start_kestrod(fw, backends, ports, ctx, name="kestrod", options=(), expect_active=None):
    lp_iperf, lp_echo = ports
    cfg = os.path.join(ctx["tmp"], name + ".cfg")
    rows = ["0|No|0|"]
    # The local host field binds the mapping to 127.0.0.1 only.
    if backends[0] is not None:
        rows.append("%d|%s|%d|%s" % (lp_iperf, HOST, backends[0], HOST))
    rows.append("%d|%s|%d|%s" % (lp_echo, HOST, backends[1], HOST))
    with open(cfg, "wb") as f:
        f.write("".join(r + "\r\n" for r in rows).encode())
    p = spawn([ctx["kestrod"], "--config", cfg] + list(options), name, ctx["tmp"],
              stdout=subprocess.PIPE)
    fw.procs.append(p)
    text = first_line(p, 20)
    # Anything after the counts (such as what a UDP row adds) is not checked.
    m = re.match(r"ready: (\d+) mappings? active, (\d+) failed", text)
    if not m:
        raise RuntimeError("kestrod did not print its ready line (got %r); stderr: %s"
                           % (text, read_tail(p.bench_stderr)))
    # Each UDP mapping counts as one of its own: the caller says how many.
    wanted = len(rows) - 1 if expect_active is None else expect_active
    if int(m.group(2)) != 0 or int(m.group(1)) != wanted:
        raise RuntimeError("kestrod: %s; stderr: %s" % (text, read_tail(p.bench_stderr)))
    fw.iperf_port, fw.echo_port = lp_iperf, lp_echo


def start_socat(fw, backends, ports, ctx):
    # backlog=4096: socat's own default is 5; the others listen with
    # SOMAXCONN-sized queues (kestrod) or maxconn-sized ones (haproxy).
    for tag, lp, bp in (("iperf", ports[0], backends[0]), ("echo", ports[1], backends[1])):
        argv = [ctx["tools"]["socat"],
                "TCP-LISTEN:%d,bind=%s,fork,reuseaddr,backlog=4096" % (lp, HOST),
                "TCP:%s:%d" % (HOST, bp)]
        fw.procs.append(spawn(argv, "socat-" + tag, ctx["tmp"]))
    wait_listening(ports, fw.procs)
    fw.iperf_port, fw.echo_port = ports


def start_rinetd(fw, backends, ports, ctx):
    cfg = os.path.join(ctx["tmp"], "rinetd.conf")
    with open(cfg, "w") as f:
        f.write("%s %d %s %d\n" % (HOST, ports[0], HOST, backends[0]))
        f.write("%s %d %s %d\n" % (HOST, ports[1], HOST, backends[1]))
    fw.procs.append(spawn([ctx["tools"]["rinetd"], "-f", "-c", cfg], "rinetd", ctx["tmp"]))
    wait_listening(ports, fw.procs)
    fw.iperf_port, fw.echo_port = ports


def start_haproxy(fw, backends, ports, ctx):
    cfg = os.path.join(ctx["tmp"], "haproxy.cfg")
    # Two descriptors per relayed connection, plus headroom: keep within the limit.
    maxconn = max(ctx["held"] + 1000, 4096)
    maxconn = min(maxconn, max(1000, (ctx["nofile"] - 200) // 2))
    nbthread = max(1, len(os.sched_getaffinity(0)))
    with open(cfg, "w") as f:
        f.write("""global
    maxconn {maxconn}
    nbthread {nbthread}

defaults
    mode tcp
    maxconn {maxconn}
    timeout connect 5s
    timeout client 300s
    timeout server 300s

frontend fe_iperf
    bind {host}:{lp0}
    default_backend be_iperf

backend be_iperf
    server s1 {host}:{bp0}

frontend fe_echo
    bind {host}:{lp1}
    default_backend be_echo

backend be_echo
    server s1 {host}:{bp1}
""".format(maxconn=maxconn, nbthread=nbthread, host=HOST, lp0=ports[0], lp1=ports[1],
           bp0=backends[0], bp1=backends[1]))
    fw.notes.append("haproxy: maxconn %d, nbthread %d" % (maxconn, nbthread))
    fw.procs.append(spawn([ctx["tools"]["haproxy"], "-f", cfg, "-db"], "haproxy", ctx["tmp"]))
    wait_listening(ports, fw.procs)
    fw.iperf_port, fw.echo_port = ports


STARTERS = {"direct": start_direct, "kestrod": start_kestrod, "socat": start_socat,
            "rinetd": start_rinetd, "haproxy": start_haproxy,
            "kestrod-v": lambda fw, backends, ports, ctx: start_kestrod(
                fw, backends, ports, ctx, name="kestrod-v", options=["--verbose"])}
NEEDS_TOOL = {"socat": "socat", "rinetd": "rinetd", "haproxy": "haproxy"}


def chosen(only):
    """The forwarders to measure, in the order of the table's rows."""
    order = ["direct", "kestrod", "socat", "rinetd", "haproxy"]
    if only:
        # kestrod-v (kestrod with its connection log, to a file) runs only
        # when asked for by name.
        order = [n for n in order[:2] + ["kestrod-v"] + order[2:] if n in only.split(",")]
    return order
