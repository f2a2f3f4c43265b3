"""A nested time condition (an OrCondition chain 1000 deep, each holding the next) evaluated
on a Timeline subclass, on a thread with a 512 KiB stack (the size the suite's own
small-stack tests use; musl and macOS give threads less by default). On a subclass every
level of the walk goes back through the instance's methods (timeline/conditions.cpp:
eval_any -> match_time_condition -> _match_or -> eval), far more native stack per level
than the walk's own depth limit (1000 levels) allows for: the thread's stack overflows
(SIGSEGV) before RecursionError.

Exits 0 once the walk ends in RecursionError (or a result) on this stack."""

import datetime as dt
import sys
import threading

import zedozevaza.bindings._engine as E

DEPTH = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
STACK_KIB = int(sys.argv[2]) if len(sys.argv) > 2 else 512


class Sub(E.Timeline):
    pass


utc = E.timezone_from_str("UTC")
tl = Sub.build(
    tz=utc,
    start_time=dt.datetime(2025, 1, 1, tzinfo=utc),
    end_time=dt.datetime(2025, 1, 2, tzinfo=utc),
    holidays=[],
)
condition = E.MonthCondition(months=[1])
for _ in range(DEPTH):
    condition = E.OrCondition.model_construct(conditions=[condition])
outcome = []


def run():
    try:
        outcome.append(len(tl.match_time_condition(condition)))
    except RecursionError as e:
        outcome.append(f"RecursionError: {e}")


threading.stack_size(STACK_KIB * 1024)
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(outcome[0])
