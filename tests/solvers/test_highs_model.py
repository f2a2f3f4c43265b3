"""HighsAdapter on real HiGHS models: what add_blocks leaves in the model,
read back with HiGHS's own getters, and solved models."""

import datetime as dt
import gc
from zoneinfo import ZoneInfo

import highspy
import numpy as np
import pandas as pd
import pytest
from solvers_helpers import (
    DailyCost,
    block,
    check_read_at_several_timestamps,
    check_refused_as_foreign,
    dense,
    empty_vs,
    eqs,
    highs_cols,
    highs_rows,
    index,
    ineqs,
    same_series,
    vs,
)


def own_columns(h, lb, ub, integer=()):
    """The caller's own columns, added before the adapter is used."""
    h.addVars(len(lb), np.asarray(lb, float), np.asarray(ub, float))
    for c in integer:
        h.changeColIntegrality(c, highspy.HighsVarType.kInteger)


def mixed_blocks(engine, start):
    y = vs(np.arange(start, start + 3), [-1, 0, 1], [4, 5, 6])
    d = engine.VariableSeries.binary(start + 3, index(3))
    z = vs([start + 6], -2, 2)
    b1 = block(
        y,
        d,
        equalities=eqs(
            [
                (0, start, 1.0),
                (0, 0, -1.0),
                (1, start + 1, 1.0),
                (1, 1, -1.0),
                (2, start + 2, 1.0),
                (2, 0, -0.5),
                (2, 0, -0.5),
            ],
            [0.0, 0.0, 1.0],
        ),
        inequalities=ineqs(
            [(k, start + k, 1.0) for k in range(3)] + [(k, start + 3 + k, -6.0) for k in range(3)], [0.0] * 3
        ),
    )
    b2 = block(z, equalities=eqs([(0, start + 6, 1.0), (0, start, -1.0)], [0.25]))
    return [b2, b1]  # listed against their column order


def test_model_holds_the_blocks_entry_for_entry(engine, highs):
    own_columns(highs, [0, 0], [10, 3], integer=[1])
    highs.addRow(-1.0, 1.0, 1, np.array([0], np.int32), np.array([1.0]))  # a caller's row
    a = engine.HighsAdapter(highs)
    start = a.get_next_available_col()
    assert start == 2
    blocks = mixed_blocks(engine, start)
    a.add_blocks(blocks)
    assert a.get_next_available_col() == 9
    lower, upper, cost, integrality = highs_cols(highs)
    assert lower.tolist() == [0, 0, -1, 0, 1, 0, 0, 0, -2] and upper.tolist() == [10, 3, 4, 5, 6, 1, 1, 1, 2]
    assert cost.tolist() == [0.0] * 9
    assert integrality.tolist() == [0, 1, 0, 0, 0, 1, 1, 1, 0]
    row_lower, row_upper, matrix = highs_rows(highs)
    b2, b1 = blocks
    # The caller's row first, then the equalities of both blocks in list
    # order, then the inequalities.
    expected = np.vstack([np.eye(1, 9), dense([b2.equalities, b1.equalities, b1.inequalities], 9)])
    assert np.array_equal(matrix, expected)
    assert row_lower.tolist() == [-1.0, 0.25, 0.0, 0.0, 1.0, -np.inf, -np.inf, -np.inf]
    assert row_upper.tolist() == [1.0, 0.25, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0]


def test_two_components_in_a_row(engine, highs):
    own_columns(highs, [0], [1])
    a = engine.HighsAdapter(highs)
    first = a.get_next_available_col()
    a.add_blocks(
        [block(vs([first, first + 1], 0, 1), equalities=eqs([(0, first, 1.0), (0, 0, -1.0)], [0.0]))]
    )
    second = a.get_next_available_col()
    assert second == first + 2
    a.add_blocks([block(vs([second], 5, 6), equalities=eqs([(0, second, 1.0), (0, first + 1, 1.0)], [3.0]))])
    lower, upper, _, _ = highs_cols(highs)
    assert lower.tolist() == [0, 0, 0, 5] and upper.tolist() == [1, 1, 1, 6]
    _, _, matrix = highs_rows(highs)
    assert matrix.tolist() == [[-1, 1, 0, 0], [0, 0, 1, 1]]


def test_rows_without_new_columns_span_the_model(engine, highs):
    own_columns(highs, [0, 0, 0], [1, 1, 1])
    a = engine.HighsAdapter(highs)
    a.add_blocks([block(empty_vs(), inequalities=ineqs([(0, 2, 1.0), (0, 0, 1.0)], [1.5]))])
    assert highs.getNumCol() == 3
    lower, upper, matrix = highs_rows(highs)
    assert matrix.tolist() == [[1, 0, 1]] and lower.tolist() == [-np.inf] and upper.tolist() == [1.5]


def test_add_nothing(engine, highs):
    own_columns(highs, [0], [1])
    engine.HighsAdapter(highs).add_blocks([])
    assert highs.getNumCol() == 1 and highs.getNumRow() == 0


