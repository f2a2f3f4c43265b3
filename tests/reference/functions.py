"""Literal numpy/pandas transcriptions of Resample, Mask, Clip and Lookup.

The records' compute and compile must agree with these array for array; the
benchmarks time them as the literal form. The timeline's own services
(period starts, grouping, condition masks, the probe at the own start of a
period the window cuts) are called on the timeline given, so they are shared
with the native form; the block building is numpy.
"""

import numpy as np
import pandas as pd
from engine_internals import engine_internals

import zedozevaza.bindings._engine as e
from reference import linear as ref
from reference.periods import output_is_sum_per_group

QH = e.Resolution.QUARTER_HOURLY
cut_period_probe = engine_internals().cut_period_probe


def gather(x, indexer, index):
    if isinstance(x, e.VariableSeries):
        return ref.gather(x, indexer, index)
    if isinstance(x, (pd.Series, np.ndarray)):
        return x[indexer]
    return x


def then(first, second):
    return e.FunctionBlock(
        output=second.output,
        auxiliaries=(first.output, *first.auxiliaries, *second.auxiliaries),
        equalities=ref.concatenate(e.EqualitySeries, [first.equalities, second.equalities]),
        inequalities=ref.concatenate(e.InequalitySeries, [first.inequalities, second.inequalities]),
    )


# ---- Resample ----------------------------------------------------------------


def amount_scale(record, tl):
    def count(grouped):
        return grouped.sum()

    ones = pd.Series(1, index=tl.get_as(QH))
    target_qh = tl.group_by(ones, record.resolution, count)
    source_qh = tl.group_by(ones, record.input.resolution, count)
    return target_qh / source_qh.reindex(tl.get_as(record.resolution), method="ffill")


def resample_compute(record, tl, input):
    filled = input.reindex(tl.get_as(record.resolution), method="ffill")
    return filled if record.input.unit.is_rate() else filled * amount_scale(record, tl)


def forward_fill(record, tl, input):
    target = tl.get_as(record.resolution)
    source = tl.get_as(record.input.resolution)
    return ref.gather(input, source.get_indexer(target, method="ffill"), target)


def resample_compile(record, tl, c, input):
    coef = 1.0 if record.input.unit.is_rate() else amount_scale(record, tl)
    return ref.linear_combination([(coef, forward_fill(record, tl, input))], c)


# ---- Mask ----------------------------------------------------------------------


def condition_mask(tl, labels, condition, resolution):
    """The condition at a series' labels of `resolution`; the entry of the
    period the window cuts (labelled with the window's first step) is read at
    that period's own start."""
    mask = np.array(tl.get_condition_mask(labels, condition), dtype=bool)
    probe = cut_period_probe(tl, resolution)
    if probe is not None:
        mask[labels == tl.get_as(QH)[0]] = probe.get_condition_mask(probe.get_as(QH), condition)[0]
    return mask


def mask_compute(record, tl, input, replacement):
    mask = condition_mask(tl, input.index, record.condition, record.input.resolution)
    return input.where(~mask | input.isna().to_numpy(), replacement)


def mask_compile(record, tl, c, input, replacement):
    index = input.index
    mask = condition_mask(tl, index, record.condition, record.input.resolution)
    input_lb, input_ub = ref.get_bounds(input, index)
    repl_lb, repl_ub = ref.get_bounds(replacement, index)
    y = e.VariableSeries.continuous(
        c,
        np.where(mask, repl_lb, input_lb).astype(np.float64),
        np.where(mask, repl_ub, input_ub).astype(np.float64),
        index,
    )
    masked = ref.eq(ref.gather(y, mask), [gather(replacement, mask, index[mask])])
    unmasked = ref.eq(ref.gather(y, ~mask), [gather(input, ~mask, index[~mask])])
    return e.FunctionBlock(output=y, equalities=ref.concatenate(e.EqualitySeries, [masked, unmasked]))


# ---- Clip ------------------------------------------------------------------------


def clip_compute(input, minimum=None, maximum=None):
    return input.clip(lower=minimum, upper=maximum)


