"""Builders shared by the pipeline run tests, and a small HiGHS model that
takes function blocks the way a solver adapter appends them."""

import datetime as dt
import types
import uuid

import highspy
import numpy as np
import pandas as pd
import scipy.sparse as sp

import zedozevaza.bindings._engine as e

R = e.Resolution
TIMELINE = "zedozevaza.bindings._engine.Timeline"


def timeline(start=(2025, 1, 1), end=(2025, 1, 2), zone="UTC"):
    """The timeline over [start, end), given as local date(time) tuples."""
    tz = e.timezone_from_str(zone)
    return e.Timeline.build(tz=tz, start_time=dt.datetime(*start, tzinfo=tz), end_time=dt.datetime(*end, tzinfo=tz),
                            holidays=[])


def ds(id, resolution="hourly", unit="kWh"):
    return e.Dataset(id=id, resolution=resolution, unit=unit)


def lv(value, unit="kWh"):
    return e.Level(value=value, unit=unit)


def component(functions, datasets=(), cost=None, timezone="UTC"):
    """A validated tariff component whose cost is its last function's output."""
    return e.TariffComponent(id=uuid.uuid4(), name="test", applicable_from=None, applicable_to=None,
                             timezone=timezone, datasets=list(datasets), functions=functions,
                             cost=cost or functions[-1].output)


def loose(*functions):
    """A component as run_components reads it (only `functions`), for
    pipelines a tariff component would refuse (unused outputs, say)."""
    return types.SimpleNamespace(functions=list(functions))


def variables(start, index, lb=-1e4, ub=1e4):
    n = len(index)
    return e.VariableSeries.continuous(start, np.full(n, float(lb)), np.full(n, float(ub)), index)


def series(values, index, name=None):
    return pd.Series(np.asarray(values, dtype=float), index=index, name=name)


class Model:
    """A HiGHS model that the tests fill column block by column block."""

    def __init__(self):
        self.h = highspy.Highs()
        self.h.silent()
        self.h.setOptionValue("primal_feasibility_tolerance", 1e-10)
        self.h.setOptionValue("dual_feasibility_tolerance", 1e-10)

    def add_columns(self, vs):
        n = len(vs.cols)
        if n == 0:
            return
        # Columns land at their own numbers only when they follow on.
        assert int(vs.cols[0]) == self.h.getNumCol()
        assert np.array_equal(vs.cols, np.arange(vs.cols[0], vs.cols[0] + n))
        self.h.addCols(n, np.zeros(n), vs.lb, vs.ub, 0, np.zeros(0, np.int32), np.zeros(0, np.int32), np.zeros(0))
        if vs.is_integer.any():
            at = vs.cols[vs.is_integer].astype(np.int32)
            self.h.changeColsIntegrality(len(at), at, np.full(len(at), highspy.HighsVarType.kInteger))

    def add_rows(self, batch, equality):
        if batch is None or len(batch.rhs) == 0:
            return
        rows = len(batch.rhs)
        m = sp.coo_matrix((batch.coefs, (batch.rows, batch.cols)), shape=(rows, self.h.getNumCol())).tocsr()
        lower = batch.rhs if equality else np.full(rows, -highspy.kHighsInf)
        self.h.addRows(rows, lower, batch.rhs, m.nnz, m.indptr[:-1].astype(np.int32), m.indices.astype(np.int32),
                       m.data)

    def fix(self, vs, values):
        """Rows x_i = values_i (equality rows, the columns keep their bounds)."""
        n = len(vs.cols)
        values = np.asarray(values, dtype=float)
        self.h.addRows(n, values, values, n, np.arange(n, dtype=np.int32), vs.cols.astype(np.int32), np.ones(n))

    def add_block(self, block):
        """The block's new columns in order of their first column, then its rows."""
        for vs in sorted((s for s in (block.output, *block.auxiliaries) if len(s.cols)), key=lambda s: s.cols[0]):
            self.add_columns(vs)
        self.add_rows(block.equalities, True)
        self.add_rows(block.inequalities, False)

    def solve(self):
        self.h.run()
        assert self.h.getModelStatus() == highspy.HighsModelStatus.kOptimal
        return np.asarray(self.h.getSolution().col_value)


def assert_values_close(got, expected):
    """Equal to 1e-9 relative (absolute near zero, on the data's own scale)."""
    expected = np.asarray(expected, dtype=float)
    scale = max(1.0, float(np.abs(expected).max(initial=0.0)))
    np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-9 * scale)