@pytest.mark.parametrize(
    "blocks, call_name",
    [
        # An equality row at an infinite value: HiGHS refuses the batch.
        (lambda e: [block(vs([0], 0, 1), equalities=eqs([(0, 0, 1.0)], [np.inf]))], "addRows"),
        # Integer columns numbered past the model (a broken numbering).
        (lambda e: [block(e.VariableSeries.binary(5, index(2)))], "changeColsIntegrality"),
    ],
)
def test_refused_calls_raise(engine, highs, blocks, call_name):
    with pytest.raises(RuntimeError, match=rf"^Highs\.{call_name} returned HighsStatus\.kError$"):
        engine.HighsAdapter(highs).add_blocks(blocks(engine))


def test_to_series_reads_the_callers_variables(engine, highs):
    stamps = index(4)
    x = [highs.addVariable(lb=-k, ub=k + 1) for k in range(4)]
    highs.addIntegral(lb=0, ub=3)
    a = engine.HighsAdapter(highs)
    s = a.to_series(
        {stamps[3]: x[0], stamps[1]: x[2], stamps[0]: x[3], stamps[2]: highspy.highs.highs_var(4, highs)}
    )
    assert s.cols.tolist() == [3, 2, 4, 0]
    assert s.lb.tolist() == [-3, -2, 0, 0] and s.ub.tolist() == [4, 3, 3, 1]
    assert s.is_integer.tolist() == [False] * 4 and s.index.equals(stamps)


def test_to_series_refuses_unbounded_variables(engine, highs):
    x = highs.addVariable(lb=0)  # no upper bound
    with pytest.raises(ValueError, match="^input variables need finite bounds$"):
        engine.HighsAdapter(highs).to_series({index(1)[0]: x})


def test_to_series_of_a_variable_at_several_timestamps(engine, highs):
    # A flat load: every step reads the same column.
    x, y = highs.addVariable(lb=-1, ub=1), highs.addVariable(lb=0, ub=2)
    check_read_at_several_timestamps(engine.HighsAdapter(highs), x, y)


def test_to_series_refuses_the_variables_of_another_model(engine, highs):
    # The other model's columns 0..3 exist in this one too: read by number,
    # they would silently stand for this model's columns.
    own_columns(highs, [0] * 4, [1] * 4)
    stamps = index(4)
    other = highspy.Highs()
    theirs = {t: other.addVariable(lb=0, ub=5) for t in stamps}
    gone = highspy.Highs()
    dropped = {stamps[2]: gone.addVariable(lb=0, ub=1)}  # its model no longer exists
    del gone
    gc.collect()
    cases = [
        (theirs, stamps[0]),
        ({**theirs, stamps[0]: highspy.highs.highs_var(0, highs)}, stamps[1]),
        ({stamps[0]: highspy.highs.highs_var(0, highs), **dropped}, stamps[2]),
    ]
    check_refused_as_foreign(engine.HighsAdapter(highs), cases, "highspy.Highs")


@pytest.mark.parametrize(
    "stamps",
    [
        index(5),
        pd.date_range("2024-03-31", periods=5, freq="h", tz="Europe/Stockholm"),  # across the clock change
        pd.date_range("2024-01-01", periods=5, freq="D", tz="UTC"),
        pd.date_range("2024-01-01", periods=5, freq="h"),  # naive
        # Python datetimes of one zoneinfo zone compare by wall time, so an
        # autumn hour would be one key twice: the spring change instead.
        pd.date_range("2024-03-31", periods=5, freq="h", tz="Europe/Oslo").to_pydatetime().tolist(),
    ],
)
def test_round_trip(engine, highs, stamps):
    own_columns(highs, [-1, -2, -3, -4, -5], [1, 2, 3, 4, 5])
    series = engine.HighsAdapter(highs).to_series(
        {t: highspy.highs.highs_var(c, highs) for t, c in zip(stamps, [4, 0, 3, 1, 2])}
    )
    a = engine.HighsAdapter(highs)
    variables = a.to_variables(series)
    assert list(variables) == list(pd.DatetimeIndex(stamps).to_pydatetime())
    assert [int(v) for v in variables.values()] == [4, 0, 3, 1, 2]
    assert all(isinstance(v, highspy.highs.highs_var) and v.highs == highs for v in variables.values())
    back = a.to_series(variables)
    assert same_series(back, series)


def test_the_repeated_autumn_hour_keeps_both_variables(engine, highs):
    # Datetimes of one zoneinfo zone (what pandas 3 hands out) compare by
    # wall time: the second copy is keyed by its fixed offset, so the keys
    # are the index's instants.
    stamps = pd.date_range("2024-10-27 01:00", periods=3, freq="h", tz="Europe/Oslo")
    own_columns(highs, [0, 0, 0], [1, 1, 1])
    series = engine.VariableSeries(np.array([0, 1, 2]), np.zeros(3), np.ones(3), np.zeros(3, bool), stamps)
    got = engine.HighsAdapter(highs).to_variables(series)
    assert [int(v) for v in got.values()] == [0, 1, 2]
    assert [k.timestamp() for k in got] == [s.timestamp() for s in stamps]
    assert all(isinstance(k, dt.datetime) for k in got)


