"""Runs every benchmark of bench/ and prints one table.

Each bench/<area>.py exposes run() -> timing.Row objects: the operation, its
size, our median, the reference's median (what a competent user writes
instead), the floor's median (the least work giving the same output). The
ratios are ours / reference and ours / floor: above 1 means ours is slower.
Usage:
    python bench/run.py [--quick] [area ...]
--quick takes fewer rounds and leaves out the largest sizes.
"""

import argparse
import importlib.util
import os
import pathlib

HERE = pathlib.Path(__file__).parent
HELPERS = ("run.py", "timing.py")


def load(path):
    spec = importlib.util.spec_from_file_location(f"bench_{path.stem}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def fmt(value, unit):
    if value is None:
        return "-"
    if unit == "B":
        for name, scale in (("GB", 1 << 30), ("MB", 1 << 20), ("kB", 1 << 10)):
            if value >= scale:
                return f"{value / scale:.2f} {name}"
        return f"{value:.0f} B"
    for name, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6)):
        if value >= scale:
            return f"{value / scale:.2f} {name}"
    return f"{value * 1e9:.1f} ns"


def ratio(ours, other):
    return f"{ours / other:.2f}x" if ours is not None and other else "-"


COLUMNS = (
    ("area", "<13"),
    ("operation", "<54"),
    ("size", ">9"),
    ("ours", ">10"),
    ("reference", ">10"),
    ("ours/ref", ">9"),
    ("floor", ">10"),
    ("ours/floor", ">10"),
    ("note", ""),
)


def line(cells):
    return " ".join(f"{c:{spec}}" for c, (_, spec) in zip(cells, COLUMNS)).rstrip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer rounds, the largest sizes left out")
    parser.add_argument("areas", nargs="*")
    args = parser.parse_args()
    if args.quick:
        # Read by timing.py (and by the worker processes of the throughput rows).
        os.environ["ZZ_BENCH_QUICK"] = "1"
    paths = sorted(p for p in HERE.glob("*.py") if p.name not in HELPERS)
    if args.areas:
        paths = [p for p in paths if p.stem in args.areas]
    print("ours/ref and ours/floor: above 1 means ours is slower (or larger).")
    print(line([name for name, _ in COLUMNS]), flush=True)
    for path in paths:
        for r in load(path).run():
            print(
                line(
                    [
                        path.stem,
                        r.operation,
                        str(r.size),
                        fmt(r.ours, r.unit),
                        fmt(r.reference, r.unit),
                        ratio(r.ours, r.reference),
                        fmt(r.floor, r.unit),
                        ratio(r.ours, r.floor),
                        r.note,
                    ]
                ),
                flush=True,
            )


if __name__ == "__main__":
    main()
