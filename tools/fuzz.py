#!/usr/bin/env python3
"""Random-argument harness for the native modules.

Calls every public callable of `zedozevaza.bindings._engine`, `timed_cache`
(and `logic` where it exists) and the internal helpers of
`zz_engine_internals()` with random, malformed and mostly-valid arguments.
The modules must answer every call with a result or a Python exception; a
signal, a sanitizer report or a hang is a fault.

Cases run in batches in worker subprocesses, so a crash only ends its batch:
the orchestrator records the case's seed, re-runs the case alone to see
whether it reproduces by itself, and carries on with the rest of the batch.

    tools/fuzz.py --cases 20000 --jobs 3                # plain build (PYTHONPATH=python)
    tools/fuzz.py --cases 5000 --asan                    # the sanitizer stage in build/asan-stage
    tools/fuzz.py --replay 4294967301                    # one case, in this process, described
    tools/fuzz.py --replay 4294967296:4294967301         # a run of cases in one process
    tools/fuzz.py --asan --script tools/fuzz_cases/X.py  # a reproducer under the sanitizers

Every case is a pure function of its seed (PYTHONHASHSEED is fixed to 0).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

# The checkout under test (a campaign's workers run a snapshot of tools/ kept beside its records).
_HERE = Path(__file__).resolve().parent
ROOT = Path(
    os.environ.get("ZZ_FUZZ_ROOT")
    or ((_HERE / "root.txt").read_text().strip() if (_HERE / "root.txt").exists() else _HERE.parent)
)
ASAN_STAGE = ROOT / "build" / "asan-stage"


# ---------------------------------------------------------------------------
# orchestration (no project imports here: the workers may run another Python)
# ---------------------------------------------------------------------------


def sanitizer_libs():
    libs = []
    for name in ("libasan.so", "libubsan.so"):
        out = subprocess.run(
            ["g++", f"-print-file-name={name}"], capture_output=True, text=True
        ).stdout.strip()
        libs.append(out)
    return libs


def worker_env(opts):
    env = dict(os.environ, ZZ_FUZZ_CHILD="1", ZZ_FUZZ_ROOT=str(ROOT))
    env["PYTHONHASHSEED"] = "0"
    env["PYTHONFAULTHANDLER"] = "1"
    path = opts.pythonpath or (str(ASAN_STAGE) if opts.asan else str(ROOT / "python"))
    env["PYTHONPATH"] = os.pathsep.join([path, str(ROOT / "tests")])
    if opts.asan:
        env["LD_PRELOAD"] = ":".join(sanitizer_libs())
        env["ASAN_OPTIONS"] = (
            "detect_leaks=0:abort_on_error=1:detect_odr_violation=0:allocator_may_return_null=1:"
            f"hard_rss_limit_mb={opts.mem_mb}:max_allocation_size_mb={opts.mem_mb // 2}"
        )
        # The sanitizer build makes UBSan reports fatal (-fno-sanitize-recover); each report
        # is tied to its case by the marker the worker writes to stderr before every case.
        env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
        env["PYTHONMALLOC"] = "malloc"
    return env


UBSAN_LINE = re.compile(r"^(\S+:\d+:\d+): runtime error: (.*)$", re.M)
MARKER = re.compile(r"^@@case (\d+)$", re.M)


def ubsan_reports(text):
    """(seed, detail) of every UBSan report in a worker's stderr, by the case marker before it."""
    out, seed = [], None
    for line in text.splitlines():
        m = MARKER.match(line)
        if m:
            seed = int(m.group(1))
            continue
        m = UBSAN_LINE.match(line)
        if m:
            out.append((seed, f"{short_path(m.group(1))}: {m.group(2)}"))
    return out


def short_path(path):
    return path.split("/bindings/", 1)[1] if "/bindings/" in path else path


def classify(rc, text):
    """(kind, detail) of a worker's end, from its exit status and stderr."""
    m = re.search(r"ERROR: AddressSanitizer: ([\w-]+)", text)
    if m:
        return "asan:" + m.group(1), first_project_frame(text)
    if "Timeout (" in text and "Thread" in text:
        return "hang", ""
    m = re.search(r"Fatal Python error: (.*)", text)
    if m:
        return "fatal", m.group(1).strip()
    if rc < 0:
        try:
            return "signal:" + signal.Signals(-rc).name, ""
        except ValueError:
            return f"signal:{-rc}", ""
    return f"exit:{rc}", text.strip().splitlines()[-1] if text.strip() else ""


