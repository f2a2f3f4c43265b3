"""Mask: worked examples, the literal form, and the compiled model's optimum
against compute."""

import datetime as dt

import numpy as np
import pandas as pd
import pytest
from identity import assert_optimum, fixed_inputs
from reference import functions as ref
from reference.period_support import Model, R, same_block, timeline, variables

import zedozevaza.bindings._engine as e

DAYTIME = {"type": "time_of_day", "from_time": "06:00", "to_time": "22:00"}
CONDITIONS = {
    "daytime": DAYTIME,
    "weekend or January": {
        "type": "or",
        "conditions": [{"type": "day_of_week", "days": [6, 7]}, {"type": "month", "months": [1]}],
    },
    "not daytime on weekdays": {
        "type": "not",
        "condition": {
            "type": "and",
            "conditions": [DAYTIME, {"type": "day_of_week", "days": [1, 2, 3, 4, 5]}],
        },
    },
    "never": {"type": "month", "months": [7]},
    "always": {"type": "month", "months": [3, 4, 10, 11]},
}


def record(condition=DAYTIME, resolution="hourly", replacement=None):
    replacement = replacement or e.Level(value=0.0, unit="kW")
    return e.Mask(
        input=e.Dataset(id="in", resolution=resolution, unit="kW"),
        condition=condition,
        replacement=replacement,
        output=e.Dataset(id="out", resolution=resolution, unit="kW"),
    )


@pytest.fixture(scope="module")
def day():
    return timeline((2024, 10, 28), (2024, 10, 29))


def test_compute_with_a_float_keeps_nan(day):
    index = day.get_as(R.HOURLY)
    values = np.arange(24.0)
    values[[3, 12]] = np.nan  # one unmasked, one masked
    got = record().compute(day, input=pd.Series(values, index=index, name="in"), replacement=-1.0)
    want = np.where((index.hour >= 6) & (index.hour < 22), -1.0, values)
    want[[3, 12]] = np.nan
    np.testing.assert_array_equal(got.to_numpy(), want)
    assert got.name == "in"


def test_compute_with_a_series_matches_by_label(day):
    index = day.get_as(R.HOURLY)
    replacement = pd.Series(100.0 + np.arange(24.0), index=index)[::-1]  # other order, same labels
    got = record().compute(day, input=pd.Series(np.zeros(24), index=index), replacement=replacement)
    daytime = (index.hour >= 6) & (index.hour < 22)
    np.testing.assert_array_equal(got.to_numpy(), np.where(daytime, 100.0 + np.arange(24.0), 0.0))


def rows_of(batch):
    rows = [[] for _ in batch.rhs]
    for c, r, v in zip(batch.cols, batch.rows, batch.coefs):
        rows[r].append((int(c), float(v)))
    return rows


def test_compile_data_input_and_variable_replacement(day):
    index = day.get_as(R.HOURLY)
    data = pd.Series(np.arange(24.0), index=index)
    repl = variables(0, -5.0, 5.0, index)
    block = record().compile(day, 30, True, input=data, replacement=repl)
    daytime = np.flatnonzero((index.hour >= 6) & (index.hour < 22))
    night = np.flatnonzero(~((index.hour >= 6) & (index.hour < 22)))
    y = block.output
    assert y.cols.tolist() == list(range(30, 54))
    np.testing.assert_array_equal(y.lb, np.where(np.isin(np.arange(24), daytime), -5.0, np.arange(24.0)))
    np.testing.assert_array_equal(y.ub, np.where(np.isin(np.arange(24), daytime), 5.0, np.arange(24.0)))
    rows = rows_of(block.equalities)
    # Masked rows first (y - r = 0), then the unmasked ones (y = v), each in step order.
    assert rows == [[(30 + t, 1.0), (t, -1.0)] for t in daytime] + [[(30 + t, 1.0)] for t in night]
    assert block.equalities.rhs.tolist() == [0.0] * len(daytime) + [float(t) for t in night]
    assert block.auxiliaries == () and block.inequalities is None


def test_compile_variable_input_and_replacement(day):
    index = day.get_as(R.HOURLY)
    x, r = variables(0, 0.0, 1.0, index), variables(24, -1.0, 0.0, index)
    block = record().compile(day, 48, False, input=x, replacement=r)
    assert all(len(row) == 2 for row in rows_of(block.equalities))
    assert same_block(block, record().compile(day, 48, True, input=x, replacement=r))


