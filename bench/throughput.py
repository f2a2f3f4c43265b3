"""Throughput of a billing job: 1,000 household-months (a month of hourly
import each, under the catalogue's Swedish power tariff) priced with
calculate_cost by one process, then by eight processes sharing the work,
beside a pure-Python loop of about the same single-process time run the same
two ways: the loop shows how far this machine lets CPU-bound Python scale, so
the pricing's scaling is read against it, not against 8.

Workers are started, warmed (imports, caches, data) and lined up at a barrier
before the clock starts; only the work itself is timed.
"""

import multiprocessing
import time

from timing import QUICK, Row, drive

HOUSEHOLDS = 4
JOBS = 200 if QUICK else 1000
PROCESSES = 8

_worker = {}


def _init(barrier):
    import asyncio

    import logic  # bench/logic.py: the tariff and the load shape

    bindings = logic.LogicBindings("bench")
    windows = [(logic._at(2025, m, 1), logic._at(2025 + m // 12, m % 12 + 1, 1)) for m in range(1, 13)]
    data = {}
    for h in range(HOUSEHOLDS):
        for m, (start, end) in enumerate(windows):
            energy = logic.load(start, end, seed=100 * h + m)
            data[h, m] = {logic.ENERGY: dict(zip(energy.index.to_pydatetime(), energy.tolist()))}
    start, end = windows[0]
    asyncio.run(bindings.calculate_cost(logic.TARIFF, start, end, data[0, 0]))  # fills the caches
    _worker.update(logic=logic, bindings=bindings, windows=windows, data=data, barrier=barrier)


def _lined_up(_):
    _worker["barrier"].wait()


def price(jobs):
    """Prices the jobs; returns the CPU seconds this process spent."""
    cpu = time.process_time()
    logic, bindings = _worker["logic"], _worker["bindings"]
    for j in jobs:
        month = j % 12
        start, end = _worker["windows"][month]
        drive(bindings.calculate_cost(logic.TARIFF, start, end, _worker["data"][j % HOUSEHOLDS, month]))
    return time.process_time() - cpu


def spin(jobs, loops):
    cpu = time.process_time()
    total = 0
    for _ in jobs:
        for i in range(loops):
            total += i * i % 7
    return time.process_time() - cpu


def _timed(processes, work, *args):
    import throughput as plain  # the workers find the functions under the module's plain name

    ctx = multiprocessing.get_context("spawn")
    barrier = ctx.Barrier(processes)
    with ctx.Pool(processes, initializer=plain._init, initargs=(barrier,)) as pool:
        pool.map(plain._lined_up, range(processes), chunksize=1)
        chunks = [list(range(k, JOBS, processes)) for k in range(processes)]
        start = time.perf_counter()
        cpu = pool.starmap(work, [(c, *args) for c in chunks], chunksize=1)
        return time.perf_counter() - start, sum(cpu)


def _loops_matching(seconds_per_job):
    """Iterations of the spin loop taking about as long as one pricing."""
    loops = 10_000
    start = time.perf_counter()
    spin([0] * 20, loops)  # noqa
    per = (time.perf_counter() - start) / 20
    return max(1, int(loops * seconds_per_job / per))


def run():
    import throughput

    one, one_cpu = _timed(1, throughput.price)
    loops = _loops_matching(one / JOBS)
    one_py, _ = _timed(1, throughput.spin, loops)
    # The parallel runs are the noisiest on a shared machine: alternated,
    # the median of each kept.
    many, many_py = [], []
    for r in range(2 if QUICK else 3):
        pair = [(many, throughput.price, ()), (many_py, throughput.spin, (loops,))]
        for out, work, args in pair if r % 2 == 0 else pair[::-1]:
            out.append(_timed(PROCESSES, work, *args))
    many, many_cpu = sorted(many)[len(many) // 2]
    many_py, many_py_cpu = sorted(many_py)[len(many_py) // 2]
    return [
        Row(
            f"billing: {JOBS:,} household-months, 1 process",
            JOBS,
            one,
            note=f"{one / JOBS * 1e3:.2f} ms each, {one_cpu / JOBS * 1e3:.2f} ms CPU each",
        ),
        Row(
            f"billing: the same, {PROCESSES} processes",
            JOBS,
            many,
            note=f"scaling {one / many:.2f}x (pure-Python loop: {one_py / many_py:.2f}x); "
            f"{many_cpu / JOBS * 1e3:.2f} ms CPU each, {many_cpu / many:.1f} cores busy",
        ),
        Row("  pure-Python loop of the same 1-process time, 1 process", JOBS, one_py),
        Row(
            f"  pure-Python loop, {PROCESSES} processes",
            JOBS,
            many_py,
            note=f"{many_py_cpu / many_py:.1f} cores busy",
        ),
    ]


if __name__ == "__main__":
    for r in run():
        print(r)
