"""Literal numpy transcription of the linear model algebra's formulas.

The native builders must agree with these bit for bit on every input; the
benchmarks time them as the "literal numpy form".
"""

import numpy as np
import pandas as pd

import zedozevaza.bindings._engine as e


def broadcast(x, n):
    if isinstance(x, (int, float)):
        return np.full(n, float(x), np.float64)
    if not isinstance(x, pd.Series):
        return x
    assert len(x) == n, f"broadcast: expected length {n}, got {len(x)}"
    return x.to_numpy(dtype=np.float64)


def get_bounds(x, index):
    if isinstance(x, e.VariableSeries):
        return x.lb, x.ub
    v = broadcast(x, len(index))
    return v, v


def as_term(t):
    if isinstance(t, e.ConstraintTerm):
        return t
    if isinstance(t, tuple):
        return e.ConstraintTerm(*t)
    return e.ConstraintTerm(1.0, t)


def resolve(y, terms, rhs, sign):
    n = len(y.index)
    rhs_array = sign * broadcast(rhs, n)
    factors = [y]
    coefs = [broadcast(sign, n)]
    for element in terms:
        term = as_term(element)
        c = (-sign) * broadcast(term.coef, n)
        if isinstance(term.factor, e.VariableSeries):
            factors.append(term.factor)
            coefs.append(c)
        else:
            rhs_array = rhs_array - c * broadcast(term.factor, n)
    return factors, coefs, rhs_array


def to_coo(factors, coefs, rhs_array):
    n = len(rhs_array)
    k = len(factors)
    cols = np.stack([f.cols for f in factors], axis=1).reshape(-1)
    rows = np.repeat(np.arange(n, dtype=np.int64), k)
    values = np.stack(coefs, axis=1).reshape(-1)
    return cols, rows, values, rhs_array


def from_relation(cls, y, terms, *, rhs, sign):
    cols, rows, coefs, rhs_array = to_coo(*resolve(y, terms, rhs, float(sign)))
    return cls(cols=cols, rows=rows, coefs=coefs, rhs=rhs_array)


def eq(y, terms, rhs=0.0):
    return from_relation(e.EqualitySeries, y, terms, rhs=rhs, sign=1.0)


def le(y, terms, rhs=0.0):
    return from_relation(e.InequalitySeries, y, terms, rhs=rhs, sign=1.0)


def ge(y, terms, rhs=0.0):
    return from_relation(e.InequalitySeries, y, terms, rhs=rhs, sign=-1.0)


def gated(y, terms, rhs, delta, active, sign):
    factors, coefs, b = resolve(y, terms, rhs, sign)
    cols, rows, values, b = to_coo(factors, coefs, b)
    n = len(y.index)
    upper = np.zeros(n)
    for v, a in zip(factors, coefs):
        upper = upper + np.maximum(a * v.lb, a * v.ub)
    m = upper - b
    if active == 1:
        gate, rhs_out = m, b + m
    else:
        gate, rhs_out = -m, b
    return e.InequalitySeries(
        cols=np.concatenate([cols, delta.cols]),
        rows=np.concatenate([rows, np.arange(n, dtype=np.int64)]),
        coefs=np.concatenate([values, gate]),
        rhs=rhs_out,
    )


def le_when(y, terms, delta, active):
    return gated(y, terms, 0.0, delta, active, 1.0)


def ge_when(y, terms, delta, active):
    return gated(y, terms, 0.0, delta, active, -1.0)


def as_group_term(t):
    if isinstance(t, e.GroupTerm):
        return t
    if len(t) == 2:
        return e.GroupTerm(1.0, *tuple(t))
    return e.GroupTerm(*tuple(t))


def sum_per_group(terms, rhs=0.0):
    terms = [as_group_term(t) for t in terms]
    allocations = [t.allocation for t in terms]
    groups = len(np.unique(np.concatenate(allocations)))
    return e.EqualitySeries(
        cols=np.concatenate([t.variables.cols for t in terms]),
        rows=np.concatenate(allocations),
        coefs=np.concatenate([broadcast(t.coef, len(t.variables.cols)) for t in terms]),
        rhs=broadcast(rhs, groups),
    )


def group_count(allocation):
    return np.bincount(allocation).astype(np.int64, copy=False)


def group_sum(values, allocation):
    return np.bincount(allocation, weights=values).astype(np.float64, copy=False)


def group_min(values, allocation):
    out = np.full(allocation.max() + 1, np.inf, np.float64)
    np.minimum.at(out, allocation, values)
    return out