def test_repeated_timestamps_keep_every_variable_or_refuse(engine, highs):
    # Slots of a value-condition select share their period's timestamp.
    own_columns(highs, [0, 0, 0], [1, 1, 1])
    stamps = pd.DatetimeIndex([index(2)[0], index(2)[0], index(2)[1]])
    same_column = engine.VariableSeries(
        np.array([1, 1, 2]), np.zeros(3), np.ones(3), np.zeros(3, bool), stamps
    )
    assert {t: int(v) for t, v in engine.HighsAdapter(highs).to_variables(same_column).items()} == {
        stamps[0].to_pydatetime(): 1,
        stamps[2].to_pydatetime(): 2,
    }
    slots = engine.VariableSeries(np.array([0, 1, 2]), np.zeros(3), np.ones(3), np.zeros(3, bool), stamps)
    with pytest.raises(
        ValueError,
        match=r"^series repeats the timestamp 2024-01-01 00:00:00\+01:00 for columns 0 "
        r"and 1; keyed by timestamp, a variable would be lost$",
    ):
        engine.HighsAdapter(highs).to_variables(slots)


def test_both_copies_of_the_repeated_autumn_hour_are_kept(engine, highs):
    # In a ZoneInfo zone the two copies of 02:00 compare equal as datetimes.
    stamps = pd.date_range("2025-10-26 00:00", periods=4, freq="h", tz=ZoneInfo("Europe/Stockholm"))
    own_columns(highs, [0] * 4, [1] * 4)
    vs = engine.VariableSeries(np.arange(4), np.zeros(4), np.ones(4), np.zeros(4, bool), stamps)
    variables = engine.HighsAdapter(highs).to_variables(vs)
    assert [int(v) for v in variables.values()] == [0, 1, 2, 3]
    assert [k.timestamp() for k in variables] == [t.timestamp() for t in stamps]


# ---- solved models ---------------------------------------------------------------


def solve(h):
    h.run()
    assert h.getModelStatus() == highspy.HighsModelStatus.kOptimal
    return h.getInfo().objective_function_value


def fix(h, variables, values):
    """The caller's rows holding its input variables at the data."""
    for v, x in zip(variables.values(), values):
        h.addRow(x, x, 1, np.array([int(v)], np.int32), np.array([1.0]))


def test_daily_energy_cost_solves_to_the_computed_cost(engine, highs, internals):
    case = DailyCost(internals, seed=3)
    inputs = {t: highs.addVariable(lb=0, ub=10) for t in case.stamps}
    a = engine.HighsAdapter(highs)
    blocks, daily = case.blocks(a, a.to_series(inputs))
    a.add_blocks(blocks)
    fix(highs, inputs, case.consumption)
    cost = a.to_variables(daily)
    highs.changeColsCost(2, np.array([int(v) for v in cost.values()], np.int32), np.ones(2))
    assert solve(highs) == pytest.approx(case.expected.sum(), rel=1e-9)
    assert highs.getSolution().col_value[daily.cols[0] :] == pytest.approx(case.expected, rel=1e-9)


def test_exact_daily_maximum_with_binaries(engine, highs, internals):
    # The exact form of a per-day maximum: y >= x everywhere, and a binary
    # per step that makes y <= x at one step of the day. Maximising y must
    # still give the day's maximum, which only the integer columns ensure.
    rng = np.random.default_rng(5)
    stamps = index(12)
    values = rng.uniform(-3, 3, 12)
    inputs = {t: highs.addVariable(lb=-5, ub=5) for t in stamps}
    a = engine.HighsAdapter(highs)
    x = a.to_series(inputs)
    c0 = a.get_next_available_col()
    groups = np.repeat([0, 1, 2], 4).astype(np.int64)
    y = engine.VariableSeries.continuous(c0, np.full(3, -5.0), np.full(3, 5.0), stamps[::4])
    delta = engine.VariableSeries.binary(c0 + 3, stamps)
    y_at = y.gather(groups, stamps)
    blk = block(
        y,
        delta,
        equalities=internals.sum_per_group([(delta, groups)], 1.0),
        inequalities=engine.InequalitySeries.concatenate(
            [internals.ge(y_at, [x]), internals.le_when(y_at, [x], delta, 1)]
        ),
    )
    a.add_blocks([blk])
    fix(highs, inputs, values)
    highs.changeColsCost(3, y.cols.astype(np.int32), -np.ones(3))
    assert solve(highs) == pytest.approx(-values.reshape(3, 4).max(axis=1).sum(), abs=1e-6)
