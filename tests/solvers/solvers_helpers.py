"""Builders and recording fake models shared by the adapter tests."""

from dataclasses import dataclass, field

import highspy
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import zedozevaza.bindings._engine as engine

INDEX = pd.date_range("2024-01-01", periods=96, freq="15min", tz="Europe/Stockholm")


def index(n, start=0):
    return (
        INDEX[start : start + n]
        if start + n <= len(INDEX)
        else pd.date_range("2024-01-01", periods=start + n, freq="15min", tz="Europe/Stockholm")[start:]
    )


def vs(cols, lb, ub, integer=False, idx=None):
    cols = np.asarray(cols, dtype=np.int64)
    n = len(cols)
    return engine.VariableSeries(
        cols=cols,
        lb=np.broadcast_to(np.asarray(lb, np.float64), (n,)).copy(),
        ub=np.broadcast_to(np.asarray(ub, np.float64), (n,)).copy(),
        is_integer=np.broadcast_to(np.asarray(integer, bool), (n,)).copy(),
        index=index(n) if idx is None else idx,
    )


def batch(cls, entries, rhs):
    """cls from (row, col, coef) triples and one right-hand side per row."""
    rows, cols, coefs = (np.array(x) for x in zip(*entries)) if entries else ([], [], [])
    return cls(
        cols=np.asarray(cols, np.int64),
        rows=np.asarray(rows, np.int64),
        coefs=np.asarray(coefs, np.float64),
        rhs=np.asarray(rhs, np.float64),
    )


def eqs(entries, rhs):
    return batch(engine.EqualitySeries, entries, rhs)


def ineqs(entries, rhs):
    return batch(engine.InequalitySeries, entries, rhs)


def block(output, *auxiliaries, equalities=None, inequalities=None):
    return engine.FunctionBlock(
        output=output, auxiliaries=tuple(auxiliaries), equalities=equalities, inequalities=inequalities
    )


def empty_vs():
    return vs([], [], [], idx=pd.DatetimeIndex([], tz="Europe/Stockholm"))


def same(a, b):
    """Equal dtype, shape and values."""
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b, equal_nan=a.dtype.kind == "f")


def dense(batches, ncols):
    """Expected matrix of joined batches (duplicates summed), as dense rows."""
    out = []
    for b in batches:
        m = np.zeros((len(b.rhs), ncols))
        np.add.at(m, (b.rows, b.cols), b.coefs)
        out.append(m)
    return np.vstack(out) if out else np.zeros((0, ncols))


def check_read_at_several_timestamps(adapter, x, y):
    """x (bounds -1, 1) and y (bounds 0, 2), the model's columns 0 and 1, with
    y standing at three timestamps: each reads its column and bounds."""
    stamps = index(4)
    s = adapter.to_series({stamps[0]: y, stamps[1]: x, stamps[2]: y, stamps[3]: y})
    assert s.cols.tolist() == [1, 0, 1, 1]
    assert s.lb.tolist() == [0, -1, 0, 0] and s.ub.tolist() == [2, 1, 2, 2]


def check_refused_as_foreign(adapter, cases, model):
    """Each (variables, first timestamp of a foreign variable) is refused by
    to_series, naming that timestamp."""
    for variables, first in cases:
        with pytest.raises(ValueError) as info:
            adapter.to_series(variables)
        assert (
            str(info.value)
            == f"the variable at {first} belongs to another {model} than the one given as model"
        )


# ---- recording fakes --------------------------------------------------------


def snapshot(x):
    """Arguments as passed, arrays copied (with their dtype) so that later
    changes by the caller cannot alter the record."""
    return np.array(x, copy=True) if isinstance(x, np.ndarray) else x


@dataclass
class Call:
    name: str
    args: tuple
    kwargs: dict = field(default_factory=dict)


class RecordingHighs:
    """A Highs stand-in that records every call with its arguments."""

    def __init__(self, num_col=0, bounds=None, status=None, get_cols_status=None):
        self.calls = []
        self.num_col = num_col
        self.bounds = bounds or {}
        self.status = status or {}
        self.get_cols_status = highspy.HighsStatus.kOk if get_cols_status is None else get_cols_status

    def _record(self, name, args):
        self.calls.append(Call(name, tuple(snapshot(a) for a in args)))
        return self.status.get(name, highspy.HighsStatus.kOk)

    def names(self):
        return [c.name for c in self.calls]

    def getNumCol(self, *args):
        self._record("getNumCol", args)
        return self.num_col

    def addCols(self, *args):
        status = self._record("addCols", args)
        self.num_col += int(args[0])
        return status

    def changeColsIntegrality(self, *args):
        return self._record("changeColsIntegrality", args)

    def addRows(self, *args):
        return self._record("addRows", args)

    def getCols(self, *args):
        self._record("getCols", args)
        cols = args[1]
        lower = np.array([self.bounds[c][0] for c in cols], dtype=np.float64)
        upper = np.array([self.bounds[c][1] for c in cols], dtype=np.float64)
        return (self.get_cols_status, len(cols), np.zeros(len(cols)), lower, upper, 0)