def group_max(values, allocation):
    out = np.full(allocation.max() + 1, -np.inf, np.float64)
    np.maximum.at(out, allocation, values)
    return out


def concatenate(cls, blocks):
    present = [b for b in blocks if b is not None]
    if not present:
        return None
    cols, rows, coefs, rhs = [], [], [], []
    offset = 0
    for b in present:
        cols.append(b.cols)
        rows.append(b.rows + offset)
        coefs.append(b.coefs)
        rhs.append(b.rhs)
        offset += len(b.rhs)
    return cls(
        cols=np.concatenate(cols),
        rows=np.concatenate(rows),
        coefs=np.concatenate(coefs),
        rhs=np.concatenate(rhs),
    )


def linear_combination(terms, start_col):
    terms = [as_term(t) for t in terms]
    variables = [t.factor for t in terms if isinstance(t.factor, e.VariableSeries)]
    assert variables, "no variable factor"
    index = variables[0].index
    for v in variables[1:]:
        assert index.equals(v.index), "VariableSeries must share an index"
    n = len(index)
    lower = np.zeros(n)
    upper = np.zeros(n)
    for t in terms:
        lo, hi = get_bounds(t.factor, index)
        c = broadcast(t.coef, n)
        lower = lower + np.minimum(c * lo, c * hi)
        upper = upper + np.maximum(c * lo, c * hi)
    output = e.VariableSeries.continuous(start_col, lower, upper, index)
    return e.FunctionBlock(output=output, equalities=eq(output, terms))


def gather(vs, indices, index=None):
    new_index = index if index is not None else vs.index[indices]
    return e.VariableSeries(
        vs.cols[indices], vs.lb[indices], vs.ub[indices], vs.is_integer[indices], new_index
    )


def slots_for_groups(groups, n, is_highest, start_col):
    n_per_group = np.minimum(group_count(groups.allocation), n).astype(np.int64)
    slot_index = groups.index.repeat(n_per_group)
    slot_to_group = np.repeat(np.arange(len(groups.index), dtype=np.int64), n_per_group)
    slot_lb = np.repeat(group_min(groups.variables.lb, groups.allocation), n_per_group)
    slot_ub = np.repeat(group_max(groups.variables.ub, groups.allocation), n_per_group)
    w = e.VariableSeries.continuous(start_col, slot_lb, slot_ub, slot_index)
    first = (np.cumsum(n_per_group) - n_per_group).astype(np.int64)
    return e.Slots(w, n_per_group, slot_to_group, gather(w, first), is_highest)


def linear_base_constraints(slots, groups, z):
    x, alloc = groups.variables, groups.allocation
    npg, s2g = slots.n_per_group, slots.slot_to_group
    first = (np.cumsum(npg) - npg).astype(np.int64)
    pos = np.arange(len(s2g), dtype=np.int64) - first[s2g]
    src = np.where(pos < npg[s2g] - 1)[0].astype(np.int64)
    ordering = None
    if src.size:
        current, following = gather(slots.w, src), gather(slots.w, src + 1)
        ordering = le(current, [following]) if slots.is_highest else ge(current, [following])
    thr = gather(slots.thresholds, alloc, x.index)
    excess = [x, (-1.0, thr)] if slots.is_highest else [thr, (-1.0, x)]
    excess_ineq = ge(z, excess)
    z_coef = -1.0 if slots.is_highest else 1.0
    t2g = np.arange(len(slots.thresholds.index), dtype=np.int64)
    cvar = sum_per_group(
        [(slots.w, s2g), (-npg.astype(np.float64), slots.thresholds, t2g), (z_coef, z, alloc)]
    )
    return cvar, concatenate(e.InequalitySeries, [ordering, excess_ineq])


def milp_brackets(slots, groups, z, delta):
    x, alloc = groups.variables, groups.allocation
    count = sum_per_group([(delta, alloc)], rhs=slots.n_per_group.astype(np.float64))
    thr = gather(slots.thresholds, alloc, x.index)
    if slots.is_highest:
        parts = [
            ge_when(x, [thr], delta, 1),
            le_when(x, [thr], delta, 0),
            le_when(z, [x, (-1.0, thr)], delta, 1),
        ]
    else:
        parts = [
            le_when(x, [thr], delta, 1),
            ge_when(x, [thr], delta, 0),
            le_when(z, [thr, (-1.0, x)], delta, 1),
        ]
    parts.append(le_when(z, [], delta, 0))
    return count, concatenate(e.InequalitySeries, parts)