def clip_one_sided(input, limit, c, convex, is_max):
    index = input.index
    limit_lb, limit_ub = ref.get_bounds(limit, index)
    pair = np.maximum if is_max else np.minimum
    y = e.VariableSeries.continuous(
        c, pair(input.lb, limit_lb).astype(np.float64), pair(input.ub, limit_ub).astype(np.float64), index
    )
    relation = ref.ge if is_max else ref.le
    blocks = [relation(y, [input]), relation(y, [limit])]
    auxiliaries = ()
    if not convex:
        delta = e.VariableSeries.binary(c + len(index), index)
        auxiliaries = (delta,)
        gate = ref.le_when if is_max else ref.ge_when
        blocks += [gate(y, [input], delta, 0), gate(y, [limit], delta, 1)]
    return e.FunctionBlock(
        output=y, auxiliaries=auxiliaries, inequalities=ref.concatenate(e.InequalitySeries, blocks)
    )


def clip_compile(c, convex, input, minimum=None, maximum=None):
    if minimum is not None:
        lower = clip_one_sided(input, minimum, c, convex, True)
        if maximum is None:
            return lower
        return then(lower, clip_one_sided(lower.output, maximum, lower.next_available_col, convex, False))
    return clip_one_sided(input, maximum, c, convex, False)


# ---- Lookup ----------------------------------------------------------------------


def lookup_compute(record, selector):
    tiers = np.searchsorted(np.array(record.boundaries, np.float64), selector, side="right")
    result = pd.Series(np.array(record.levels, np.float64)[tiers], index=selector.index, dtype=float)
    result[selector.isna()] = np.nan
    return result


def lookup_compile(record, c, x):
    levels = np.array(record.levels, np.float64)
    b_prev = np.array([-np.inf, *record.boundaries], np.float64)
    b_next = np.array([*record.boundaries, np.inf], np.float64)
    feasible = (b_prev[None, :] <= x.ub[:, None]) & (b_next[None, :] >= x.lb[:, None])
    assert feasible.any(axis=1).all(), "Lookup: ≥1 feasible tier per step"
    y_lb = np.where(feasible, levels, np.inf).min(axis=1).astype(np.float64)
    y_ub = np.where(feasible, levels, -np.inf).max(axis=1).astype(np.float64)
    steps = len(x.index)
    y = e.VariableSeries.continuous(c, y_lb, y_ub, x.index)
    multi = feasible.sum(axis=1) > 1
    single_eq = None
    if (~multi).any():
        single_steps = np.where(~multi)[0].astype(np.int64)
        only_tier = feasible[single_steps].argmax(axis=1)
        single_eq = ref.eq(ref.gather(y, single_steps), [], rhs=levels[only_tier])
    if not multi.any():
        return e.FunctionBlock(output=y, equalities=single_eq)
    multi_steps = np.where(multi)[0].astype(np.int64)
    where_rows, where_tiers = np.where(feasible[multi_steps])
    subset_row = where_rows.astype(np.int64)
    step = multi_steps[where_rows]
    tier = where_tiers.astype(np.int64)
    delta = e.VariableSeries.binary(c + steps, x.index[step])
    sigma_eq = ref.sum_per_group([(delta, subset_row)], rhs=1.0)
    output_eq = output_is_sum_per_group(ref.gather(y, multi_steps), delta, subset_row, coef=levels[tier])
    x_in_tier = ref.gather(x, step)
    tier_lower = np.maximum(b_prev[tier], x_in_tier.lb)
    tier_upper = np.minimum(b_next[tier], x_in_tier.ub)
    return e.FunctionBlock(
        output=y,
        auxiliaries=(delta,),
        equalities=ref.concatenate(e.EqualitySeries, [single_eq, sigma_eq, output_eq]),
        inequalities=ref.concatenate(
            e.InequalitySeries,
            [ref.ge_when(x_in_tier, [tier_lower], delta, 1), ref.le_when(x_in_tier, [tier_upper], delta, 1)],
        ),
    )
