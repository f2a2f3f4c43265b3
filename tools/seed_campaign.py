"""What the seeded campaigns (fuzz_identity.py, fuzz_window.py) share: their
common options, and a range of seeds run in chunks over worker processes."""

from __future__ import annotations

import argparse
import concurrent.futures
from collections.abc import Callable, Iterator


def parser(doc: str) -> argparse.ArgumentParser:
    """The options every campaign takes; a campaign adds its own."""
    p = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seeds", type=int, default=500)
    p.add_argument("--first", type=int, default=0)
    p.add_argument("--jobs", type=int, default=3)
    p.add_argument("--chunk", type=int, default=25)
    p.add_argument("--replay", type=int)
    p.add_argument("-v", "--verbose", action="store_true")
    return p


def results(args: argparse.Namespace, run_range: Callable, *extra) -> Iterator:
    """Each item `run_range(first, count, *extra)` returns, over the chunks of
    the seeds from args.first, as the worker processes finish them."""
    end = args.first + args.seeds
    chunks = [(s, min(args.chunk, end - s)) for s in range(args.first, end, args.chunk)]
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        futures = [pool.submit(run_range, s, n, *extra) for s, n in chunks]
        for f in concurrent.futures.as_completed(futures):
            yield from f.result()
