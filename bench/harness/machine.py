"""The machine a run is judged by: its facts, the noise probe, the load, TIME_WAIT sockets."""

import os
import platform
import re
import resource
import subprocess
import time

from . import REPO


def load_average():
    return " ".join("%.2f" % x for x in os.getloadavg())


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
    parts.append("load average %s" % load_average())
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
    facts.append("load average: %s" % load_average())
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


def drain_time_wait(limit_s=70):
    """Waits (at most limit_s) until fewer than 1,000 TIME_WAIT sockets are
    left on the machine, so that a test starts from the same state as the
    others and does not pay for the ports earlier ones left behind. Returns
    the seconds waited."""
    waited = time.monotonic()
    while time.monotonic() - waited < limit_s:
        tw = time_wait_count()
        if tw == "?" or tw < 1000:
            break
        time.sleep(1.0)
    return time.monotonic() - waited
