"""The slot encoding means what it says: HiGHS finds the N highest (lowest)
values per group as the optimum of the slot sum."""

import highspy
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from linear_helpers import make_vs

import zedozevaza.bindings._engine as e


class Condition:
    def __init__(self, n):
        self.n = n


def add_batch(h, batch, equality):
    rows = len(batch.rhs)
    if rows == 0:
        return
    m = sp.coo_matrix((batch.coefs, (batch.rows, batch.cols)), shape=(rows, h.getNumCol())).tocsr()
    lower = batch.rhs if equality else np.full(rows, -highspy.kHighsInf)
    h.addRows(
        rows, lower, batch.rhs, m.nnz, m.indptr[:-1].astype(np.int32), m.indices.astype(np.int32), m.data
    )


def solve(groups_sizes, n, highest, exact, seed):
    rng = np.random.default_rng(seed)
    sizes = np.asarray(groups_sizes)
    total = int(sizes.sum())
    values = rng.integers(-20, 20, total).astype(float)
    alloc = np.repeat(np.arange(len(sizes)), sizes).astype(np.int64)
    index = pd.date_range("2024", periods=total, freq="15min")
    x = make_vs(np.arange(total), -25, 25, index)
    groups = e.Groups(x, alloc, index[np.concatenate([[0], np.cumsum(sizes)[:-1]])])
    slots = e.Slots.for_groups(groups, Condition(n), total)
    if highest is not None:
        slots = e.Slots(slots.w, slots.n_per_group, slots.slot_to_group, slots.thresholds, highest)
    s = len(slots.w.cols)
    z = e.VariableSeries.continuous(total + s, np.zeros(total), np.full(total, 100.0), index)
    delta = e.VariableSeries.binary(total + s + total, index)

    h = highspy.Highs()
    h.silent()
    cols = [x, slots.w, z] + ([delta] if exact else [])
    for v in cols:
        h.addCols(
            len(v.cols),
            np.zeros(len(v.cols)),
            v.lb,
            v.ub,
            0,
            np.zeros(0, np.int32),
            np.zeros(0, np.int32),
            np.zeros(0),
        )
    if exact:
        h.changeColsIntegrality(
            total, delta.cols.astype(np.int32), np.full(total, highspy.HighsVarType.kInteger)
        )
    fix = e.EqualitySeries.from_relation(x, [], rhs=values, sign=1.0)
    add_batch(h, fix, True)
    eqs, ineqs = slots.linear_base_constraints(groups, z)
    add_batch(h, eqs, True)
    add_batch(h, ineqs, False)
    if exact:
        eqs, ineqs = slots.milp_brackets(groups, z, delta)
        add_batch(h, eqs, True)
        add_batch(h, ineqs, False)
    h.changeColsCost(s, slots.w.cols.astype(np.int32), np.ones(s))
    h.changeObjectiveSense(highspy.ObjSense.kMinimize if slots.is_highest else highspy.ObjSense.kMaximize)
    h.run()
    assert h.getModelStatus() == highspy.HighsModelStatus.kOptimal
    expected = 0.0
    for g in range(len(sizes)):
        vals = np.sort(values[alloc == g])
        k = min(n, len(vals))
        expected += vals[::-1][:k].sum() if slots.is_highest else vals[:k].sum()
    return h.getInfo().objective_function_value, expected, h.getSolution().col_value, slots


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("highest", [True, False])
@pytest.mark.parametrize("exact", [False, True])
def test_slot_sum_is_the_top_n(seed, highest, exact):
    rng = np.random.default_rng(100 + seed)
    sizes = rng.integers(1, 9, rng.integers(1, 5))
    n = int(rng.integers(1, 6))
    objective, expected, _, _ = solve(sizes, n, highest, exact, seed)
    assert objective == pytest.approx(expected, abs=1e-6)


def test_exact_form_fixes_each_group_sum():
    # With binaries, each group's slot sum is its top-N sum, not only the total.
    sizes = [5, 3, 1]
    _, _, solution, slots = solve(sizes, 2, True, True, 3)
    solution = np.asarray(solution)
    w_values = solution[slots.w.cols]
    per_group = np.bincount(slots.slot_to_group, weights=w_values)
    rng = np.random.default_rng(3)
    values = rng.integers(-20, 20, sum(sizes)).astype(float)
    alloc = np.repeat(np.arange(3), sizes)
    want = [np.sort(values[alloc == g])[::-1][:2].sum() for g in range(3)]
    assert per_group == pytest.approx(want, abs=1e-6)
