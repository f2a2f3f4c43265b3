"""Shared measuring helpers and the row every benchmark reports.

Every operation is timed beside its reference (what a competent user writes
instead) and its floor (the least work giving the same output), the forms
interleaved in one loop: each round runs all of them, in alternating order,
so machine load and allocator state fall on every form alike. A row's ratios
are always ours / reference and ours / floor: above 1 means ours is slower.
"""

import dataclasses
import os
import statistics
import time

# `run.py --quick` sets this: fewer rounds and the largest sizes left out.
QUICK = os.environ.get("ZZ_BENCH_QUICK") == "1"


@dataclasses.dataclass
class Row:
    """One line of the table. Times in seconds; unit "B" for bytes."""

    operation: str
    size: object
    ours: float
    reference: float | None = None
    floor: float | None = None
    note: str = ""
    unit: str = "s"


def rounds(full=9):
    return max(3, full // 3) if QUICK else full


def _loops_for(fn, min_time):
    """How many calls make one sample of at least min_time (fn already warm)."""
    loops = 1
    while True:
        start = time.perf_counter()
        for _ in range(loops):
            fn()
        if time.perf_counter() - start >= min_time or loops >= 1 << 20:
            return loops
        loops *= 2


def interleaved(*fns, repeat=None, min_time=0.02):
    """Median seconds per call of each fn, sampled in alternating rounds.

    A None stands for a form that is not measured (its median is None)."""
    repeat = repeat or rounds()
    live = [k for k, fn in enumerate(fns) if fn is not None]
    for k in live:
        fns[k]()
    loops = {k: _loops_for(fns[k], min_time) for k in live}
    samples = {k: [] for k in live}
    for r in range(repeat):
        for k in live if r % 2 == 0 else live[::-1]:
            fn, n = fns[k], loops[k]
            start = time.perf_counter()
            for _ in range(n):
                fn()
            samples[k].append((time.perf_counter() - start) / n)
    return [statistics.median(samples[k]) if k in samples else None for k in range(len(fns))]


def interleaved_fresh(setup, *runs, repeat=None):
    """As interleaved, for runs that need fresh state: each sample is one call
    run(state) on a new setup(), made outside the timed part."""
    repeat = repeat or rounds()
    samples = [[] for _ in runs]
    for r in range(repeat):
        order = range(len(runs)) if r % 2 == 0 else reversed(range(len(runs)))
        for k in order:
            state = setup()
            start = time.perf_counter()
            runs[k](state)
            samples[k].append(time.perf_counter() - start)
    return [statistics.median(s) for s in samples]


def drive(coro):
    """Runs a coroutine that completes without suspending (warm caches)."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("the coroutine suspended")


def row(operation, size, ours, reference=None, floor=None, **kw):
    """Times ours, its reference and its floor interleaved; returns one Row."""
    times = interleaved(
        ours, reference, floor, repeat=kw.pop("repeat", None), min_time=kw.pop("min_time", 0.02)
    )
    return Row(operation, size, *times, **kw)