def first_project_frame(text):
    for line in text.splitlines():
        m = re.match(r"\s*#\d+ 0x[0-9a-f]+ in (.*?) (\S*/bindings/\S+)", line)
        if m:
            return f"{m.group(1)} {m.group(2).split('/bindings/', 1)[1]}"
    return ""


def python_frame(text):
    """The innermost Python frame faulthandler printed (the call that faulted)."""
    lines = [ln.strip() for ln in text.splitlines() if ln.strip().startswith("File ")]
    return lines[0] if lines else ""


class Batch:
    def __init__(self, first, count):
        self.first, self.count = first, count


def campaign(opts):
    out = Path(opts.out or ROOT / "build" / "fuzz" / f"run-{opts.seed}{'-asan' if opts.asan else ''}")
    out.mkdir(parents=True, exist_ok=True)
    env = worker_env(opts)
    # Workers run a copy of the harness, so editing tools/ during a campaign changes none of its
    # cases: `<out>/harness/fuzz.py --replay SEED` replays them later.
    harness = out / "harness"
    harness.mkdir(exist_ok=True)
    here = Path(__file__).resolve().parent
    for name in ("fuzz.py", "fuzz_lib.py"):
        shutil.copyfile(here / name, harness / name)
    (harness / "root.txt").write_text(str(ROOT))
    script = str(harness / "fuzz.py")
    base = opts.seed << 32
    queue = [Batch(base + i, min(opts.batch, opts.cases - i)) for i in range(0, opts.cases, opts.batch)]
    running = []  # (proc, batch, progress path, stderr path, started)
    crashes, stats, done_cases, seen = [], {}, 0, {}
    started_at = time.time()
    serial = 0
    crash_log = open(out / "crashes.jsonl", "a")

    def launch(batch):
        nonlocal serial
        serial += 1
        prog = out / f"progress-{serial}"
        err = out / f"stderr-{serial}"
        statf = out / f"stats-{serial}.json"
        cmd = [
            "nice",
            "-n",
            str(opts.nice),
            opts.python,
            script,
            "--worker",
            "--first",
            str(batch.first),
            "--count",
            str(batch.count),
            "--progress",
            str(prog),
            "--stats",
            str(statf),
            "--case-timeout",
            str(opts.case_timeout),
            "--mem-mb",
            str(opts.mem_mb),
        ]
        cmd += target_args(opts)
        if opts.asan:
            cmd.append("--asan")
        if opts.thread_stack:
            cmd += ["--thread-stack", str(opts.thread_stack)]
        with open(err, "wb") as ef:
            proc = subprocess.Popen(
                cmd, env=env, stdout=subprocess.DEVNULL, stderr=ef, start_new_session=True
            )
        running.append((proc, batch, prog, err, statf, time.time()))

    def record(seed, kind, detail, text, batch, err):
        crash = {
            "seed": seed,
            "kind": kind,
            "detail": detail,
            "python_frame": python_frame(text),
            "batch_first": batch.first,
            "stderr": str(err),
        }
        # The first few of each fault are described and replayed alone; the rest only counted.
        signature = (kind, detail)
        seen[signature] = seen.get(signature, 0) + 1
        if seen[signature] <= opts.replays_per_fault:
            crash["target"] = describe_seed(opts, env, seed, script)
            crash["alone"] = replays_alone(opts, env, seed, kind, detail, script)
        crashes.append(crash)
        crash_log.write(json.dumps(crash) + "\n")
        crash_log.flush()
        if seen[signature] <= opts.replays_per_fault:
            print(
                f"CRASH seed={seed} {kind} {detail} [{crash['target'][:300]}] alone={crash['alone']}",
                flush=True,
            )

    def last_case(prog):
        """(seed, target name) of the last case a worker started."""
        try:
            lines = prog.read_text().splitlines()
        except FileNotFoundError:
            return None, ""
        if not lines:
            return None, ""
        seed, _, name = lines[-1].partition(" ")
        return int(seed), name

    while queue or running:
        while queue and len(running) < opts.jobs:
            launch(queue.pop(0))
        time.sleep(0.2)
        for item in list(running):
            proc, batch, prog, err, statf, t0 = item
            rc = proc.poll()
            if rc is None and time.time() - t0 > opts.batch_timeout:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                rc = "batch-timeout"
            if rc is None:
                continue
            running.remove(item)
            if statf.exists():
                for k, v in json.loads(statf.read_text()).items():
                    for o, c in v.items():
                        stats.setdefault(k, {}).setdefault(o, 0)
                        stats[k][o] += c
                statf.unlink()
            text = err.read_bytes().decode("utf-8", "replace")
            seed, target = last_case(prog)
            reports = ubsan_reports(text)
            for s_, detail in reports:
                record(s_, "ubsan", detail, text, batch, err)
            if rc == 0:
                done_cases += batch.count
            else:
                kind, detail = ("hang", "batch time limit") if rc == "batch-timeout" else classify(rc, text)
                if seed is None:
                    print(f"worker failed at start: {kind} {detail}\n{text[-2000:]}", file=sys.stderr)
                    crashes.append(
                        {
                            "seed": None,
                            "kind": kind,
                            "detail": detail,
                            "stderr": str(err),
                            "note": "the worker ended before its first case",
                        }
                    )
                    done_cases += batch.count
                    continue
                ran = seed - batch.first + 1
                done_cases += ran
                # (a UBSan report already recorded is the reason of its worker's exit)
                if not (kind.startswith("exit:") and reports and reports[-1][0] == seed):
                    # Signals carry no place of their own: the target names the fault.
                    record(seed, kind, detail or target, text, batch, err)
                if ran < batch.count:
                    queue.insert(0, Batch(seed + 1, batch.count - ran))
                continue
            if not reports:
                err.unlink(missing_ok=True)
            prog.unlink(missing_ok=True)
    elapsed = time.time() - started_at
    summary = {
        "cases": done_cases,
        "crashes": len(crashes),
        "seconds": round(elapsed),
        "asan": opts.asan,
        "faults": {f"{k} {d}": n for (k, d), n in seen.items()},
        "seed": opts.seed,
        "outcomes": stats,
    }
    (out / "summary.json").write_text(json.dumps(summary, indent=1, sort_keys=True))
    print(f"{done_cases} cases in {elapsed:.0f}s, {len(crashes)} crashes; details in {out}")
    for (kind, detail), count in sorted(seen.items(), key=lambda x: -x[1]):
        first = next(c for c in crashes if (c["kind"], c["detail"]) == (kind, detail))
        print(f"  {count:5d}x {kind} {detail}  first seed={first['seed']} [{first.get('target', '')[:200]}]")
    return 1 if crashes else 0


