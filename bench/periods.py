"""Period functions (Aggregate, Select) and their compile helpers against the
literal numpy/pandas form of the same results, at a year of 15-minute steps
in Europe/Stockholm (35040 steps), in the same process on the same inputs.

Floor, for the builders: allocating and filling arrays of the result's sizes
(np.empty + copy of each array), what any builder of the same output pays.
"""

import datetime as dt

import numpy as np
import pandas as pd
from engine_internals import engine_internals
from reference import linear as ref
from reference import periods as pr
from reference.period_support import identical, same_batch, same_block, same_series
from timing import row

import zedozevaza.bindings._engine as e

R = e.Resolution
helpers = engine_internals()


def year_timeline():
    tz = e.timezone_from_str("Europe/Stockholm")
    return e.Timeline.build(
        tz=tz,
        start_time=dt.datetime(2025, 1, 1, tzinfo=tz),
        end_time=dt.datetime(2026, 1, 1, tzinfo=tz),
        holidays=[],
    )


def arrays_of(result):
    """Every array a result holds (blocks, batches, series, groups, arrays)."""
    if result is None:
        return []
    if isinstance(result, np.ndarray):
        return [result]
    if isinstance(result, tuple):
        return [a for part in result for a in arrays_of(part)]
    if isinstance(result, e.FunctionBlock):
        return arrays_of((result.output, *result.auxiliaries, result.equalities, result.inequalities))
    if isinstance(result, e.VariableSeries):
        return [result.cols, result.lb, result.ub, result.is_integer]
    if isinstance(result, e.ConstraintSeries):
        return [result.cols, result.rows, result.coefs, result.rhs]
    if isinstance(result, e.Groups):
        return [result.allocation]
    if isinstance(result, pd.Series):
        return [result.to_numpy()]
    return []


def fill(result):
    arrays = arrays_of(result)

    def fill():
        for a in arrays:
            out = np.empty_like(a)
            out[...] = a

    return fill


def record_aggregate(function, target):
    return e.Aggregate(
        input={"id": "x", "resolution": "quarter_hourly", "unit": "kWh"},
        resolution=target,
        aggregation_function=function,
        output={"id": "y", "resolution": target, "unit": "kWh"},
    )


def record_select(condition, source="quarter_hourly"):
    return e.Select(
        input={"id": "x", "resolution": source, "unit": "kW"},
        condition=condition,
        output={"id": "y", "resolution": source, "unit": "kW"},
    )


