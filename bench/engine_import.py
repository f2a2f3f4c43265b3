"""Import time of _engine: the module body apart from its dependencies.

Each sample is a fresh interpreter run with -X importtime; the module's own
("self") time excludes the imports it triggers, the cumulative time includes
them.
"""

import os
import statistics
import subprocess
import sys

from timing import QUICK, Row

MODULE = "zedozevaza.bindings._engine"


def sample():
    out = subprocess.run(
        [sys.executable, "-X", "importtime", "-c", f"import {MODULE}"],
        capture_output=True,
        text=True,
        check=True,
        env=os.environ,
    ).stderr
    for line in out.splitlines():
        if line.rstrip().endswith(f"| {MODULE}"):
            parts = line.split("|")
            return int(parts[0].split(":")[1]) * 1e-6, int(parts[1]) * 1e-6
    raise RuntimeError(f"no import time reported for {MODULE}")


def run(samples=9):
    samples = 3 if QUICK else samples
    times = [sample() for _ in range(samples)]
    return [
        Row("import _engine: module body (self)", "1", statistics.median(t[0] for t in times)),
        Row("import _engine: with dependencies", "1", statistics.median(t[1] for t in times)),
    ]
