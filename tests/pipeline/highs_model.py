"""A small HiGHS model for checking compiled blocks against compute.

Inputs are real columns with wide finite bounds, fixed to their data by
equality rows (never by bounds, which would hide the slack of a one-sided
form). A block's new columns are appended in the order of their first
column, as a solver adapter does, and its rows after them.
"""

import highspy
import numpy as np
import scipy.sparse as sp

import zedozevaza.bindings._engine as e

WIDE = 1e4


class Model:
    def __init__(self):
        self.h = highspy.Highs()
        self.h.silent()
        for option, value in (("primal_feasibility_tolerance", 1e-10), ("dual_feasibility_tolerance", 1e-10),
                              ("mip_feasibility_tolerance", 1e-10), ("mip_rel_gap", 0.0), ("mip_abs_gap", 0.0)):
            self.h.setOptionValue(option, value)

    @property
    def next_col(self):
        return self.h.getNumCol()

    def _add_cols(self, lb, ub):
        n = len(lb)
        self.h.addCols(n, np.zeros(n), np.asarray(lb, float), np.asarray(ub, float), 0, np.zeros(0, np.int32),
                       np.zeros(0, np.int32), np.zeros(0))

    def inputs(self, values, index, bound=WIDE):
        """Columns holding `values`, bounds [-bound, bound], fixed by equality rows."""
        values = np.asarray(values, float)
        n = len(values)
        vs = e.VariableSeries.continuous(self.next_col, np.full(n, -bound), np.full(n, bound), index)
        self._add_cols(vs.lb, vs.ub)
        self.add_rows(e.EqualitySeries.from_relation(vs, [], rhs=values, sign=1.0), equality=True)
        return vs

    def add_rows(self, batch, *, equality):
        if batch is None or len(batch.rhs) == 0:
            return
        rows = len(batch.rhs)
        m = sp.coo_matrix((batch.coefs, (batch.rows, batch.cols)), shape=(rows, self.h.getNumCol())).tocsr()
        lower = batch.rhs if equality else np.full(rows, -highspy.kHighsInf)
        self.h.addRows(rows, lower, batch.rhs, m.nnz, m.indptr[:-1].astype(np.int32), m.indices.astype(np.int32),
                       m.data)

    def add_block(self, block):
        """The block's new columns (by first column, each at its own number) and then its rows."""
        series = [s for s in (block.output, *block.auxiliaries) if len(s.cols)]
        for s in sorted(series, key=lambda s: s.cols[0]):
            assert s.cols[0] == self.next_col and np.array_equal(s.cols, np.arange(s.cols[0], s.cols[0] + len(s.cols)))
            self._add_cols(s.lb, s.ub)
            integer = np.flatnonzero(s.is_integer)
            if integer.size:
                self.h.changeColsIntegrality(integer.size, s.cols[integer].astype(np.int32),
                                             np.full(integer.size, highspy.HighsVarType.kInteger))
        self.add_rows(block.equalities, equality=True)
        self.add_rows(block.inequalities, equality=False)

    def optimise(self, vs, *, minimise):
        """Optimum of the sum of vs's entries (a column repeated counts as often as it appears)."""
        cost = np.zeros(self.h.getNumCol())
        np.add.at(cost, vs.cols, 1.0)
        self.h.changeColsCost(len(cost), np.arange(len(cost), dtype=np.int32), cost)
        self.h.changeObjectiveSense(highspy.ObjSense.kMinimize if minimise else highspy.ObjSense.kMaximize)
        self.h.run()
        status = self.h.getModelStatus()
        assert status == highspy.HighsModelStatus.kOptimal, self.h.modelStatusToString(status)
        solution = np.asarray(self.h.getSolution().col_value)
        return self.h.getInfo().objective_function_value, solution[vs.cols]


def assert_optimum(block, model, expected, *, minimise):
    """The model's optimum of the block's output sum is the computed series."""
    expected = np.asarray(expected, float)
    objective, values = model.optimise(block.output, minimise=minimise)
    assert objective == _approx(expected.sum())
    np.testing.assert_allclose(values, expected, rtol=1e-9, atol=1e-7)


def _approx(x):
    import pytest

    return pytest.approx(x, rel=1e-9, abs=1e-9)
