#!/usr/bin/env python3
"""Window campaign: many seeded random tariffs with coarse inputs priced over
random windows (tests/logic/window_fuzz.py); the bill covers each window, cut
to where the component applies, and nothing outside it; a split into two
versions is refused or priced as the bound rule says, and the bill written
from the records with pandas alone equals the package's.

    tools/fuzz_window.py --seeds 2000 --jobs 3          # seeds 0..1999, every 4th also in HiGHS
    tools/fuzz_window.py --first 500 --seeds 100 -v     # seeds 500..599, each failure described
    tools/fuzz_window.py --seeds 300 --model-every 1    # every seed in HiGHS too
    tools/fuzz_window.py --replay 123                   # one case, described, with the model

Prints, per property (outside, first-step, misplaced, bounds, split, inside,
pandas, model), the count of each outcome (ok, n/a, broken, error, slow),
what the passes tried (the kinds of split instant accepted and refused, say),
and the first failing seeds, then the runtime; exits non-zero when any
property is broken or fails.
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

KINDS = ("ok", "n/a", "broken", "error", "slow")


def run_range(first: int, count: int, model_every: int):
    import window_fuzz

    out = []
    for seed in range(first, first + count):
        modelled = model_every > 0 and seed % model_every == 0
        outcomes = window_fuzz.run_seed(seed, model=modelled)
        shape = window_fuzz.case(seed).shape
        out.append((seed, shape, {p: (o.kind, o.detail) for p, o in outcomes.items()}))
    return out


def main() -> int:
    p = seed_campaign.parser(__doc__)
    p.add_argument("--model-every", type=int, default=4, help="model every n-th seed in HiGHS (0: none)")
    p.add_argument("--show", type=int, default=5, help="failing seeds listed per property")
    args = p.parse_args()

    import window_fuzz

    if args.replay is not None:
        print(window_fuzz.case(args.replay).describe())
        for prop, o in window_fuzz.run_seed(args.replay, model=True).items():
            print(f"  {prop}: {o.kind} {o.detail}")
        return 0

    began = time.monotonic()
    counts = {prop: collections.Counter() for prop in window_fuzz.PROPERTIES}
    tried = {prop: collections.Counter() for prop in window_fuzz.PROPERTIES}
    failures = collections.defaultdict(list)
    by_shape = collections.Counter()
    for seed, shape, outcomes in seed_campaign.results(args, run_range, args.model_every):
        failed = False
        for prop, (kind, detail) in outcomes.items():
            counts[prop][kind] += 1
            if kind == "ok" and detail:
                tried[prop][detail] += 1
            if kind in ("broken", "error", "slow"):
                failures[prop].append((seed, kind, detail))
                failed = failed or kind != "slow"
        by_shape[shape, failed] += 1
    elapsed = time.monotonic() - began

    for prop in window_fuzz.PROPERTIES:
        summary = ", ".join(f"{k} {counts[prop][k]}" for k in KINDS)
        print(f"{prop:10} {summary}")
        if tried[prop]:
            print("    ok: " + ", ".join(f"{d} {n}" for d, n in sorted(tried[prop].items())))
        for seed, kind, detail in sorted(failures[prop])[: args.show]:
            print(f"    seed {seed} {kind}: {detail[:300]}")
            if args.verbose:
                print(window_fuzz.case(seed).describe())
    shapes = ", ".join(
        f"{shape} {by_shape[shape, True]} of {by_shape[shape, True] + by_shape[shape, False]}"
        for shape in ("chain", "branched")
    )
    print(f"seeds with a broken or failed property: {shapes}")
    print(f"{args.seeds} seeds from {args.first} in {elapsed:.1f}s ({os.cpu_count()} cpus, {args.jobs} jobs)")
    return 1 if any(kind != "slow" for fails in failures.values() for _, kind, _ in fails) else 0


if __name__ == "__main__":
    sys.exit(main())
