"""Process control: descriptor limits, starting and stopping process groups, ports."""

import os
import random
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import time

from . import BENCH, HOST

# Every process this script starts, each in its own session (process group).
PROCS = []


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


def spawn(argv, name, logdir, stdout=subprocess.DEVNULL, nofile=None, env=None):
    """Starts argv in a session of its own, stderr to logdir/NAME.stderr.
    `nofile` sets the child's descriptor limit (soft and hard) where the
    benchmark is about that limit; otherwise it gets all the hard limit allows."""
    if nofile is None:
        preexec = child_preexec
    else:
        def preexec():
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
    err = open(os.path.join(logdir, name + ".stderr"), "wb")
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout, stderr=err,
                         start_new_session=True, preexec_fn=preexec, env=env)
    err.close()
    p.bench_name = name
    p.bench_stderr = os.path.join(logdir, name + ".stderr")
    PROCS.append(p)
    return p


def spawn_module(module, args, name, logdir, stdout=subprocess.DEVNULL, prefix=()):
    """Runs a module of this package as its own process (python3 -m), behind
    `prefix` (such as ip netns exec) if given. PYTHONPATH names bench/, so the
    child finds the package whatever directory the script was started from."""
    path = [BENCH] + ([os.environ["PYTHONPATH"]] if os.environ.get("PYTHONPATH") else [])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    argv = list(prefix) + [sys.executable, "-m", module] + [str(a) for a in args]
    return spawn(argv, name, logdir, stdout=stdout, env=env)


def first_line(p, timeout):
    """The first line p prints on its stdout pipe (its ready line), stripped;
    what it printed by then if the line is not complete within timeout s."""
    sel = selectors.DefaultSelector()
    sel.register(p.stdout, selectors.EVENT_READ)
    line = b""
    deadline = time.monotonic() + timeout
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
    return line.decode(errors="replace").strip()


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


def run_guarded(body, tmp):
    """Runs a bench's body and returns its exit code; an interruption or the
    watchdog ends it with one line, and whatever happens every process it
    started stops, the watchdog is off and `tmp` is removed."""
    try:
        return body()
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


# The socket state that means "ready for clients" in /proc/net/PROTO: a TCP
# listener (0A), an unconnected bound UDP socket (07).
READY_STATE = {"tcp": "0A", "udp": "07"}


def listening(port, proto="tcp"):
    """True when something listens on (TCP) or is bound unconnected to (UDP)
    127.0.0.1:port or *:port, from /proc/net/tcp or /proc/net/udp."""
    want = ("0100007F:%04X" % port, "00000000:%04X" % port)
    try:
        with open("/proc/net/" + proto) as f:
            next(f)
            for line in f:
                parts = line.split()
                if parts[1] in want and parts[3] == READY_STATE[proto]:
                    return True
    except OSError:
        pass
    return False


def wait_listening(ports, procs, timeout=15.0, proto="tcp"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for p in procs:
            if p.poll() is not None:
                raise RuntimeError("%s exited with %s before listening: %s"
                                   % (p.bench_name, p.returncode, read_tail(p.bench_stderr)))
        if all(listening(port, proto) for port in ports):
            return
        time.sleep(0.05)
    raise RuntimeError("%s ports %s not ready after %.0f s" % (proto.upper(), ports, timeout))


def read_tail(path, limit=2000):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return ""
    text = data.decode("utf-8", "replace").strip()
    return text[-limit:]


def free_ports(count, kinds=(socket.SOCK_STREAM,)):
    """Distinct ports below the usual ephemeral range, free for every socket
    type in `kinds` (TCP by default; UDP too for a port that relays both)."""
    ports = []
    candidates = list(range(20000, 32000))
    random.shuffle(candidates)
    for port in candidates:
        if len(ports) == count:
            break
        if all(bindable(port, kind) for kind in kinds):
            ports.append(port)
    if len(ports) < count:
        raise RuntimeError("not enough free ports")
    return ports


def bindable(port, kind):
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind((HOST, port))
        return True
    except OSError:
        return False
    finally:
        s.close()
