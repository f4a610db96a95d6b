"""What run.py measures for each forwarder, in order, and the hold check through a fresh kestrod."""

import time

from .clients import Held, busy, conn_rate, iperf, latency
from .forwarders import Forwarder, start_kestrod
from .machine import drain_time_wait, time_wait_count
from .proctree import cpu_seconds, pss_and_threads
from .procs import read_tail, stop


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
        waited = drain_time_wait()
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