@pytest.mark.parametrize("name,masked", [("never", 0), ("always", 24)])
def test_compile_condition_at_no_or_every_step(day, name, masked):
    index = day.get_as(R.HOURLY)
    x = variables(0, 0.0, 1.0, index)
    block = record(CONDITIONS[name]).compile(day, 24, True, input=x, replacement=2.5)
    rows = rows_of(block.equalities)
    assert sum(len(r) == 1 for r in rows) == masked  # a float replacement fixes the column
    if masked:
        assert (block.output.lb == 2.5).all() and (block.output.ub == 2.5).all()
        assert (block.equalities.rhs == 2.5).all()


def test_compile_replaces_nan_data_where_masked(day):
    index = day.get_as(R.HOURLY)
    data = pd.Series(np.where((index.hour >= 6) & (index.hour < 22), np.nan, 1.0), index=index)
    block = record().compile(day, 0, True, input=data, replacement=variables(100, 0.0, 1.0, index))
    assert np.isfinite(block.output.lb).all()
    with pytest.raises(ValueError, match="^lb and ub must be finite$"):
        record().compile(
            day,
            0,
            True,
            input=data.shift(1, fill_value=1.0).where(index.hour != 3),
            replacement=variables(100, 0.0, 1.0, index),
        )


def test_errors(day):
    index = day.get_as(R.HOURLY)
    x = variables(0, 0.0, 1.0, index)
    with pytest.raises(AssertionError, match="^input has no index$"):
        record().compile(day, 0, True, input=1.0, replacement=x)
    with pytest.raises(AssertionError, match="^Mask replacement must share input's index$"):
        record().compile(
            day, 0, True, input=x, replacement=variables(30, 0.0, 1.0, index + dt.timedelta(hours=1))
        )
    outside = index + dt.timedelta(days=3)
    with pytest.raises(AssertionError, match="^index must be a subset of the timeline$"):
        record().compile(day, 0, True, input=variables(0, 0.0, 1.0, outside), replacement=0.0)
    with pytest.raises(AssertionError, match="^index must be a subset of the timeline$"):
        record().compute(day, input=pd.Series(np.zeros(24), index=outside), replacement=0.0)


WINDOWS = {"spring": ((2024, 3, 29), (2024, 4, 2)), "autumn": ((2024, 10, 25), (2024, 10, 29))}
# (input, replacement): "data" (native or big-endian), "float", "var"
KINDS = [("var", "float"), ("var", "data"), ("var", "big-endian data"), ("var", "var"), ("data", "var")]


def operands(kind, values, index, model=None):
    if kind == "float":
        return 0.5, 0.5
    if kind == "data":
        return pd.Series(values, index=index), pd.Series(values, index=index)
    if kind == "big-endian data":
        return (pd.Series(values.astype(">f8"), index=index),) * 2
    vs = fixed_inputs(model, values, index) if model else variables(5000, values - 1, values + 1, index)
    return vs, pd.Series(values, index=index)


@pytest.mark.parametrize("window", sorted(WINDOWS))
@pytest.mark.parametrize("condition", sorted(CONDITIONS))
@pytest.mark.parametrize("kinds", KINDS)
@pytest.mark.parametrize("resolution", ["quarter_hourly", "hourly"])
def test_equals_the_literal_form(window, condition, kinds, resolution):
    tl = timeline(*WINDOWS[window])
    index = tl.get_as(R(resolution))
    rng = np.random.default_rng(2)
    x, x_data = operands(kinds[0], rng.normal(size=len(index)), index)
    r_value, r_data = operands(kinds[1], rng.normal(size=len(index)), index)
    m = record(CONDITIONS[condition], resolution)
    x_data = x_data.where(rng.random(len(index)) > 0.1)  # NaN steps stay NaN in compute
    pd.testing.assert_series_equal(
        m.compute(tl, input=x_data, replacement=r_data), ref.mask_compute(m, tl, x_data, r_data)
    )
    assert same_block(
        m.compile(tl, 9000, True, input=x, replacement=r_value), ref.mask_compile(m, tl, 9000, x, r_value)
    )


@pytest.mark.parametrize("window", sorted(WINDOWS))
@pytest.mark.parametrize("condition", sorted(CONDITIONS))
@pytest.mark.parametrize("kinds", KINDS)
def test_model_optimum_is_compute(window, condition, kinds):
    tl = timeline(*WINDOWS[window])
    index = tl.get_as(R.QUARTER_HOURLY)
    rng = np.random.default_rng(8)
    m = record(CONDITIONS[condition], "quarter_hourly")
    for minimise in (True, False):
        model = Model()
        x, x_data = operands(kinds[0], np.round(rng.normal(size=len(index)), 3), index, model)
        r_value, r_data = operands(kinds[1], np.round(rng.normal(size=len(index)), 3), index, model)
        block = m.compile(tl, model.h.getNumCol(), minimise, input=x, replacement=r_value)
        assert_optimum(model, block, m.compute(tl, input=x_data, replacement=r_data), minimise=minimise)