def cases(tl):
    steps = tl.get_as(R.QUARTER_HOURLY)
    n = len(steps)
    rng = np.random.default_rng(0)
    lb = np.round(rng.normal(size=n) * 10, 2)
    x = e.VariableSeries(np.arange(n, dtype=np.int64), lb, lb + rng.random(n) * 5, np.zeros(n, bool), steps)
    a, b = rng.normal(size=n), rng.normal(size=n)
    cond = rng.random(n) < 0.5
    tiers_bool = rng.random((n, 4)) < 0.3
    tiers = rng.normal(size=(n, 4))
    groups = helpers.calculate_groups(tl, x, R.DAILY)
    days = len(groups.index)
    y = e.VariableSeries.continuous(n, np.zeros(days), np.ones(days), groups.index)
    coef = rng.random(n)
    winter = {"type": "month", "months": [1, 2, 12]}
    top3 = {"type": "highest", "n": 3, "resolution": "monthly"}
    rows = [
        (
            "calculate_groups, daily",
            lambda: helpers.calculate_groups(tl, x, R.DAILY),
            lambda: pr.calculate_groups(tl, x, R.DAILY),
        ),
        (
            "calculate_groups, hourly",
            lambda: helpers.calculate_groups(tl, x, R.HOURLY),
            lambda: pr.calculate_groups(tl, x, R.HOURLY),
        ),
        (
            "output_is_sum_per_group, daily",
            lambda: helpers.output_is_sum_per_group(y, x, groups.allocation, coef),
            lambda: pr.output_is_sum_per_group(y, x, groups.allocation, coef),
        ),
        (
            "pairwise_max",
            lambda: helpers.pairwise_max(a, b),
            lambda: np.maximum(a, b).astype(np.float64, copy=False),
        ),
        (
            "pairwise_min, with a scalar",
            lambda: helpers.pairwise_min(a, 0.5),
            lambda: np.minimum(a, 0.5).astype(np.float64, copy=False),
        ),
        ("row_any, 4 tiers", lambda: helpers.row_any(tiers_bool), lambda: tiers_bool.any(axis=1)),
        (
            "row_argmax, 4 tiers",
            lambda: helpers.row_argmax(tiers_bool),
            lambda: tiers_bool.argmax(axis=1).astype(np.int64, copy=False),
        ),
        (
            "row_max, 4 tiers",
            lambda: helpers.row_max(tiers),
            lambda: tiers.max(axis=1).astype(np.float64, copy=False),
        ),
        (
            "row_min, 4 tiers",
            lambda: helpers.row_min(tiers),
            lambda: tiers.min(axis=1).astype(np.float64, copy=False),
        ),
        (
            "row_sum, 4 tiers",
            lambda: helpers.row_sum(tiers_bool),
            lambda: tiers_bool.sum(axis=1).astype(np.int64, copy=False),
        ),
        (
            "where",
            lambda: helpers.where(cond, a, b),
            lambda: np.where(cond, a, b).astype(np.float64, copy=False),
        ),
        (
            "gather, VariableSeries by mask",
            lambda: helpers.gather(x, cond, steps[cond]),
            lambda: ref.gather(x, cond, steps[cond]),
        ),
    ]
    for function in ("sum", "mean", "max", "min"):
        for convex in (True, False) if function in ("max", "min") else (True,):
            form = "" if function in ("sum", "mean") else (", 1-sided" if convex else ", exact")
            r = record_aggregate(function, "monthly")
            rows.append(
                (
                    f"Aggregate.compile {function} monthly{form}",
                    lambda r=r, c=convex: r.compile(tl, n, c, input=x),
                    lambda f=function, c=convex: pr.aggregate_compile(f, tl, x, R.MONTHLY, n, c),
                )
            )
    r = record_aggregate("sum", "hourly")
    rows.append(
        (
            "Aggregate.compile sum hourly",
            lambda: r.compile(tl, n, True, input=x),
            lambda: pr.aggregate_compile("sum", tl, x, R.HOURLY, n, True),
        )
    )
    for convex in (True, False):
        s = record_select(top3)
        rows.append(
            (
                f"Select.compile top 3/month {'1-sided' if convex else 'exact'}",
                lambda s=s, c=convex: s.compile(tl, n, c, input=x),
                lambda c=convex: pr.select_compile_value(tl, x, 3, R.MONTHLY, True, n, c),
            )
        )
    s = record_select(winter)
    # The literal condition: the calendar table's month column at the input's steps.
    frame = pr.frame_of(tl)
    rows.append(
        (
            "Select.compile winter months",
            lambda: s.compile(tl, n, True, input=x),
            lambda: pr.select_compile_time(
                frame.loc[steps.tz_convert("UTC"), "month"].isin(winter["months"]), x, n
            ),
        )
    )
    return rows


def select_compute_row(tl):
    """Top 3 per month of hourly means: Select.compute against the pandas group-by form."""
    hours = tl.get_as(R.HOURLY)
    rng = np.random.default_rng(1)
    hourly = pd.Series(np.round(rng.gamma(2.0, 1.5, size=len(hours)), 3), index=hours, name="power")
    s = record_select({"type": "highest", "n": 3, "resolution": "monthly"}, "hourly")
    frame = pr.frame_of(tl)
    native = lambda: s.compute(tl, input=hourly)  # noqa: E731
    literal = lambda: pr.select_compute_value(frame, hourly, 3, R.MONTHLY, True)  # noqa: E731
    pd.testing.assert_series_equal(native(), literal())
    return "Select.compute top 3/month of hourly means", len(hours), native, literal


def check_same(name, got, want):
    """The native result equals the literal one (bit for bit) before either is timed."""
    if isinstance(got, e.FunctionBlock):
        assert same_block(got, want), name
    elif isinstance(got, np.ndarray):
        assert identical(got, want), name
    elif isinstance(got, e.Groups):
        assert identical(got.allocation, want.allocation) and got.index.equals(want.index), name
    elif isinstance(got, e.VariableSeries):
        assert same_series(got, want), name
    else:
        assert same_batch(got, want), name


def run():
    tl = year_timeline()
    n = len(tl.get_as(R.QUARTER_HOURLY))
    out = []
    for name, native, literal in cases(tl):
        check_same(name, native(), literal())
        floor = fill(native()) if name.startswith(("Aggregate", "Select", "output_is", "gather")) else None
        out.append(row(name, str(n), native, literal, floor))
    name, size, native, literal = select_compute_row(tl)
    out.append(row(name, str(size), native, literal))
    return out


if __name__ == "__main__":
    for r in run():
        print(r)
