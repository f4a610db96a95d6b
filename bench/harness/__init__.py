"""The parts the benchmark scripts share: processes, backends, forwarders, clients, measures, report."""

import os

HOST = "127.0.0.1"  # every benchmark listens and connects on loopback only
BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO = os.path.dirname(BENCH)
