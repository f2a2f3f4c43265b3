"""Row builders of the linear model algebra against their literal numpy form.

The literal form is the transcription in tests/reference/linear.py, run in
the same process on the same inputs. Two operations are also set beside their
floor, the least work that produces the same output:
- the Slots linear form: every output array (the slots' and both batches')
  written once;
- the batch construction checks (an EqualitySeries of 5 entries per row):
  numpy's own rows.min() and rows.max();
- InequalitySeries.from_relation (y, two variable terms, data, a constant
  right-hand side): its four output arrays written once.
"""

import numpy as np
import pandas as pd
from engine_internals import engine_internals
from reference import linear as ref
from timing import row

import zedozevaza.bindings._engine as e

lin = engine_internals()

SIZES = (96, 35_040)


def series(n, start, index, rng):
    lb = rng.normal(size=n)
    return e.VariableSeries(
        np.arange(start, start + n, dtype=np.int64), lb, lb + rng.random(n) * 5, np.zeros(n, bool), index
    )


def cases(n):
    rng = np.random.default_rng(0)
    index = pd.date_range("2024-01-01", periods=n, freq="15min", tz="Europe/Stockholm")
    y = series(n, 0, index, rng)
    v = [series(n, (k + 1) * n, index, rng) for k in range(4)]
    data = rng.normal(size=n)
    coef = rng.normal(size=n)
    delta = e.VariableSeries.binary(9 * n, index)
    terms2 = [(2.0, v[0]), (coef, v[1]), data]
    terms4 = [(2.0, v[0]), (coef, v[1]), v[2], (-1.5, v[3]), data]
    days = n // 96
    alloc = np.repeat(np.arange(days), 96).astype(np.int64)
    per_day = e.VariableSeries.continuous(10 * n, np.zeros(days), np.ones(days), index[::96])
    group_terms = [(v[0], alloc), (coef, v[1], alloc), (-1.0, per_day, np.arange(days, dtype=np.int64))]
    groups = e.Groups(v[0], alloc, index[::96])
    cond = e.HighestCondition(n=3, resolution="daily")
    z = e.VariableSeries.continuous(20 * n, np.zeros(n), np.full(n, 100.0), index)
    zdelta = e.VariableSeries.binary(21 * n, index)

    def slots_linear(mod):
        if mod is ref:
            s = ref.slots_for_groups(groups, 3, True, 11 * n)
            return ref.linear_base_constraints(s, groups, z)
        return e.Slots.for_groups(groups, cond, 11 * n).linear_base_constraints(groups, z)

    def slots_exact(mod):
        if mod is ref:
            s = ref.slots_for_groups(groups, 3, True, 11 * n)
            return ref.linear_base_constraints(s, groups, z), ref.milp_brackets(s, groups, z, zdelta)
        s = e.Slots.for_groups(groups, cond, 11 * n)
        return s.linear_base_constraints(groups, z), s.milp_brackets(groups, z, zdelta)

    return [
        ("eq, 2 variable terms + data", lambda m: m.eq(y, terms2, 1.0)),
        ("le, 2 variable terms + data", lambda m: m.le(y, terms2, 1.0)),
        ("ge, 2 variable terms + data", lambda m: m.ge(y, terms2, 1.0)),
        ("eq, 4 variable terms + data", lambda m: m.eq(y, terms4, 1.0)),
        ("le, 4 variable terms + data", lambda m: m.le(y, terms4, 1.0)),
        ("ge, 4 variable terms + data", lambda m: m.ge(y, terms4, 1.0)),
        ("le_when, 2 variable terms + data", lambda m: m.le_when(y, terms2, delta, 1)),
        ("sum_per_group, daily groups", lambda m: m.sum_per_group(group_terms, 0.0)),
        ("linear_combination, 2 variable terms + data", lambda m: m.linear_combination(terms2, 10 * n)),
        ("Slots linear form, daily groups, N=3", slots_linear),
        ("Slots exact form, daily groups, N=3", slots_exact),
    ]


def arrays_of(obj):
    """The numpy arrays of a result (records, tuples of records), in order."""
    if isinstance(obj, np.ndarray):
        return [obj]
    if isinstance(obj, tuple):
        return [a for x in obj for a in arrays_of(x)]
    if obj is None or isinstance(obj, (bool, pd.Index)):
        return []
    return [a for f in obj.__dataclass_fields__ for a in arrays_of(getattr(obj, f))]


def floor_rows(n):
    rows = []
    relation = dict(floor_cases(n))["relation"]
    out = arrays_of(relation(lin))
    rows.append(
        row(
            "InequalitySeries.from_relation, 2 variable terms + data",
            str(n),
            lambda: relation(lin),
            lambda: relation(ref),
            lambda: [a.copy() for a in out],
        )
    )
    case = dict(cases(n))["Slots linear form, daily groups, N=3"]
    slots_case = dict(floor_cases(n))
    out = arrays_of(slots_case["slots"]()) + arrays_of(case(lin))
    rows.append(
        row(
            "Slots.for_groups + linear form, N=3",
            str(n),
            lambda: case(lin),
            lambda: case(ref),
            lambda: [a.copy() for a in out],
        )
    )
    cols, rows_, coefs, rhs = slots_case["batch"]
    rows.append(
        row(
            "batch checks, 5 entries per row",
            str(n),
            lambda: e.EqualitySeries(cols, rows_, coefs, rhs),
            lambda: literal_batch_checks(cols, rows_, coefs, rhs),
            lambda: (rows_.min(), rows_.max()),
        )
    )
    return rows


def literal_batch_checks(cols, rows, coefs, rhs):
    for a, dtype in ((cols, np.int64), (rows, np.int64), (coefs, np.float64), (rhs, np.float64)):
        assert a.dtype == dtype and a.ndim == 1
    assert len(rows) == len(cols) == len(coefs)
    assert not (rows < 0).any()
    assert rows.max() + 1 == len(rhs)


def floor_cases(n):
    rng = np.random.default_rng(0)
    index = pd.date_range("2024-01-01", periods=n, freq="15min", tz="Europe/Stockholm")
    x = series(n, 0, index, rng)
    days = n // 96
    alloc = np.repeat(np.arange(days), 96).astype(np.int64)
    groups = e.Groups(x, alloc, index[::96])
    cond = e.HighestCondition(n=3, resolution="daily")
    batch = (
        np.arange(5 * n, dtype=np.int64),
        np.repeat(np.arange(n, dtype=np.int64), 5),
        rng.normal(size=5 * n),
        rng.normal(size=n),
    )
    v = [series(n, (k + 1) * n, index, rng) for k in range(2)]
    terms = [(2.0, v[0]), (rng.normal(size=n), v[1]), rng.normal(size=n)]

    def relation(mod):
        if mod is ref:
            return ref.from_relation(e.InequalitySeries, x, terms, rhs=1.0, sign=1.0)
        return e.InequalitySeries.from_relation(x, terms, rhs=1.0, sign=1.0)

    return [
        ("slots", lambda: e.Slots.for_groups(groups, cond, 11 * n)),
        ("batch", batch),
        ("relation", relation),
    ]


def run():
    rows = []
    for n in SIZES:
        for name, fn in cases(n):
            rows.append(row(name, str(n), lambda: fn(lin), lambda: fn(ref)))
        rows += floor_rows(n)
    return rows


if __name__ == "__main__":
    for r in run():
        print(r)
