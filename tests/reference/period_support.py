"""Builders shared by the period-function tests: timelines, variable series,
exact array comparison, and writing blocks into a real HiGHS model."""

import datetime as dt

import highspy
import numpy as np
import scipy.sparse as sp

import zedozevaza.bindings._engine as e

R = e.Resolution
ZONE = "Europe/Stockholm"


def timeline(start, end, zone=ZONE, cls=e.Timeline):
    """A timeline over [start, end) given as local datetime tuples."""
    tz = e.timezone_from_str(zone)
    return cls.build(
        tz=tz, start_time=dt.datetime(*start, tzinfo=tz), end_time=dt.datetime(*end, tzinfo=tz), holidays=[]
    )


def variables(start_col, lb, ub, index, integer=None):
    n = len(index)
    lb = np.broadcast_to(np.asarray(lb, np.float64), (n,)).copy()
    ub = np.broadcast_to(np.asarray(ub, np.float64), (n,)).copy()
    is_int = np.zeros(n, bool) if integer is None else np.asarray(integer, bool)
    return e.VariableSeries(np.arange(start_col, start_col + n, dtype=np.int64), lb, ub, is_int, index)


def identical(a, b):
    """Equal in dtype, shape and every bit (-0.0 differs from 0.0)."""
    a, b = np.asarray(a), np.asarray(b)
    return (
        a.dtype == b.dtype
        and a.shape == b.shape
        and np.ascontiguousarray(a).tobytes() == np.ascontiguousarray(b).tobytes()
    )


def same_series(a, b):
    """Two VariableSeries (or None) equal field by field, bit for bit."""
    if a is None or b is None:
        return a is b
    return (
        all(identical(getattr(a, f), getattr(b, f)) for f in ("cols", "lb", "ub", "is_integer"))
        and a.index.equals(b.index)
        and a.index.dtype == b.index.dtype
    )


def same_batch(a, b):
    if a is None or b is None:
        return a is b
    return type(a) is type(b) and all(
        identical(getattr(a, f), getattr(b, f)) for f in ("cols", "rows", "coefs", "rhs")
    )


def same_block(a, b):
    return (
        same_series(a.output, b.output)
        and len(a.auxiliaries) == len(b.auxiliaries)
        and all(same_series(x, y) for x, y in zip(a.auxiliaries, b.auxiliaries))
        and same_batch(a.equalities, b.equalities)
        and same_batch(a.inequalities, b.inequalities)
    )


def strided(x, zone="UTC"):
    """The same columns as views with a stride, indexed in another zone."""

    def spread(a):
        out = np.zeros(2 * len(a), a.dtype)
        out[::2] = a
        return out[::2]

    return e.VariableSeries(
        spread(x.cols), spread(x.lb), spread(x.ub), spread(x.is_integer), x.index.tz_convert(zone)
    )


def same_block_but_zone(a, b):
    """Blocks equal field by field, their labels the same instants in any zone."""
    relabel = lambda vs: e.VariableSeries(vs.cols, vs.lb, vs.ub, vs.is_integer, vs.index.tz_convert("UTC"))  # noqa: E731
    return same_block(
        e.FunctionBlock(
            output=relabel(a.output),
            auxiliaries=tuple(map(relabel, a.auxiliaries)),
            equalities=a.equalities,
            inequalities=a.inequalities,
        ),
        e.FunctionBlock(
            output=relabel(b.output),
            auxiliaries=tuple(map(relabel, b.auxiliaries)),
            equalities=b.equalities,
            inequalities=b.inequalities,
        ),
    )


class Model:
    """A HiGHS model that takes variable series and constraint batches the
    way the solver adapter will: columns appended in column order (bounds,
    integrality), rows as sparse batches."""

    def __init__(self):
        self.h = highspy.Highs()
        self.h.silent()
        self.h.setOptionValue("mip_rel_gap", 0.0)
        self.h.setOptionValue("mip_feasibility_tolerance", 1e-9)
        self.h.setOptionValue("primal_feasibility_tolerance", 1e-9)

    def add_columns(self, *series):
        for vs in sorted((s for s in series if len(s.cols)), key=lambda s: s.cols[0]):
            n = len(vs.cols)
            assert list(vs.cols) == list(range(self.h.getNumCol(), self.h.getNumCol() + n))
            self.h.addCols(
                n, np.zeros(n), vs.lb, vs.ub, 0, np.zeros(0, np.int32), np.zeros(0, np.int32), np.zeros(0)
            )
            if vs.is_integer.any():
                cols = vs.cols[vs.is_integer].astype(np.int32)
                self.h.changeColsIntegrality(
                    len(cols), cols, np.full(len(cols), highspy.HighsVarType.kInteger)
                )

    def add_rows(self, batch, equality):
        if batch is None or len(batch.rhs) == 0:
            return
        rows = len(batch.rhs)
        m = sp.coo_matrix((batch.coefs, (batch.rows, batch.cols)), shape=(rows, self.h.getNumCol())).tocsr()
        lower = batch.rhs if equality else np.full(rows, -highspy.kHighsInf)
        self.h.addRows(
            rows, lower, batch.rhs, m.nnz, m.indptr[:-1].astype(np.int32), m.indices.astype(np.int32), m.data
        )

    def add_block(self, block):
        self.add_columns(block.output, *block.auxiliaries)
        self.add_rows(block.equalities, True)
        self.add_rows(block.inequalities, False)

    def fix(self, vs, values):
        """Rows vs_i = value_i (equality rows, never bounds)."""
        self.add_rows(
            e.EqualitySeries.from_relation(vs, [], rhs=np.asarray(values, np.float64), sign=1.0), True
        )

    def optimise(self, vs, minimise, weights=None):
        """Optimises the (weighted) sum of vs; returns the solution's values of vs."""
        n = len(vs.cols)
        w = np.ones(n) if weights is None else np.asarray(weights, np.float64)
        self.h.changeColsCost(n, vs.cols.astype(np.int32), w)
        self.h.changeObjectiveSense(highspy.ObjSense.kMinimize if minimise else highspy.ObjSense.kMaximize)
        self.h.run()
        assert self.h.getModelStatus() == highspy.HighsModelStatus.kOptimal, self.h.modelStatusToString(
            self.h.getModelStatus()
        )
        return np.asarray(self.h.getSolution().col_value)[vs.cols]


def random_input(tl, rng, source=R.QUARTER_HOURLY, start_col=0, keep=None):
    """Columns over the timeline's periods of `source` (those `keep(n)` picks)
    with random finite bounds."""
    index = tl.get_as(source)
    if keep is not None:
        index = index[keep(len(index))]
    lb = np.round(rng.normal(size=len(index)) * 10, 2)
    return variables(start_col, lb, lb + np.round(rng.random(len(index)) * 5, 2), index)


# Which periods of the window an input covers.
SUBSETS = {
    "all": None,
    "cut": lambda n: np.arange(3, n - 5),
    "gaps": lambda n: np.flatnonzero(np.arange(n) % 7 != 3),
    "repeated": lambda n: np.repeat(np.arange(0, n, 4), 2),
}


def solve(block, x, values, minimise):
    """x fixed to `values` by equality rows, the block added, the sum of its
    output optimised: the output's values at the optimum."""
    model = Model()
    model.add_columns(x)
    model.add_block(block)
    model.fix(x, values)
    return model.optimise(block.output, minimise)
