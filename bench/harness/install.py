"""Getting the programs a run needs: the peer forwarders from apt-get, kestrod, the busy client."""

import os
import shutil
import subprocess

from . import BENCH, REPO


PEERS = {"socat": "socat", "rinetd": "rinetd", "haproxy": "haproxy", "iperf3": "iperf3"}


def ensure_packages(allow_install, wanted=None):
    """Installs the packages of `wanted` (package -> the program it brings,
    the peer forwarders and iperf3 by default) whose program is missing.
    Returns ({package: path of its program or None}, notes)."""
    wanted = wanted or PEERS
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


def build_tool(name, tmp, skipped):
    """Compiles bench/NAME.cc into tmp. Returns (path, error); the error
    says what is skipped without it (`skipped`)."""
    src = os.path.join(BENCH, name + ".cc")
    out = os.path.join(tmp, name)
    gxx = shutil.which("g++")
    if gxx is None:
        return None, "g++ is not installed: %s skipped" % skipped
    try:
        r = subprocess.run([gxx, "-O2", "-std=c++20", "-Wall", "-Wextra", "-Werror", "-pthread",
                            src, "-o", out], capture_output=True, timeout=300)
    except (OSError, subprocess.TimeoutExpired) as e:
        return None, "compiling %s.cc failed: %s; %s skipped" % (name, e, skipped)
    if r.returncode != 0:
        return None, "compiling %s.cc failed: %s; %s skipped" % (
            name, r.stderr.decode(errors="replace").strip()[-500:], skipped)
    return out, None


def build_busy_client(tmp):
    """Compiles bench/busy_client.cc into tmp. Returns (path, error)."""
    return build_tool("busy_client", tmp, "the many-busy-connections column is")
