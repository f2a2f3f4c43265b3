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

import collections
import os
import sys
import time
from pathlib import Path

import seed_campaign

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
    args = seed_campaign.parser(__doc__).parse_args()

    if args.replay is not None:
        import identity_fuzz

        print(identity_fuzz.case(args.replay).describe())
        print(identity_fuzz.run_seed(args.replay))
        return 0

    began = time.monotonic()
    counts = collections.Counter()
    failures = []
    for seed, kind, detail in seed_campaign.results(args, run_range, False):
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
