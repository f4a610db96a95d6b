"""The report at the end of a run: the results table, the goal figures, kestrod against the best peer."""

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


def aligned(headers, rows):
    """The lines of a table: each column as wide as its widest cell, the first
    one aligned left, the figures right."""
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(headers)]

    def line(cells):
        return "  ".join(c.rjust(w) if i else c.ljust(w)
                         for i, (c, w) in enumerate(zip(cells, widths)))

    return [line(headers)] + [line(row) for row in rows]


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
    return ["  " + line for line in aligned([""] + names, rows)]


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
    out = aligned(headers, rows)
    out.insert(1, "-" * len(out[0]))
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


def print_report(log, args, results, notes, many, probe_start, probe_end):
    """The end of a run: the table with its legend, the goal figures, both
    noise probes, kestrod against the best peer, the notes, the hold check."""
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
