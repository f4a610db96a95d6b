"""What a process tree uses, from /proc: its processes, CPU time, PSS and threads."""

import collections
import os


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
