"""Shared timing helpers for the benchmarks."""

import statistics
import time


def median_time(fn, *, repeat=7, min_time=0.05):
    """Median seconds per call of fn(), each sample looping long enough to be measurable."""
    fn()
    loops = 1
    while True:
        start = time.perf_counter()
        for _ in range(loops):
            fn()
        elapsed = time.perf_counter() - start
        if elapsed >= min_time:
            break
        loops *= 2
    samples = [elapsed / loops]
    for _ in range(repeat - 1):
        start = time.perf_counter()
        for _ in range(loops):
            fn()
        samples.append((time.perf_counter() - start) / loops)
    return statistics.median(samples)
