#!/usr/bin/env python3
"""Forwarder benchmark for kestrod against socat, rinetd, haproxy and direct loopback.

Run by hand, as root, from anywhere:

    python3 bench/run.py

Everything runs on 127.0.0.1. Each forwarder is started in turn against the
same backends (one iperf3 server, one echo server process), measured, and
stopped. At the end one table is printed with the ratio of every value to the
direct loopback value, followed by a check that holds 8,000 connections
through kestrod. See bench/README.md.

Only the Python standard library is used, and g++ for the many-busy-connections
client (bench/busy_client.cc), which is compiled into a temporary directory at
the start. The script also serves as its own echo backend (--echo-server) and
connection-rate client (--cps-worker).
"""

import argparse
import collections
import errno
import json
import os
import platform
import random
import re
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"
MSG = 64  # bytes per echo message
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SELF = os.path.abspath(__file__)

# Every process this script starts, each in its own session (process group).
PROCS = []


# --------------------------------------------------------------------------
# Descriptor limit


def raise_nofile(want=None):
    """Raises the soft RLIMIT_NOFILE to the hard limit (and the hard limit to
    `want` if it is below it and we may). Returns the resulting soft limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if want is not None and hard != resource.RLIM_INFINITY and hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            soft, hard = want, want
        except (ValueError, OSError):
            pass
    if soft != hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            soft = hard
        except (ValueError, OSError):
            pass
    return soft


def child_preexec():
    # Runs in the child before exec: give every forwarder and backend all the
    # descriptors the hard limit allows.
    raise_nofile()


# --------------------------------------------------------------------------
# Echo backend (a separate process: python3 run.py --echo-server PORT...)


def echo_server(ports):
    raise_nofile()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    sel = selectors.DefaultSelector()
    listener = object()
    for port in ports:
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind((HOST, port))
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


# --------------------------------------------------------------------------
# Connection-rate client (a separate process: run.py --cps-worker PORT START SECS)


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return bytes(buf)


def cps_worker(port, start, seconds):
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


# --------------------------------------------------------------------------
# Process handling


def spawn(argv, name, logdir, stdout=subprocess.DEVNULL):
    err = open(os.path.join(logdir, name + ".stderr"), "wb")
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout, stderr=err,
                         start_new_session=True, preexec_fn=child_preexec)
    err.close()
    p.bench_name = name
    p.bench_stderr = os.path.join(logdir, name + ".stderr")
    PROCS.append(p)
    return p


def stop(p, grace=10.0):
    """Ends one process we started (and its process group: socat's forks).
    Returns (exit code, seconds to exit, whether it had to be killed)."""
    if p in PROCS:
        PROCS.remove(p)
    t0 = time.monotonic()
    if p.poll() is not None:
        _killpg(p.pid, signal.SIGKILL)  # leftovers in its group, if any
        return p.returncode, 0.0, False
    _killpg(p.pid, signal.SIGTERM)
    try:
        p.wait(timeout=grace)
        killed = False
    except subprocess.TimeoutExpired:
        _killpg(p.pid, signal.SIGKILL)
        p.wait(timeout=10)
        killed = True
    _killpg(p.pid, signal.SIGKILL)
    return p.returncode, time.monotonic() - t0, killed


def _killpg(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def cleanup():
    for p in list(PROCS):
        try:
            stop(p, grace=3.0)
        except Exception:  # noqa: BLE001 - best effort on the way out
            _killpg(p.pid, signal.SIGKILL)


def listening(port):
    """True when something listens on 127.0.0.1:port or *:port (/proc/net/tcp)."""
    want = ("0100007F:%04X" % port, "00000000:%04X" % port)
    try:
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                parts = line.split()
                if parts[1] in want and parts[3] == "0A":
                    return True
    except OSError:
        pass
    return False


def wait_listening(ports, procs, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for p in procs:
            if p.poll() is not None:
                raise RuntimeError("%s exited with %s before listening: %s"
                                   % (p.bench_name, p.returncode, read_tail(p.bench_stderr)))
        if all(listening(port) for port in ports):
            return
        time.sleep(0.05)
    raise RuntimeError("ports %s not listening after %.0f s" % (ports, timeout))


def read_tail(path, limit=2000):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return ""
    text = data.decode("utf-8", "replace").strip()
    return text[-limit:]


def free_ports(count):
    """Distinct free ports below the usual ephemeral range."""
    ports = []
    candidates = list(range(20000, 32000))
    random.shuffle(candidates)
    for port in candidates:
        if len(ports) == count:
            break
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((HOST, port))
            ports.append(port)
        except OSError:
            pass
        finally:
            s.close()
    if len(ports) < count:
        raise RuntimeError("not enough free ports")
    return ports


# --------------------------------------------------------------------------
# Process tree facts: PSS and threads


def descendants(root_pids):
    children = collections.defaultdict(list)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children[ppid].append(int(entry))
    result, todo = [], list(root_pids)
    while todo:
        pid = todo.pop()
        result.append(pid)
        todo.extend(children.get(pid, ()))
    return result


CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(root_pids):
    """CPU time (user + system) used so far by the process tree. Each
    process's cutime/cstime holds its children that have exited and been
    reaped, so socat's finished forks still count."""
    ticks = 0
    for pid in descendants(root_pids):
        try:
            with open("/proc/%d/stat" % pid) as f:
                stat = f.read()
        except OSError:
            continue  # exited between the listing and the read
        fields = stat[stat.rindex(")") + 2:].split()
        # utime, stime, cutime, cstime are fields 14 to 17 of the stat line.
        ticks += sum(int(x) for x in fields[11:15])
    return ticks / float(CLK_TCK)


def pss_and_threads(root_pids):
    """(PSS in MiB summed over the processes, threads summed, process count)."""
    pss_kib = 0
    threads = 0
    pids = descendants(root_pids)
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss_kib += int(line.split()[1])
                        break
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("Threads:"):
                        threads += int(line.split()[1])
                        break
        except OSError:
            continue
    return pss_kib / 1024.0, threads, len(pids)


# --------------------------------------------------------------------------
# Installing peers and building kestrod


def ensure_packages(allow_install):
    wanted = {"socat": "socat", "rinetd": "rinetd", "haproxy": "haproxy", "iperf3": "iperf3"}
    missing = [pkg for pkg, exe in wanted.items() if shutil.which(exe) is None
               and not os.path.exists("/usr/sbin/" + exe)]
    notes = []
    if missing and allow_install:
        if os.geteuid() != 0:
            notes.append("not root: cannot install %s" % " ".join(missing))
        else:
            env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
            print("installing %s ..." % " ".join(missing), flush=True)
            try:
                subprocess.run(["apt-get", "update", "-qq"], env=env, timeout=300,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                for pkg in missing:  # one by one: one failure must not stop the others
                    r = subprocess.run(["apt-get", "install", "-y", "-qq", pkg], env=env,
                                       timeout=300, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE)
                    if r.returncode != 0:
                        notes.append("apt-get install %s failed: %s"
                                     % (pkg, r.stderr.decode(errors="replace").strip()[-300:]))
            except (OSError, subprocess.TimeoutExpired) as e:
                notes.append("apt-get failed: %s" % e)
    found = {}
    for pkg, exe in wanted.items():
        found[pkg] = shutil.which(exe) or (("/usr/sbin/" + exe)
                                           if os.path.exists("/usr/sbin/" + exe) else None)
        if found[pkg] is None:
            notes.append("%s is not available: skipped" % pkg)
    return found, notes


def find_kestrod(explicit):
    if explicit:
        return explicit
    for d in ("build-bench", "build-me", "build"):
        path = os.path.join(REPO, d, "app", "kestrod")
        if os.access(path, os.X_OK):
            return path
    build = os.path.join(REPO, "build-bench")
    print("building kestrod in %s ..." % build, flush=True)
    subprocess.run(["cmake", "-S", REPO, "-B", build, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DKESTRO_WERROR=ON",
                    "-DKESTRO_BUILD_TESTS=OFF"], check=True, timeout=600)
    subprocess.run(["cmake", "--build", build, "--target", "kestrod", "-j2"], check=True,
                   timeout=1800)
    return os.path.join(build, "app", "kestrod")


# --------------------------------------------------------------------------
# Forwarders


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


def start_kestrod(fw, backends, ports, ctx, name="kestrod", options=()):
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
    sel = selectors.DefaultSelector()
    sel.register(p.stdout, selectors.EVENT_READ)
    line = b""
    deadline = time.monotonic() + 20
    while not line.endswith(b"\n") and time.monotonic() < deadline:
        if not sel.select(timeout=0.2):
            if p.poll() is not None:
                break
            continue
        chunk = os.read(p.stdout.fileno(), 256)
        if not chunk:
            break
        line += chunk
    sel.close()
    text = line.decode(errors="replace").strip()
    m = re.fullmatch(r"ready: (\d+) mappings active, (\d+) failed", text)
    if not m:
        raise RuntimeError("kestrod did not print its ready line (got %r); stderr: %s"
                           % (text, read_tail(p.bench_stderr)))
    if int(m.group(2)) != 0 or int(m.group(1)) != len(rows) - 1:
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


# --------------------------------------------------------------------------
# Measurements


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


def conn_rate(port, seconds, workers, ctx):
    """(connections per second, errors Counter)."""
    start = time.time() + 0.5
    procs = [spawn([sys.executable, SELF, "--cps-worker", str(port), repr(start), str(seconds)],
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


def build_busy_client(tmp):
    """Compiles bench/busy_client.cc into tmp. Returns (path, error)."""
    src = os.path.join(os.path.dirname(SELF), "busy_client.cc")
    out = os.path.join(tmp, "busy_client")
    gxx = shutil.which("g++")
    if gxx is None:
        return None, "g++ is not installed: the many-busy-connections column is skipped"
    try:
        r = subprocess.run([gxx, "-O2", "-std=c++20", "-Wall", "-Wextra", "-Werror", "-pthread",
                            src, "-o", out], capture_output=True, timeout=300)
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, "compiling busy_client.cc failed: %s" % e
    if r.returncode != 0:
        return None, "compiling busy_client.cc failed: %s" % (
            r.stderr.decode(errors="replace").strip()[-500:])
    return out, None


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


def time_wait_count():
    """TCP sockets in TIME_WAIT on the machine (/proc/net/sockstat), or '?'."""
    try:
        with open("/proc/net/sockstat") as f:
            for line in f:
                if line.startswith("TCP:"):
                    fields = line.split()
                    return int(fields[fields.index("tw") + 1])
    except (OSError, ValueError):
        pass
    return "?"


def fmt_errors(counter):
    return ", ".join("%s x%d" % (k, v) for k, v in sorted(counter.items())) or "none"


def measure(fw, ctx, log):
    r = {}
    args = ctx["args"]

    def check_alive(step):
        if fw.procs and not fw.alive():
            raise RuntimeError("after %s: %s" % (step, fw.dead_reason()))

    if fw.procs:
        pss, thr, nproc = pss_and_threads(fw.roots())
        log("  idle: PSS %.1f MiB, %d threads in %d process(es)" % (pss, thr, nproc))
        r["idle"] = (pss, thr)
    for key, rev, par, label in (("up", False, 1, "1 stream client->server"),
                                 ("down", True, 1, "1 stream server->client (-R)"),
                                 ("p8", False, 8, "8 streams (-P 8)")):
        cpu_before = cpu_seconds(fw.roots()) if fw.procs else None
        val, err, moved = iperf(fw.iperf_port, args.seconds, reverse=rev, parallel=par, ctx=ctx)
        cpu = cpu_seconds(fw.roots()) - cpu_before if cpu_before is not None else None
        if err:
            fw.notes.append("%s: %s" % (label, err))
            ctx["restart_iperf"]()
        r[key] = val
        log("  throughput %-30s %s" % (label, "%.2f Gbit/s" % val if val is not None else err))
        if key == "up" and cpu is not None and not err and moved:
            # The forwarder's CPU time for each byte of one bulk connection.
            r["cpu_gb"] = cpu * 1000.0 / (moved / 1e9)
            log("    forwarder CPU %.2f s for %.2f GB moved (warm-up second included): "
                "%.0f ms per GB" % (cpu, moved / 1e9, r["cpu_gb"]))
        check_alive("iperf3 " + label)
        time.sleep(0.3)

    p50, p99, err = latency(fw.echo_port, args.round_trips)
    r["p50"], r["p99"] = p50, p99
    if err:
        fw.notes.append(err)
    log("  latency 64 B: %s" % ("p50 %.1f us, p99 %.1f us" % (p50, p99) if p50 else err))
    check_alive("latency")

    if ctx.get("busy_client"):
        rate, err, facts = busy(fw.echo_port, ctx, fw)
        r["busy"] = rate
        if err:
            fw.notes.append(err)
        shares = ", ".join("%s %.2f" % (k, facts[k]) for k in ("client", "echo", "forwarder")
                           if k in facts)
        log("  busy %d x 64 B (%s, %.0f s): %s; CPU shares: %s%s"
            % (args.busy_connections, args.busy_mode, args.busy_seconds,
               "%.0f requests/s" % rate if rate else err, shares or "-",
               "; forwarder %.1f us CPU per request" % facts["forwarder_us"]
               if "forwarder_us" in facts else ""))
        if rate and err:
            log("    " + err)
        check_alive("busy connections")

    if args.drain_time_wait:
        # Same start for everyone: wait (at most 70 s) for the TIME_WAIT
        # sockets of earlier tests to expire before counting connections.
        waited = time.monotonic()
        while time.monotonic() - waited < 70:
            tw = time_wait_count()
            if tw == "?" or tw < 1000:
                break
            time.sleep(1.0)
        waited = time.monotonic() - waited
        if waited >= 1.0:
            log("  (waited %.0f s for TIME_WAIT sockets to expire)" % waited)
    tw_before = time_wait_count()
    cps, errors = conn_rate(fw.echo_port, args.cps_seconds, args.cps_workers, ctx)
    r["cps"] = cps
    if errors:
        fw.notes.append("conn/s errors: %s" % fmt_errors(errors))
    log("  conn/s (%d workers, %.0f s): %.0f, errors: %s (TIME_WAIT sockets before: %s, after: %s)"
        % (args.cps_workers, args.cps_seconds, cps, fmt_errors(errors), tw_before,
           time_wait_count()))
    check_alive("conn/s")
    time.sleep(1.0)

    held = Held(fw.echo_port, args.held)
    ok = len(held.socks)
    time.sleep(1.0)  # let the forwarder settle before reading its memory
    if fw.procs:
        pss, thr, nproc = pss_and_threads(fw.roots())
        r["pss"], r["threads"] = pss, thr
    else:
        pss, thr, nproc = None, None, 0
        r["pss"], r["threads"] = None, None
    r["held_ok"] = ok
    if pss is not None and ok > 0:
        # What each held connection costs the forwarder, above its idle PSS.
        r["kib_conn"] = (pss - r["idle"][0]) * 1024.0 / ok
    log("  held %d: %d ok in %.1f s, errors: %s%s"
        % (args.held, ok, held.seconds, fmt_errors(held.errors),
           "; PSS %.1f MiB (%.1f KiB per connection above idle), %d threads in %d process(es)"
           % (pss, r.get("kib_conn", 0.0), thr, nproc) if pss is not None else ""))
    if ok < args.held:
        fw.notes.append("held: only %d of %d connections echoed (%s)"
                        % (ok, args.held, fmt_errors(held.errors)))
    held.close()
    if fw.procs:
        # Watch the forwarder wind down after the clients close.
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            _, thr_after, _ = pss_and_threads(fw.roots())
            if thr_after <= r["idle"][1]:
                break
            time.sleep(0.25)
        if thr_after > r["idle"][1]:
            fw.notes.append("threads did not return to idle (%d) within 15 s after closing: %d"
                            % (r["idle"][1], thr_after))
    check_alive("held connections")
    return r


def kestrod_many(ctx, log, backends, ports):
    """Holds n connections through a fresh kestrod; returns a summary."""
    n = ctx["args"].kestrod_held
    fw = Forwarder("kestrod")
    summary = []
    try:
        start_kestrod(fw, backends, ports, ctx, name="kestrod-many")
        p = fw.procs[0]
        with open("/proc/%d/limits" % p.pid) as f:
            lim = [l for l in f if l.startswith("Max open files")]
        summary.append("kestrod open-file limit: %s" % " ".join(lim[0].split()[3:5]) if lim
                       else "")
        _, idle_thr, _ = pss_and_threads(fw.roots())
        held = Held(fw.echo_port, n, batch=500, time_limit=240.0)
        ok = len(held.socks)
        time.sleep(1.0)
        pss, thr, _ = pss_and_threads(fw.roots())
        summary.append("held %d through kestrod: %d succeeded, %d failed (%s) in %.1f s; "
                       "PSS %.1f MiB, %d threads"
                       % (n, ok, n - ok, fmt_errors(held.errors), held.seconds, pss, thr))
        held.close()
        t0 = time.monotonic()
        thr_after = thr
        while time.monotonic() - t0 < 30:
            _, thr_after, _ = pss_and_threads(fw.roots())
            if thr_after <= idle_thr:
                break
            time.sleep(0.25)
        summary.append("after closing: threads %d -> %d in %.1f s (idle %d)"
                       % (thr, thr_after, time.monotonic() - t0, idle_thr))
        if not fw.alive():
            summary.append("kestrod DIED: %s" % fw.dead_reason())
        else:
            p50, _, err = latency(fw.echo_port, 200, warmup=0)
            summary.append("serves afterwards: %s" % ("yes" if err is None else err))
    except RuntimeError as e:
        summary.append("failed: %s" % e)
    finally:
        for p in fw.procs:
            code, secs, killed = stop(p, grace=30)
            summary.append("SIGTERM: exit code %s after %.1f s%s"
                           % (code, secs, " (had to be killed)" if killed else ""))
            err = read_tail(p.bench_stderr)
            if err:
                summary.append("kestrod stderr: %s" % err)
    for line in summary:
        if line:
            log("  " + line)
    return summary


# --------------------------------------------------------------------------
# Table


COLUMNS = [
    # key, header, format, higher is better
    ("up", "up Gbit/s", "%.2f", True),
    ("down", "down Gbit/s", "%.2f", True),
    ("p8", "8 str Gbit/s", "%.2f", True),
    ("p50", "p50 us", "%.0f", False),
    ("p99", "p99 us", "%.0f", False),
    ("busy", "busy req/s", "%.0f", True),
    ("cps", "conn/s", "%.0f", True),
    ("pss", "PSS MiB @held", "%.1f", False),
    ("threads", "threads @held", "%d", False),
]


# The figures the goals are stated in, derived from the columns: ratios to
# direct, time added to a round trip, CPU per GB moved, memory per connection.
GOALS = [
    # key, label, format, higher is better
    ("busy_x", "many busy connections", "%.2fx", True),
    ("cps_x", "connections per second", "%.2fx", True),
    ("rtt_added", "64-byte round trip, time added", "%+.1f us", False),
    ("up_x", "one bulk connection", "%.2fx", True),
    ("cpu_gb", "CPU per GB, one bulk connection", "%.0f ms", False),
    ("kib_conn", "memory per held connection (PSS)", "%.1f KiB", False),
]


def derive(results):
    """Adds the ratio and difference figures of GOALS to every forwarder's
    results (those that need direct stay unset without it)."""
    direct = results.get("direct", {})
    for name, r in results.items():
        if name == "direct":
            continue
        for key, base in (("busy_x", "busy"), ("cps_x", "cps"), ("up_x", "up")):
            if r.get(base) is not None and direct.get(base):
                r[key] = r[base] / direct[base]
        if r.get("p50") is not None and direct.get("p50") is not None:
            r["rtt_added"] = r["p50"] - direct["p50"]


def goal_figures(results):
    """The GOALS figures as rows, one column per forwarder, best marked."""
    derive(results)
    names = [n for n in results if n != "direct"]
    if not names:
        return []
    rows = []
    for key, label, fmt, higher in GOALS:
        vals = {n: results[n].get(key) for n in names}
        known = [v for v in vals.values() if v is not None]
        best = (max(known) if higher else min(known)) if len(known) > 1 else None
        rows.append([label] + ["-" if v is None else (fmt % v) + ("*" if v == best else " ")
                               for v in vals.values()])
    headers = [""] + names
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(headers)]
    out = ["  ".join(h.rjust(w) if i else h.ljust(w)
                     for i, (h, w) in enumerate(zip(headers, widths)))]
    for row in rows:
        out.append("  ".join(c.rjust(w) if i else c.ljust(w)
                             for i, (c, w) in enumerate(zip(row, widths))))
    return ["  " + line for line in out]


def cell(value, fmt, base):
    if value is None:
        return "-"
    text = fmt % value
    if base:
        text += " (%.2f)" % (value / base)
    return text


def table(results, held):
    direct = results.get("direct", {})
    headers = ["forwarder"] + [c[1].replace("@held", "@%d" % held) for c in COLUMNS]
    rows = []
    for name, r in results.items():
        row = [name]
        for key, _, fmt, _ in COLUMNS:
            row.append(cell(r.get(key), fmt, direct.get(key)))
        rows.append(row)
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(headers)]
    line = "  ".join(h.rjust(w) if i else h.ljust(w) for i, (h, w) in enumerate(zip(headers, widths)))
    out = [line, "-" * len(line)]
    for row in rows:
        out.append("  ".join(c.rjust(w) if i else c.ljust(w)
                             for i, (c, w) in enumerate(zip(row, widths))))
    return "\n".join(out)


def versus_best_peer(results):
    k = results.get("kestrod")
    peers = {n: r for n, r in results.items() if n not in ("direct", "kestrod", "kestrod-v")}
    if not k or not peers:
        return []
    out = []
    derive(results)
    extra = [g for g in GOALS if g[0] in ("cpu_gb", "kib_conn")]
    for key, header, fmt, higher in COLUMNS + extra:
        vals = [(r[key], n) for n, r in peers.items() if r.get(key) is not None
                and (key not in ("pss", "threads") or r.get("held_ok", 0) > 0)]
        if not vals or k.get(key) is None:
            continue
        best = max(vals) if higher else min(vals)
        mine = k[key]
        met = mine >= best[0] if higher else mine <= best[0]
        out.append("  %-32s kestrod %s vs best peer %s %s: %s"
                   % (header, fmt % mine, best[1], fmt % best[0], "met" if met else "NOT met"))
    return out


# --------------------------------------------------------------------------
# Main


def noise_probe(rounds=5, additions=1000000):
    """One line for judging how quiet the machine was: what other work kept
    busy while this script slept for a second, and the spread of a fixed
    CPU-bound loop timed a few times (a quiet machine gives a spread of a few
    per cent and a loop that is on the CPU for all of its wall time)."""

    def cpu_times():
        with open("/proc/stat") as f:
            lines = f.read().splitlines()
        fields = [int(x) for x in lines[0].split()[1:]]
        ncpu = sum(1 for l in lines if re.match(r"cpu\d", l))
        idle = fields[3] + (fields[4] if len(fields) > 4 else 0)  # idle + iowait
        return sum(fields[:8]), idle, ncpu

    parts = []
    try:
        total0, idle0, ncpu = cpu_times()
        time.sleep(1.0)
        total1, idle1, _ = cpu_times()
        if total1 > total0:
            busy = (1.0 - (idle1 - idle0) / float(total1 - total0)) * ncpu
            parts.append("other work kept %.2f of %d CPUs busy over 1 s" % (busy, ncpu))
    except (OSError, ValueError, IndexError):
        pass
    walls, on_cpu = [], []
    for _ in range(rounds):
        t0, c0 = time.perf_counter(), time.process_time()
        x = 0
        for i in range(additions):
            x += i
        wall, cpu = time.perf_counter() - t0, time.process_time() - c0
        walls.append(wall * 1000.0)
        on_cpu.append(cpu / wall if wall > 0 else 1.0)
    walls.sort()
    parts.append("fixed loop (%d additions) x%d: min %.1f ms, median %.1f, max %.1f "
                 "(spread %.0f %% over min), on the CPU %.0f %% of its wall time"
                 % (additions, rounds, walls[0], walls[len(walls) // 2], walls[-1],
                    (walls[-1] / walls[0] - 1.0) * 100.0, 100.0 * sum(on_cpu) / len(on_cpu)))
    parts.append("load average %s" % " ".join("%.2f" % x for x in os.getloadavg()))
    return "; ".join(parts)


def machine_facts(tools, kestrod):
    facts = []
    facts.append("nproc: %s (affinity %d)" % (os.cpu_count(), len(os.sched_getaffinity(0))))
    facts.append("kernel: %s" % platform.release())
    try:
        with open("/proc/version") as f:
            facts.append("version: %s" % f.read().strip())
    except OSError:
        pass
    try:
        with open("/proc/cpuinfo") as f:
            model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "?")
        facts.append("cpu: %s" % model)
    except OSError:
        pass
    try:
        with open("/proc/meminfo") as f:
            facts.append("memory: %s" % f.readline().split(":", 1)[1].strip())
    except OSError:
        pass
    facts.append("load average: %s" % " ".join("%.2f" % x for x in os.getloadavg()))
    facts.append("python: %s" % platform.python_version())
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    facts.append("RLIMIT_NOFILE (script and children): %d/%d" % (soft, hard))
    for name, argv in (("socat", ["-V"]), ("rinetd", ["-v"]), ("haproxy", ["-v"]),
                       ("iperf3", ["-v"])):
        if tools.get(name):
            try:
                out = subprocess.run([tools[name]] + argv, capture_output=True, timeout=10)
                text = (out.stdout + out.stderr).decode(errors="replace").splitlines()
                ver = next((l.strip() for l in text if re.search(r"\d+\.\d+", l)), "?")
                facts.append("%s: %s" % (name, ver))
            except (OSError, subprocess.TimeoutExpired):
                pass
    try:
        rev = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                             capture_output=True, timeout=10).stdout.decode().strip()
        facts.append("kestrod: %s (repo at %s)" % (kestrod, rev or "?"))
    except (OSError, subprocess.TimeoutExpired):
        facts.append("kestrod: %s" % kestrod)
    return facts


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kestrod", help="path of kestrod (default: build-bench, then build-me)")
    ap.add_argument("--only", help="comma-separated subset: direct,kestrod,socat,rinetd,haproxy;"
                    " kestrod-v is kestrod with --verbose")
    ap.add_argument("--seconds", type=int, default=3, help="iperf3 seconds per run (default 3)")
    ap.add_argument("--round-trips", type=int, default=10000,
                    help="64-byte round trips for latency (default 10000)")
    ap.add_argument("--cps-seconds", type=float, default=3.0)
    ap.add_argument("--cps-workers", type=int, default=4)
    ap.add_argument("--busy-seconds", type=float, default=3.0,
                    help="many-busy-connections test length (default 3, plus 0.5 s warm-up)")
    ap.add_argument("--busy-connections", type=int, default=50,
                    help="connections in the many-busy-connections test (default 50)")
    ap.add_argument("--busy-mode", choices=("epoll", "threads"), default="epoll",
                    help="busy client: one epoll thread (default) or one thread per connection")
    ap.add_argument("--held", type=int, default=2000)
    ap.add_argument("--kestrod-held", type=int, default=8000,
                    help="connections for the kestrod hold check (0 skips it)")
    ap.add_argument("--no-drain", dest="drain_time_wait", action="store_false",
                    help="do not wait for TIME_WAIT sockets to expire before each "
                         "connection-rate test")
    ap.add_argument("--no-install", action="store_true", help="do not run apt-get")
    ap.add_argument("--time-limit", type=int, default=1200,
                    help="abort the whole run after this many seconds (default 1200)")
    ap.add_argument("--echo-server", nargs="+", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--cps-worker", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.echo_server:
        echo_server(args.echo_server)
        return 0
    if args.cps_worker:
        cps_worker(int(args.cps_worker[0]), float(args.cps_worker[1]), float(args.cps_worker[2]))
        return 0

    # Descriptors: the script holds up to --kestrod-held sockets itself, the
    # echo backend as many, and a forwarder twice as many.
    need = 2 * max(args.held, args.kestrod_held) + 1000
    nofile = raise_nofile(need)

    def on_signal(signum, _frame):
        raise KeyboardInterrupt("signal %d" % signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    def on_alarm(_signum, _frame):
        raise TimeoutError("time limit of %d s reached" % args.time_limit)

    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(args.time_limit)

    tmp = tempfile.mkdtemp(prefix="kestro-bench-")
    started = time.monotonic()

    def log(msg):
        print(msg, flush=True)

    try:
        tools, install_notes = ensure_packages(not args.no_install)
        kestrod = find_kestrod(args.kestrod)
        log("== machine (2 cores shared with other work: expect noise) ==")
        for fact in machine_facts(tools, kestrod):
            log("  " + fact)
        for note in install_notes:
            log("  note: " + note)
        busy_client, busy_err = build_busy_client(tmp)
        if busy_err:
            log("  note: " + busy_err)
        probe_start = noise_probe()
        log("  noise probe at the start: " + probe_start)
        if nofile < need:
            log("  note: open-file limit %d is below the %d wanted; expect failures at "
                "high connection counts" % (nofile, need))

        order = ["direct", "kestrod", "socat", "rinetd", "haproxy"]
        if args.only:
            # kestrod-v (kestrod with its connection log, to a file) runs only
            # when asked for by name.
            order = [n for n in order[:2] + ["kestrod-v"] + order[2:]
                     if n in args.only.split(",")]
        starters = {"direct": start_direct, "kestrod": start_kestrod, "socat": start_socat,
                    "rinetd": start_rinetd, "haproxy": start_haproxy,
                    "kestrod-v": lambda fw, backends, ports, ctx: start_kestrod(
                        fw, backends, ports, ctx, name="kestrod-v", options=["--verbose"])}
        needs_tool = {"socat": "socat", "rinetd": "rinetd", "haproxy": "haproxy"}
        if tools.get("iperf3") is None:
            log("iperf3 is missing: throughput columns will be empty")

        ports = free_ports(1 + len(order) + 1 + 2 * len(order) + 1)
        iperf_port = ports[0]
        echo_ports = ports[1:2 + len(order)]  # one per forwarder, one for the 8,000 check
        listen_ports = ports[2 + len(order):]

        ctx = {"args": args, "tmp": tmp, "tools": tools, "kestrod": kestrod,
               "held": args.held, "nofile": nofile, "busy_client": busy_client}

        echo = spawn([sys.executable, SELF, "--echo-server"] + [str(p) for p in echo_ports],
                     "echo-server", tmp)
        wait_listening(echo_ports, [echo])
        ctx["echo_pid"] = echo.pid

        iperf_server = [None]

        def restart_iperf():
            if tools.get("iperf3") is None:
                return
            if iperf_server[0] is not None:
                stop(iperf_server[0])
            iperf_server[0] = spawn([tools["iperf3"], "-s", "-B", HOST, "-p", str(iperf_port)],
                                    "iperf3-server", tmp)
            wait_listening([iperf_port], [iperf_server[0]])

        ctx["restart_iperf"] = restart_iperf
        restart_iperf()

        results = collections.OrderedDict()
        notes = collections.OrderedDict()
        for i, name in enumerate(order):
            tool = needs_tool.get(name)
            if tool and tools.get(tool) is None:
                notes[name] = ["not installed: skipped"]
                continue
            log("== %s == (load average %s)"
                % (name, " ".join("%.2f" % x for x in os.getloadavg())))
            fw = Forwarder(name)
            backends = (iperf_port, echo_ports[i])
            try:
                starters[name](fw, backends, listen_ports[2 * i:2 * i + 2], ctx)
                results[name] = measure(fw, ctx, log)
            except RuntimeError as e:
                fw.notes.append("aborted: %s" % e)
                log("  aborted: %s" % e)
                results.setdefault(name, {})
            finally:
                for p in fw.procs:
                    code, secs, killed = stop(p, grace=30)
                    if killed or (code not in (0, -signal.SIGTERM, 143)):
                        fw.notes.append("%s on SIGTERM: exit code %s after %.1f s%s"
                                        % (p.bench_name, code, secs,
                                           " (had to be killed)" if killed else ""))
                    if name == "kestrod":
                        log("  SIGTERM: exit code %s after %.1f s" % (code, secs))
                        err = read_tail(p.bench_stderr)
                        if err:
                            fw.notes.append("stderr: %s" % err)
                notes[name] = fw.notes
            time.sleep(1.0)

        many = []
        if args.kestrod_held > 0 and "kestrod" in order:
            log("== kestrod: hold %d connections ==" % args.kestrod_held)
            many = kestrod_many(ctx, log, (None, echo_ports[len(order)]),
                                listen_ports[-2:] if len(listen_ports) >= 2 else free_ports(2))

        stop(echo)
        if iperf_server[0] is not None:
            stop(iperf_server[0])
        probe_end = noise_probe()

        log("")
        log("== results (value, and in parentheses its ratio to direct) ==")
        log("up = iperf3 1 stream client->server, down = -R, 8 str = -P 8; "
            "p50/p99 = 64-byte round trip;")
        log("busy req/s = %d connections, each a 64-byte request and its echo at a time, "
            "for %.0f s;" % (args.busy_connections, args.busy_seconds))
        log("conn/s = connect, 64-byte echo, close (%d workers); PSS and threads summed over "
            "the forwarder's processes" % args.cps_workers)
        log("while %d connections are held. Higher is better for Gbit/s, busy req/s and conn/s, "
            "lower for the rest." % args.held)
        log("")
        log(table(results, args.held))
        log("")
        goals = goal_figures(results)
        if goals:
            log("goal figures (* marks the best forwarder; x = ratio to direct):")
            for line in goals:
                log(line)
            log("")
        log("noise probe at the start: " + probe_start)
        log("noise probe at the end:   " + probe_end)
        log("")
        vs = versus_best_peer(results)
        if vs:
            log("kestrod against the best peer:")
            for line in vs:
                log(line)
            log("")
        for name, lines in notes.items():
            for line in lines:
                log("note %s: %s" % (name, line))
        if many:
            log("")
            log("kestrod, %d held connections:" % args.kestrod_held)
            for line in many:
                if line:
                    log("  " + line)
        log("")
        log("load average at the end: %s; run took %.0f s"
            % (" ".join("%.2f" % x for x in os.getloadavg()), time.monotonic() - started))
        return 0
    except KeyboardInterrupt as e:
        print("interrupted (%s): cleaning up" % (e or "Ctrl-C"), file=sys.stderr)
        return 130
    except TimeoutError as e:
        print("%s: cleaning up" % e, file=sys.stderr)
        return 1
    finally:
        signal.alarm(0)
        cleanup()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