class FakeVar:
    def __init__(self, index, lb=0.0, ub=1.0):
        self.index, self.LB, self.UB = index, lb, ub

    def __repr__(self):
        return f"FakeVar({self.index})"


class FakeMVar:
    """What the Gurobi adapter uses of an MVar: tolist and fromlist."""

    made = []

    def __init__(self, variables):
        self.variables = list(variables)

    def tolist(self):
        return list(self.variables)

    @classmethod
    def fromlist(cls, variables):
        m = cls(variables)
        cls.made.append(m)
        return m


class RecordingGurobi:
    """A gurobipy Model stand-in: variables become visible at update()."""

    def __init__(self, variables=()):
        self.calls = []
        self.vars = list(variables)
        self.pending = []

    def names(self):
        return [c.name for c in self.calls]

    def update(self):
        self.calls.append(Call("update", ()))
        self.vars += self.pending
        self.pending = []

    def getVars(self):
        self.calls.append(Call("getVars", ()))
        return list(self.vars)

    @property
    def NumVars(self):
        self.calls.append(Call("NumVars", ()))
        return len(self.vars)

    def addMVar(self, *args, **kwargs):
        self.calls.append(
            Call("addMVar", tuple(snapshot(a) for a in args), {k: snapshot(v) for k, v in kwargs.items()})
        )
        start = len(self.vars) + len(self.pending)
        new = [FakeVar(start + k, lo, hi) for k, (lo, hi) in enumerate(zip(kwargs["lb"], kwargs["ub"]))]
        self.pending += new
        return FakeMVar(new)

    def addMConstr(self, *args, **kwargs):
        matrix, variables, sense, b = args
        self.calls.append(Call("addMConstr", (matrix, variables, sense, snapshot(b)), kwargs))


def highs_rows(h):
    """(lower, upper, dense matrix) of every row of a real Highs model."""
    m, n = h.getNumRow(), h.getNumCol()
    if m == 0:
        return np.zeros(0), np.zeros(0), np.zeros((0, n))
    idx = np.arange(m, dtype=np.int32)
    status, _, lower, upper, nnz = h.getRows(m, idx)
    assert status == highspy.HighsStatus.kOk
    status, start, index_, value = h.getRowsEntries(m, idx)
    matrix = sp.csr_array((value, index_, np.append(start, nnz)), shape=(m, n)).toarray()
    return lower, upper, matrix


def highs_cols(h):
    """(lower, upper, cost, integrality) of every column of a real Highs model."""
    lp = h.getLp()
    integrality = (
        np.array([int(t) for t in lp.integrality_]) if len(lp.integrality_) else np.zeros(lp.num_col_, int)
    )
    return np.array(lp.col_lower_), np.array(lp.col_upper_), np.array(lp.col_cost_), integrality


def same_series(a, b):
    """VariableSeries equal field by field: arrays in dtype and values, the
    index in values and dtype."""
    return (
        all(same(getattr(a, f), getattr(b, f)) for f in ("cols", "lb", "ub", "is_integer"))
        and a.index.equals(b.index)
        and a.index.dtype == b.index.dtype
    )


class DailyCost:
    """Two days of a caller's consumption: cost per step = price * consumption
    + 0.25, summed per day into new columns. `blocks(adapter, x)` compiles
    the cost for the input series x at the adapter's next free column."""

    stamps = pd.date_range("2024-03-30", periods=192, freq="15min", tz="Europe/Stockholm")

    def __init__(self, internals, seed):
        rng = np.random.default_rng(seed)
        self.lin = internals
        self.consumption = rng.uniform(0, 5, len(self.stamps))
        self.price = rng.uniform(0.1, 2.0, len(self.stamps))
        self.expected = (self.price * self.consumption + 0.25).reshape(2, 96).sum(axis=1)

    def blocks(self, adapter, x):
        per_step = self.lin.linear_combination([(self.price, x), 0.25], adapter.get_next_available_col())
        daily = engine.VariableSeries.continuous(
            per_step.next_available_col, np.full(2, -1e4), np.full(2, 1e4), self.stamps[::96]
        )
        days = np.repeat([0, 1], 96).astype(np.int64)
        totals = block(
            daily,
            equalities=self.lin.sum_per_group(
                [(daily, np.arange(2, dtype=np.int64)), (-1.0, per_step.output, days)]
            ),
        )
        return [per_step, totals], daily
