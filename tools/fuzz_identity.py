#!/usr/bin/env python3
"""Identity campaign: many seeded random tariffs priced on data and through
HiGHS (tests/logic/identity_fuzz.py), compared period by period and key by key.

    tools/fuzz_identity.py --seeds 2000 --jobs 3            # seeds 0..1999
    tools/fuzz_identity.py --first 5000 --seeds 100 -v      # seeds 5000..5099, each failure described
    tools/fuzz_identity.py --replay 123                     # one case, described

Prints the count of each outcome (match, refused, slow, mismatch, nan, error)
and the runtime; exits non-zero when any case mismatches, holds NaN or fails.
A seed whose solve passes the fuzzer's time limit is listed as slow.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "python"), str(ROOT / "tests"), str(ROOT / "tests" / "logic")]


def run_range(first: int, count: int, minimising_cost: bool):
    import identity_fuzz

    out = []
    for seed in range(first, first + count):
        outcome = identity_fuzz.run_seed(seed, minimising_cost=minimising_cost)
        out.append((seed, outcome.kind, outcome.detail))
    return out


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seeds", type=int, default=500)
    p.add_argument("--first", type=int, default=0)
    p.add_argument("--jobs", type=int, default=3)
    p.add_argument("--chunk", type=int, default=25)
    p.add_argument("--replay", type=int)
    p.add_argument("-v", "--verbose", action="store_true")
    args = p.parse_args()

    if args.replay is not None:
        import identity_fuzz

        print(identity_fuzz.case(args.replay).describe())
        print(identity_fuzz.run_seed(args.replay))
        return 0

    began = time.monotonic()
    counts = collections.Counter()
    failures = []
    chunks = [
        (s, min(args.chunk, args.first + args.seeds - s))
        for s in range(args.first, args.first + args.seeds, args.chunk)
    ]
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        futures = [pool.submit(run_range, s, n, False) for s, n in chunks]
        for f in concurrent.futures.as_completed(futures):
            for seed, kind, detail in f.result():
                counts[kind] += 1
                if kind == "slow":
                    print(f"seed {seed} slow: {detail}")
                elif kind not in ("match", "refused"):
                    failures.append((seed, kind, detail))
                elif kind == "refused" and args.verbose:
                    print(f"seed {seed} refused: {detail}")
    elapsed = time.monotonic() - began
    import identity_fuzz

    for seed, kind, detail in sorted(failures):
        print(f"seed {seed} {kind}: {detail}")
        if args.verbose:
            print(identity_fuzz.case(seed).describe())
    summary = ", ".join(f"{k} {counts[k]}" for k in ("match", "refused", "slow", "mismatch", "nan", "error"))
    print(
        f"{args.seeds} seeds from {args.first} in {elapsed:.1f}s ({os.cpu_count()} cpus, {args.jobs} jobs): {summary}"
    )
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