def target_args(opts):
    out = ["--targets", opts.targets] if opts.targets else []
    return out + (["--skip-targets", opts.skip_targets] if opts.skip_targets else [])


def describe_seed(opts, env, seed, script):
    proc = subprocess.run(
        [opts.python, script, "--replay", str(seed), "--describe-only"] + target_args(opts),
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    lines = proc.stdout.strip().splitlines()
    return lines[0] if lines else "?"


def replays_alone(opts, env, seed, kind, detail, script):
    cmd = [opts.python, script, "--replay", str(seed), "--quiet", "--case-timeout", str(opts.case_timeout)]
    cmd += target_args(opts)
    if opts.thread_stack:
        cmd += ["--thread-stack", str(opts.thread_stack)]
    try:
        proc = subprocess.run(cmd, env=env, capture_output=True, timeout=opts.case_timeout * 3 + 60)
    except subprocess.TimeoutExpired:
        return kind == "hang"
    text = proc.stderr.decode("utf-8", "replace")
    if kind == "ubsan":
        return any(d == detail for _, d in ubsan_reports("@@case 0\n" + text))
    if proc.returncode == 0:
        return False
    again, _ = classify(proc.returncode, text)
    return again == kind


# ---------------------------------------------------------------------------
# the worker side
# ---------------------------------------------------------------------------


def worker(opts):
    import faulthandler
    import resource

    if not opts.asan and opts.mem_mb:
        limit = opts.mem_mb * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    faulthandler.enable()
    import fuzz_lib as lib

    targets = lib.discover(opts.targets, opts.skip_targets)
    stats = {}
    fd = os.open(opts.progress, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    for seed in range(opts.first, opts.first + opts.count):
        os.write(fd, f"{seed} {lib.target_of(targets, seed).name}\n".encode())
        os.write(2, f"@@case {seed}\n".encode())
        faulthandler.dump_traceback_later(opts.case_timeout, exit=True)
        name, outcome = lib.run_case(targets, seed, thread_stack=opts.thread_stack)
        faulthandler.cancel_dump_traceback_later()
        per = stats.setdefault(name, {})
        per[outcome] = per.get(outcome, 0) + 1
    os.close(fd)
    Path(opts.stats).write_text(json.dumps(stats))


def replay(opts):
    # The same interpreter, paths and sanitizer setting as a worker.
    if os.environ.get("ZZ_FUZZ_CHILD") != "1":
        env = dict(worker_env(opts), ZZ_FUZZ_CHILD="1")
        os.execve(opts.python, [opts.python, __file__] + sys.argv[1:], env)
    import faulthandler

    faulthandler.enable()
    import fuzz_lib as lib

    targets = lib.discover(opts.targets, opts.skip_targets)
    if not opts.replay:
        seeds = []
    elif ":" in opts.replay:
        a, b = (int(x) for x in opts.replay.split(":"))
        seeds = range(a, b + 1)
    else:
        seeds = [int(opts.replay)]
    if opts.list_targets:
        print("\n".join(t.name for t in targets))
        return 0
    for seed in seeds:
        if opts.describe_only:
            print(lib.describe_case(targets, seed))
            continue
        if not opts.quiet:
            print(f"seed {seed}: {lib.describe_case(targets, seed)}", flush=True)
        faulthandler.dump_traceback_later(opts.case_timeout, exit=True)
        name, outcome = lib.run_case(targets, seed, thread_stack=opts.thread_stack, verbose=not opts.quiet)
        faulthandler.cancel_dump_traceback_later()
        if not opts.quiet:
            print(f"  -> {outcome}", flush=True)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cases", type=int, default=1000, help="number of cases (default 1000)")
    p.add_argument("--seed", type=int, default=1, help="campaign seed: case seeds are SEED<<32 + i")
    p.add_argument("--jobs", type=int, default=1, help="parallel worker processes")
    p.add_argument("--batch", type=int, default=250, help="cases per worker process")
    p.add_argument("--python", default=sys.executable, help="interpreter the workers run")
    p.add_argument(
        "--pythonpath",
        help="directory holding the zedozevaza package (default python/, or build/asan-stage with --asan)",
    )
    p.add_argument(
        "--asan",
        action="store_true",
        help="preload libasan/libubsan with the suite's sanitizer "
        "options and use the sanitizer stage (build it with `make fuzz-asan` or .ci/asan)",
    )
    p.add_argument(
        "--thread-stack",
        type=int,
        default=0,
        metavar="KIB",
        help="run each case on a new thread with this stack size",
    )
    p.add_argument("--case-timeout", type=float, default=None, help="seconds before a case counts as a hang")
    p.add_argument("--batch-timeout", type=float, default=1800)
    p.add_argument("--mem-mb", type=int, default=6000, help="address-space (or ASan RSS) limit of a worker")
    p.add_argument("--nice", type=int, default=10)
    p.add_argument("--out", help="directory for crash records (default build/fuzz/run-SEED)")
    p.add_argument(
        "--targets",
        help="comma-separated substrings: only the targets whose names contain one "
        "(the seed -> case mapping depends on this too)",
    )
    p.add_argument(
        "--skip-targets",
        help="comma-separated substrings: leave out the targets whose names contain "
        "one (e.g. a fault already known)",
    )
    p.add_argument(
        "--replays-per-fault",
        type=int,
        default=3,
        help="crashes of one signature that are described and replayed alone (default 3)",
    )
    p.add_argument("--list-targets", action="store_true", help="print the target names and exit")
    p.add_argument("--replay", metavar="SEED[:LAST]", help="run these cases in this process, described")
    p.add_argument(
        "--script",
        metavar="FILE",
        help="run a script (e.g. a reproducer in tools/fuzz_cases) with "
        "the workers' interpreter, paths and sanitizer setting; exits with its status",
    )
    p.add_argument("--describe-only", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--quiet", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--first", type=int, help=argparse.SUPPRESS)
    p.add_argument("--count", type=int, help=argparse.SUPPRESS)
    p.add_argument("--progress", help=argparse.SUPPRESS)
    p.add_argument("--stats", help=argparse.SUPPRESS)
    opts = p.parse_args(argv)
    if opts.case_timeout is None:
        opts.case_timeout = 120.0 if opts.asan else 30.0
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    if opts.worker:
        sys.path.insert(0, str(ROOT / "tests"))
        return worker(opts)
    if opts.script:
        return subprocess.run([opts.python, opts.script], env=worker_env(opts)).returncode
    if opts.replay or opts.list_targets:
        sys.path.insert(0, str(ROOT / "tests"))
        return replay(opts)
    if opts.asan and not opts.pythonpath and not any(ASAN_STAGE.glob("zedozevaza/bindings/_engine*.so")):
        p.error(f"no sanitizer build in {ASAN_STAGE}: run `make fuzz-asan` (or .ci/asan) first")
    return campaign(opts)


if __name__ == "__main__":
    sys.exit(main())
