"""The solver adapters on a year of quarter-hours (35,040 steps).

add_blocks writes one component's blocks into a model that already holds the
caller's 35,040 input columns: a linear combination 2*x + data (35,040 new
columns and equality rows), daily sums (365 columns and rows) and monthly
peaks in their one-sided form (12 columns, 35,040 inequality rows).

The reference is the literal Python form of the same operation (the
numpy/scipy/pandas expressions a user writes); the floor of add_blocks is
HiGHS's (Gurobi's) own ingest of the same, already prepared arrays (addCols +
addRows, addMVar + addMConstr), where the goal is the adapter taking at most
1.5 times the solver's own ingest.
"""

import gurobipy as gp
import highspy
import numpy as np
import pandas as pd
import scipy.sparse as sp
from engine_internals import engine_internals
from timing import Row, interleaved_fresh, row

import zedozevaza.bindings._engine as e

lin = engine_internals()
N = 35_040
INDEX = pd.date_range("2024-01-01", periods=N, freq="15min", tz="Europe/Stockholm")
EMPTY_I32, EMPTY_F64 = np.zeros(0, np.int32), np.zeros(0)


def year_blocks(start):
    x = e.VariableSeries.continuous(0, np.zeros(N), np.full(N, 10.0), INDEX)
    data = np.random.default_rng(0).normal(size=N)
    combined = lin.linear_combination([(2.0, x), data], start)
    y = combined.output
    days = np.repeat(np.arange(N // 96), 96).astype(np.int64)
    daily = e.VariableSeries.continuous(
        combined.next_available_col, np.full(365, -1e6), np.full(365, 1e6), INDEX[::96]
    )
    sums = e.FunctionBlock(
        output=daily, equalities=lin.sum_per_group([(daily, np.arange(365, dtype=np.int64)), (-1.0, y, days)])
    )
    months = (INDEX.month.to_numpy() - 1).astype(np.int64)
    peak = e.VariableSeries.continuous(
        sums.next_available_col,
        np.full(12, -30.0),
        np.full(12, 30.0),
        INDEX[np.searchsorted(months, np.arange(12))],
    )
    peaks = e.FunctionBlock(output=peak, inequalities=lin.ge(peak.gather(months, INDEX), [y]))
    return [combined, sums, peaks]


def prepared(blocks, ncols):
    """What the solver's own ingest is given: the adapter's arrays, built
    beforehand."""
    series = sorted(
        [s for b in blocks for s in (b.output, *b.auxiliaries) if s.cols.size], key=lambda s: s.cols[0]
    )
    lb = np.concatenate([s.lb for s in series])
    ub = np.concatenate([s.ub for s in series])
    batches = []
    for cls, field in ((e.EqualitySeries, "equalities"), (e.InequalitySeries, "inequalities")):
        b = cls.concatenate([getattr(blk, field) for blk in blocks])
        m = sp.coo_array((b.coefs, (b.rows, b.cols)), shape=(len(b.rhs), ncols)).tocsr()
        batches.append((b.rhs, m))
    return lb, ub, batches


def highs_model():
    h = highspy.Highs()
    h.silent()
    h.addCols(N, np.zeros(N), np.zeros(N), np.full(N, 10.0), 0, EMPTY_I32, EMPTY_I32, EMPTY_F64)
    return h


def highs_own(h, lb, ub, batches):
    n = len(lb)
    h.addCols(n, np.zeros(n), lb, ub, 0, EMPTY_I32, EMPTY_I32, EMPTY_F64)
    for k, (rhs, m) in enumerate(batches):
        lower = rhs if k == 0 else np.full(len(rhs), -highspy.kHighsInf)
        h.addRows(
            len(rhs), lower, rhs, m.nnz, m.indptr[:-1].astype(np.int32), m.indices.astype(np.int32), m.data
        )


def highs_literal(h, blocks):
    """add_blocks as numpy/scipy expressions in Python."""
    series = sorted(
        [s for b in blocks for s in (b.output, *b.auxiliaries) if s.cols.size], key=lambda s: s.cols[0]
    )
    lb = np.concatenate([s.lb for s in series])
    ub = np.concatenate([s.ub for s in series])
    highs_own(h, lb, ub, [])
    for cls, field, equality in (
        (e.EqualitySeries, "equalities", True),
        (e.InequalitySeries, "inequalities", False),
    ):
        b = cls.concatenate([getattr(blk, field) for blk in blocks])
        m = sp.coo_array((b.coefs, (b.rows, b.cols)), shape=(len(b.rhs), h.getNumCol())).tocsr()
        lower = b.rhs if equality else np.full(len(b.rhs), -highspy.kHighsInf)
        h.addRows(
            len(b.rhs),
            lower,
            b.rhs,
            len(m.data),
            m.indptr[:-1].astype(np.int32),
            m.indices.astype(np.int32),
            m.data,
        )


def to_series_literal(h, variables):
    timestamps = sorted(variables)
    cols = np.array([int(variables[t]) for t in timestamps], dtype=np.int64)
    order = np.argsort(cols)
    status, _, _, lower, upper, _ = h.getCols(len(cols), cols[order].astype(np.int32))
    lb, ub = np.empty(len(cols)), np.empty(len(cols))
    lb[order], ub[order] = lower, upper
    return e.VariableSeries(
        cols=cols, lb=lb, ub=ub, is_integer=np.zeros(len(cols), bool), index=pd.DatetimeIndex(timestamps)
    )


def gurobi_rows(env):
    blocks = year_blocks(N)
    lb, ub, batches = prepared(blocks, N + len(blocks[0].output.cols) + 365 + 12)

    def model():
        m = gp.Model(env=env)
        m.addMVar(N, lb=0.0, ub=10.0)
        m.update()
        return m

    def own(m):
        m.update()
        new = m.addMVar(len(lb), lb=lb, ub=ub, vtype=np.full(len(lb), gp.GRB.CONTINUOUS))
        x = gp.MVar.fromlist(m.getVars()[:N] + new.tolist())
        for (rhs, matrix), sense in zip(batches, (gp.GRB.EQUAL, gp.GRB.LESS_EQUAL)):
            m.addMConstr(matrix, x, sense, rhs)
        m.update()

    adapter, own_time = interleaved_fresh(
        model, lambda m: e.GurobiAdapter(m).add_blocks(blocks), own, repeat=5
    )
    rows = [Row("Gurobi add_blocks", str(N), adapter, floor=own_time, note="floor: addMVar+addMConstr")]

    m = model()
    variables = dict(zip(INDEX, m.getVars()))
    a = e.GurobiAdapter(m)

    def literal():
        m.update()
        timestamps = sorted(variables)
        ordered = [variables[t] for t in timestamps]
        cols = np.array([v.index for v in ordered], np.int64)
        lb_ = np.array([v.LB for v in ordered], np.float64)
        ub_ = np.array([v.UB for v in ordered], np.float64)
        return e.VariableSeries(
            cols=cols,
            lb=lb_,
            ub=ub_,
            is_integer=np.zeros(len(cols), bool),
            index=pd.DatetimeIndex(timestamps),
        )

    rows.append(
        row("Gurobi to_series vs literal Python", str(N), lambda: a.to_series(variables), literal, repeat=5)
    )
    m.dispose()
    return rows


def run():
    blocks = year_blocks(N)
    ncols = N + len(blocks[0].output.cols) + 365 + 12
    lb, ub, batches = prepared(blocks, ncols)
    adapter, literal, own = interleaved_fresh(
        highs_model,
        lambda h: e.HighsAdapter(h).add_blocks(blocks),
        lambda h: highs_literal(h, blocks),
        lambda h: highs_own(h, lb, ub, batches),
        repeat=15,
    )
    rows = [
        Row(
            "HiGHS add_blocks vs literal Python",
            str(N),
            adapter,
            literal,
            own,
            note="floor: HiGHS's own addCols+addRows",
        )
    ]

    h = highs_model()
    variables = {t: highspy.highs.highs_var(c, h) for t, c in zip(INDEX, range(N))}
    a = e.HighsAdapter(h)
    rows.append(
        row(
            "HiGHS to_series vs literal Python",
            str(N),
            lambda: a.to_series(variables),
            lambda: to_series_literal(h, variables),
        )
    )
    series = a.to_series(variables)
    rows.append(
        row(
            "HiGHS to_variables vs literal Python",
            str(N),
            lambda: a.to_variables(series),
            lambda: dict(
                zip(
                    series.index.to_pydatetime(),
                    [highspy.highs.highs_var(c, h) for c in series.cols.tolist()],
                    strict=True,
                )
            ),
        )
    )

    env = gp.Env(empty=True)
    env.setParam("OutputFlag", 0)
    env.start()
    try:
        rows += gurobi_rows(env)
    finally:
        env.dispose()
    return rows


if __name__ == "__main__":
    for r in run():
        print(r)
