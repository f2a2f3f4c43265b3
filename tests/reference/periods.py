"""Literal numpy/pandas transcriptions of the period functions' compile
operations and their value-condition compute. The native forms must agree
with these bit for bit; the benchmarks time them as the literal form."""

import numpy as np
import pandas as pd

import zedozevaza.bindings._engine as e
from reference import linear as ref
from reference import timeline as timeline_literal

COLUMNS = e._RESOLUTION_ACCESSORS


def frame_of(timeline):
    """The calendar table of a timeline, as the literal pandas expressions give it."""
    steps = timeline.get_as(e.Resolution.QUARTER_HOURLY)
    return timeline_literal.accessors(steps.tz_convert("UTC"), steps.tz)


def calculate_groups(calendar, x, resolution):
    """Periods numbered in time order. `calendar` is a timeline (the literal
    expression: its grouping's ngroup, chronological) or its calendar table
    (independently of the timeline: the table's periods by first appearance,
    its rows being in time order, taken at x's steps and made dense)."""
    if isinstance(calendar, pd.DataFrame):
        periods = calendar.groupby(COLUMNS[resolution], sort=False).ngroup().to_numpy()
        at_steps = periods[calendar.index.get_indexer(x.index.tz_convert("UTC"))]
        allocation = np.unique(at_steps, return_inverse=True)[1].astype(np.int64)
    else:
        allocation = calendar.group_index(x.index, resolution).ngroup().to_numpy(dtype=np.int64)
    first = np.unique(allocation, return_index=True)[1]
    return e.Groups(variables=x, allocation=allocation, index=x.index[first])


def at_period_starts(calendar, groups, resolution):
    """The groups with each period labelled as compute labels it: by its first
    step in the window (the calendar table's first row of the period, or the
    timeline's get_as), not by its first element."""
    if isinstance(calendar, pd.DataFrame):
        periods = calendar.groupby(COLUMNS[resolution], sort=False).ngroup().to_numpy()
        first_row = np.unique(periods, return_index=True)[1]
        at = periods[calendar.index.get_indexer(groups.index.tz_convert("UTC"))]
        labels = calendar.index[first_row[at]].tz_convert(groups.index.tz)
    else:
        starts = calendar.get_as(resolution)
        labels = starts[starts.searchsorted(groups.index, side="right") - 1]
    return e.Groups(variables=groups.variables, allocation=groups.allocation, index=labels)


def output_is_sum_per_group(output, x, allocation, coef=1.0, rhs=0.0):
    own = (1.0, output, np.arange(len(output.cols), dtype=np.int64))
    return ref.sum_per_group([own, (-coef, x, allocation)], rhs)


def aggregate_compile(function, calendar, x, resolution, c0, assume_convex):
    groups = at_period_starts(calendar, calculate_groups(calendar, x, resolution), resolution)
    lb, ub, alloc = groups.variables.lb, groups.variables.ub, groups.allocation
    if function in ("sum", "mean"):
        if function == "mean":
            size = ref.group_count(alloc).astype(np.float64)
            y_lb, y_ub = ref.group_sum(lb, alloc) / size, ref.group_sum(ub, alloc) / size
            coef = (1.0 / size)[alloc]
        else:
            y_lb, y_ub, coef = ref.group_sum(lb, alloc), ref.group_sum(ub, alloc), 1.0
        output = e.VariableSeries.continuous(c0, y_lb, y_ub, groups.index)
        return e.FunctionBlock(output=output, equalities=output_is_sum_per_group(output, x, alloc, coef))
    is_max = function == "max"
    reduce = ref.group_max if is_max else ref.group_min
    y_lb, y_ub = (reduce(lb, alloc), reduce(ub, alloc)) if len(alloc) else (np.zeros(0), np.zeros(0))
    output = e.VariableSeries.continuous(c0, y_lb, y_ub, groups.index)
    y_per_input = ref.gather(output, alloc, x.index)
    convex = ref.ge(y_per_input, [x]) if is_max else ref.le(y_per_input, [x])
    if assume_convex:
        return e.FunctionBlock(output=output, inequalities=convex)
    delta = e.VariableSeries.binary(c0 + len(output.cols), x.index)
    big_m = (ref.le_when if is_max else ref.ge_when)(y_per_input, [x], delta, 1)
    return e.FunctionBlock(
        output=output,
        auxiliaries=(delta,),
        inequalities=ref.concatenate(e.InequalitySeries, [convex, big_m]),
        equalities=ref.sum_per_group([(delta, alloc)], rhs=1.0),
    )


def select_compile_time(mask, x, c0):
    return ref.linear_combination([ref.gather(x, np.asarray(mask, bool))], c0)


def select_compile_value(calendar, x, n, resolution, highest, c0, assume_convex):
    groups = at_period_starts(calendar, calculate_groups(calendar, x, resolution), resolution)
    alloc = groups.allocation
    if len(alloc):
        slots = ref.slots_for_groups(groups, n, highest, c0)
        spread = (ref.group_max(x.ub, alloc) - ref.group_min(x.lb, alloc))[alloc]
    else:
        empty = np.zeros(0, np.int64)
        w = e.VariableSeries.continuous(c0, np.zeros(0), np.zeros(0), groups.index)
        slots = e.Slots(w, empty, empty, w, highest)
        spread = np.zeros(0)
    s = len(slots.w.cols)
    z = e.VariableSeries.continuous(c0 + s, np.zeros(len(x.cols)), spread, x.index)
    base_eq, base_ineq = ref.linear_base_constraints(slots, groups, z)
    if assume_convex:
        return e.FunctionBlock(output=slots.w, auxiliaries=(z,), equalities=base_eq, inequalities=base_ineq)
    delta = e.VariableSeries.binary(c0 + s + len(x.cols), x.index)
    milp_eq, milp_ineq = ref.milp_brackets(slots, groups, z, delta)
    return e.FunctionBlock(
        output=slots.w,
        auxiliaries=(z, delta),
        equalities=ref.concatenate(e.EqualitySeries, [base_eq, milp_eq]),
        inequalities=ref.concatenate(e.InequalitySeries, [base_ineq, milp_ineq]),
    )


def select_compute_value(frame, series, n, resolution, highest):
    """The pandas group-by form: per period nlargest/nsmallest, then where."""
    mask = timeline_literal.top_n_mask(frame, series, COLUMNS[resolution], n, highest)
    return series.where(mask)
