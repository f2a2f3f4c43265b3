"""Runs every benchmark of bench/ and prints one table.

Each bench/<area>.py exposes run() -> rows of (operation, size, median
seconds, ratio against the literal numpy/pandas form or None). Usage:
    python bench/run.py [area ...]
"""

import importlib.util
import pathlib
import sys

HERE = pathlib.Path(__file__).parent


def load(path):
    spec = importlib.util.spec_from_file_location(f"bench_{path.stem}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def fmt_time(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds * 1e9:8.2f} ns"


def main(areas):
    paths = sorted(p for p in HERE.glob("*.py") if p.name not in ("run.py", "timing.py"))
    if areas:
        paths = [p for p in paths if p.stem in areas]
    print(f"{'area':<12} {'operation':<48} {'size':>10} {'median':>12} {'ratio':>9}")
    for path in paths:
        for operation, size, median, ratio in load(path).run():
            r = f"{ratio:8.1f}x" if ratio is not None else "        -"
            print(f"{path.stem:<12} {operation:<48} {size:>10} {fmt_time(median):>12} {r:>9}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
