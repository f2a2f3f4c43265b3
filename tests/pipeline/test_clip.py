"""Clip: worked examples, the literal form, the compiled model's optimum
against compute in the direction each form is exact for, and the clips of
data by limits that hold variables, which a pipeline run refuses."""

from typing import ClassVar

import numpy as np
import pandas as pd
import pytest
from identity import assert_optimum, fixed_inputs
from pipeline_helpers import ds, loose, lv
from reference import functions as ref
from reference.period_support import Model, R, same_block, timeline, variables

import zedozevaza.bindings._engine as e

VS_NAME = "zedozevaza.bindings._engine.VariableSeries"


def record(minimum=None, maximum=None, resolution="quarter_hourly"):
    def operand(x):
        return None if x is None else e.Level(value=1.0, unit="kW")

    return e.Clip(
        input=e.Dataset(id="in", resolution=resolution, unit="kW"),
        minimum=operand(minimum),
        maximum=operand(maximum),
        output=e.Dataset(id="out", resolution=resolution, unit="kW"),
    )


def limits(minimum=None, maximum=None):
    return {k: v for k, v in (("minimum", minimum), ("maximum", maximum)) if v is not None}


@pytest.fixture(scope="module")
def day():
    return timeline((2024, 10, 27), (2024, 10, 28))


def test_compute_worked_example(day):
    index = day.get_as(R.HOURLY)[:3]
    got = record(0.0).compute(day, input=pd.Series([-1.0, 2.0, np.nan], index=index), minimum=0.0)
    np.testing.assert_array_equal(got.to_numpy(), [0.0, 2.0, np.nan])
    pd.testing.assert_index_equal(got.index, index)


def test_compile_lower_clip_worked_example(day):
    index = day.get_as(R.HOURLY)[:4]
    x = variables(0, 0.0, 10.0, index)
    block = record(5.0).compile(day, 100, False, input=x, minimum=5.0)
    assert block.output.cols.tolist() == [100, 101, 102, 103]
    assert block.output.lb.tolist() == [5.0] * 4 and block.output.ub.tolist() == [10.0] * 4
    (delta,) = block.auxiliaries
    assert delta.cols.tolist() == [104, 105, 106, 107] and delta.is_integer.all()
    assert block.equalities is None
    ineq = block.inequalities
    assert len(ineq.rhs) == 16
    rows = [[] for _ in range(16)]
    for c, r, v in zip(ineq.cols, ineq.rows, ineq.coefs):
        rows[r].append((int(c), float(v)))
    for i in range(4):
        y, xi, d = 100 + i, i, 104 + i
        assert sorted(rows[i]) == sorted([(y, -1.0), (xi, 1.0)]) and ineq.rhs[i] == 0.0  # -y + x <= 0
        assert rows[4 + i] == [(y, -1.0)] and ineq.rhs[4 + i] == -5.0  # -y <= -5
        assert sorted(rows[8 + i]) == sorted([(y, 1.0), (xi, -1.0), (d, -10.0)])  # y - x - 10 d <= 0
        assert ineq.rhs[8 + i] == 0.0
        assert (
            sorted(rows[12 + i]) == sorted([(y, 1.0), (d, 5.0)]) and ineq.rhs[12 + i] == 10.0
        )  # y + 5 d <= 10


# limits given -> (output columns, auxiliaries' column ranges, rows) for T steps at column c, per form
LAYOUTS = {
    ("minimum", True): (0, [], 2),
    ("minimum", False): (0, [(1, 2)], 4),
    ("maximum", True): (0, [], 2),
    ("maximum", False): (0, [(1, 2)], 4),
    ("both", True): (1, [(0, 1)], 4),
    ("both", False): (2, [(0, 1), (1, 2), (3, 4)], 8),
}


@pytest.mark.parametrize("given,convex", LAYOUTS)
def test_column_layout(day, given, convex):
    index = day.get_as(R.QUARTER_HOURLY)
    t, c = len(index), 40
    x = variables(0, -3.0, 3.0, index)
    kw = {
        "minimum": {"minimum": -1.0},
        "maximum": {"maximum": 1.0},
        "both": {"minimum": -1.0, "maximum": 1.0},
    }[given]
    block = record(**kw).compile(day, c, convex, input=x, **kw)
    out, aux, rows = LAYOUTS[given, convex]
    assert block.output.cols.tolist() == list(range(c + out * t, c + (out + 1) * t))
    assert [s.cols.tolist() for s in block.auxiliaries] == [list(range(c + a * t, c + b * t)) for a, b in aux]
    assert len(block.inequalities.rhs) == rows * t and block.equalities is None
    if given == "both":
        # The upper clip's bounds come from the lower clip's output.
        lower = block.auxiliaries[0]
        assert lower.lb.tolist() == [-1.0] * t and lower.ub.tolist() == [3.0] * t
        assert block.output.lb.tolist() == [-1.0] * t and block.output.ub.tolist() == [1.0] * t


KINDS = ["level", "series", "big-endian series", "variable"]
GIVEN = ["minimum", "maximum", "both"]


def limit_of(kind, values, index, model=None):
    if kind == "level":
        return float(values[0])
    if kind == "series":
        return pd.Series(values, index=index)
    if kind == "big-endian series":
        return pd.Series(values.astype(">f8"), index=index)
    if model is None:
        return variables(10_000, values - 1.0, values + 1.0, index)
    return fixed_inputs(model, values, index)


def random_case(tl, seed, given, kind, model=None):
    rng = np.random.default_rng(seed)
    index = tl.get_as(R.QUARTER_HOURLY)
    n = len(index)
    data = pd.Series(np.round(rng.normal(0, 5, n), 2), index=index)
    low, high = np.round(rng.normal(-2, 1, n), 2), np.round(rng.normal(2, 1, n), 2)
    kw = {}
    data_kw = {}
    if given in ("minimum", "both"):
        kw["minimum"] = limit_of(kind, low, index, model)
        data_kw["minimum"] = float(low[0]) if kind == "level" else pd.Series(low, index=index)
    if given in ("maximum", "both"):
        kw["maximum"] = limit_of(kind, high, index, model)
        data_kw["maximum"] = float(high[0]) if kind == "level" else pd.Series(high, index=index)
    return data, kw, data_kw


WINDOWS = {"spring": ((2024, 3, 30, 12), (2024, 4, 1, 3)), "autumn": ((2024, 10, 26, 20), (2024, 10, 28))}


@pytest.mark.parametrize("window", sorted(WINDOWS))
@pytest.mark.parametrize("given", GIVEN)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("convex", [True, False])
def test_equals_the_literal_form(window, given, kind, convex):
    tl = timeline(*WINDOWS[window])
    data, kw, data_kw = random_case(tl, 5, given, kind)
    r = record(**kw)
    pd.testing.assert_series_equal(r.compute(tl, input=data, **data_kw), ref.clip_compute(data, **data_kw))
    x = variables(0, data.to_numpy() - 1.0, data.to_numpy() + 2.0, data.index)
    assert same_block(r.compile(tl, 500, convex, input=x, **kw), ref.clip_compile(500, convex, x, **kw))
    for side, is_max in (("minimum", True), ("maximum", False)):
        if side in kw:
            assert same_block(
                r._compile_one_sided(x, kw[side], 77, convex, is_max=is_max),
                ref.clip_one_sided(x, kw[side], 77, convex, is_max),
            )


# The direction each form is exact for: the one-sided lower clip when the
# objective pushes the output down, the one-sided upper clip when it pushes
# it up; the exact form either way.
EXACT_DIRECTIONS = {
    ("minimum", True): [True],
    ("maximum", True): [False],
    ("minimum", False): [True, False],
    ("maximum", False): [True, False],
    ("both", False): [True, False],
}


@pytest.mark.parametrize("window", sorted(WINDOWS))
@pytest.mark.parametrize(
    "given,convex", [(g, c) for g in GIVEN for c in (True, False) if (g, c) in EXACT_DIRECTIONS]
)
@pytest.mark.parametrize("kind", KINDS)
def test_model_optimum_is_compute(window, given, convex, kind):
    tl = timeline(*WINDOWS[window])
    for minimise in EXACT_DIRECTIONS[given, convex]:
        model = Model()
        data, kw, data_kw = random_case(tl, 17, given, kind, model)
        x = fixed_inputs(model, data.to_numpy(), data.index)
        r = record(**kw)
        block = r.compile(tl, model.h.getNumCol(), convex, input=x, **kw)
        assert_optimum(model, block, r.compute(tl, input=data, **data_kw), minimise=minimise)


@pytest.mark.parametrize("given", GIVEN)
@pytest.mark.parametrize("kind", ["variable", "series"])
def test_a_limit_without_a_value_bounds_nothing(given, kind):
    """compute's clip leaves a step unbounded where the limit is NaN; compile
    takes a variable limit by label, bounding nothing where it lacks the step,
    and a data limit of -inf below or +inf above as no limit."""
    tl = timeline(*WINDOWS["autumn"])
    for minimise in (True, False):
        model = Model()
        data, kw, data_kw = random_case(tl, 17, given, "series")
        x = fixed_inputs(model, data.to_numpy(), data.index)
        keep = np.random.default_rng(3).random(len(data)) < 0.6
        full = dict(data_kw)
        for side, infinity in (("minimum", -np.inf), ("maximum", np.inf)):
            if side not in kw:
                continue
            values = kw[side].to_numpy()
            data_kw[side] = kw[side].where(keep)
            if kind == "variable":
                kw[side] = fixed_inputs(model, values[keep], data.index[keep])
            else:
                kw[side] = pd.Series(np.where(keep, values, infinity), index=data.index)
        r = record(**kw)
        block = r.compile(tl, model.h.getNumCol(), False, input=x, **kw)
        expected = r.compute(tl, input=data, **data_kw)
        assert not expected.equals(r.compute(tl, input=data, **full))  # the missing steps matter
        assert_optimum(model, block, expected, minimise=minimise)


@pytest.mark.parametrize("given", GIVEN)
def test_one_sided_form_in_the_other_direction_reaches_a_bound(given):
    # Only the caller's objective holds a one-sided clip to the clipped value:
    # pushed the other way, the output runs to the bound of its column.
    tl = timeline(*WINDOWS["autumn"])
    model = Model()
    data, kw, data_kw = random_case(tl, 23, given, "series", model)
    x = fixed_inputs(model, data.to_numpy(), data.index)
    block = record(**kw).compile(tl, model.h.getNumCol(), True, input=x, **kw)
    model.add_block(block)
    # A lower clip pushed up, an upper clip pushed down; with both limits the
    # upper clip's output is free below whatever the lower clip does.
    minimise = given != "minimum"
    values = model.optimise(block.output, minimise)
    bound = block.output.lb if minimise else block.output.ub
    np.testing.assert_allclose(values, bound, rtol=1e-9)
    assert not np.allclose(values, record(**kw).compute(tl, input=data, **data_kw).to_numpy())


def test_zero_steps(day):
    index = day.get_as(R.HOURLY)[:0]
    x = variables(0, np.zeros(0), np.zeros(0), index)
    for convex in (True, False):
        block = record(1.0, 2.0).compile(day, 3, convex, input=x, minimum=1.0, maximum=2.0)
        assert len(block.output.cols) == 0 and len(block.inequalities.rhs) == 0


def test_operand_errors(day, python_subprocess):
    index = day.get_as(R.HOURLY)[:4]
    x = variables(0, 0.0, 1.0, index)
    data = pd.Series(np.zeros(4), index=index)
    r = record(0.0)
    with pytest.raises(AssertionError, match="^no variable operand$"):
        r.compile(day, 0, True, input=data, minimum=x)
    with pytest.raises(
        TypeError, match=rf"^Argument 'input' has incorrect type \(expected {VS_NAME}, got NoneType\)$"
    ):
        r._compile_one_sided(None, 1.0, 0, True, is_max=True)
    with pytest.raises(AssertionError, match="^broadcast: expected length 4, got 3$"):
        r.compile(day, 0, True, input=x, minimum=data.iloc[:3])
    with pytest.raises(ValueError, match="^lb and ub must be finite$"):
        r.compile(day, 0, True, input=x, minimum=pd.Series([0.0, np.nan, 0.0, 0.0], index=index))
    code = (
        "import numpy as np, pandas as pd\n"
        "import zedozevaza.bindings._engine as e\n"
        "import datetime as dt\n"
        "tz = e.timezone_from_str('UTC')\n"
        "tl = e.Timeline.build(tz=tz, start_time=dt.datetime(2024, 1, 1, tzinfo=tz),"
        " end_time=dt.datetime(2024, 1, 1, 1, tzinfo=tz), holidays=[])\n"
        "idx = tl.get_as(e.Resolution.QUARTER_HOURLY)\n"
        "x = e.VariableSeries.continuous(0, np.zeros(4), np.ones(4), idx)\n"
        "r = e.Clip(input=e.Dataset(id='a', resolution='quarter_hourly', unit='kW'),"
        " minimum=e.Level(value=0.0, unit='kW'), output=e.Dataset(id='o', resolution='quarter_hourly', unit='kW'))\n"
        "try:\n    r.compile(tl, 0, True, input=pd.Series(np.zeros(4), index=idx), minimum=x)\n"
        "except TypeError as err:\n    print(err)\n"
    )
    out = python_subprocess(code, "-O")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == f"Argument 'input' has incorrect type (expected {VS_NAME}, got Series)"


def test_a_subclass_s_one_sided_compile_applies(day):
    calls = []

    class Recording(e.Clip):
        def _compile_one_sided(self, input, limit, next_available_col, assume_convex, *, is_max):
            calls.append((next_available_col, assume_convex, is_max))
            return super()._compile_one_sided(input, limit, next_available_col, assume_convex, is_max=is_max)

    index = day.get_as(R.HOURLY)
    x = variables(0, -3.0, 3.0, index)
    kw = dict(
        input=e.Dataset(id="in", resolution="hourly", unit="kW"),
        minimum=e.Level(value=0.0, unit="kW"),
        maximum=e.Level(value=1.0, unit="kW"),
        output=e.Dataset(id="out", resolution="hourly", unit="kW"),
    )
    got = Recording(**kw).compile(day, 30, False, input=x, minimum=0.0, maximum=1.0)
    n = len(index)
    assert calls == [(30, False, True), (30 + 2 * n, False, False)]
    assert same_block(got, e.Clip(**kw).compile(day, 30, False, input=x, minimum=0.0, maximum=1.0))


# ---- in a pipeline run -------------------------------------------------------------------

LOAD, CAP, FLOOR = ds("load", unit="kW"), ds("cap", unit="kW"), ds("floor", unit="kW")
MONTHLY_CAP, HOURLY_CAP = ds("monthly-cap", "monthly", "kW"), ds("hourly-cap", "hourly", "kW")


class CountedClip(e.Clip):
    """A caller's subclass: refused as its record is, before its compile runs."""

    compiled: ClassVar[list] = []

    def compile(self, *args, **kwargs):
        CountedClip.compiled.append(self.output.id)
        return super().compile(*args, **kwargs)


def clip_of(input, cls=e.Clip, **limits):
    return cls(input=input, **limits, output=ds("clipped", unit="kW"))


def refusal(input_id, held, kind="Clip"):
    return (
        f"{kind} 'clipped' cannot be compiled: its input '{input_id}' holds data while {held} model "
        "variables, and only model variables are clipped in a model; give the input as model variables "
        f"too (columns fixed to the data's values, for '{input_id}' or for the datasets it is computed from)"
    )


# name: (functions, the caller's datasets given as variables, the refusal)
REFUSED = {
    "maximum": ([clip_of(LOAD, maximum=CAP)], {"cap"}, refusal("load", "its maximum 'cap' holds")),
    "minimum": ([clip_of(LOAD, minimum=FLOOR)], {"floor"}, refusal("load", "its minimum 'floor' holds")),
    "both limits": (
        [clip_of(LOAD, minimum=FLOOR, maximum=CAP)],
        {"floor", "cap"},
        refusal("load", "its minimum 'floor' and maximum 'cap' hold"),
    ),
    "a data minimum, a variable maximum": (
        [clip_of(LOAD, minimum=FLOOR, maximum=CAP)],
        {"cap"},
        refusal("load", "its maximum 'cap' holds"),
    ),
    "a level minimum, a variable maximum": (
        [clip_of(LOAD, minimum=lv(0.0, "kW"), maximum=CAP)],
        {"cap"},
        refusal("load", "its maximum 'cap' holds"),
    ),
    "a computed input": (
        [
            e.Multiply(left=LOAD, right=lv(2.0, "%"), output=ds("doubled", unit="kW")),
            clip_of(ds("doubled", unit="kW"), maximum=CAP),
        ],
        {"cap"},
        refusal("doubled", "its maximum 'cap' holds"),
    ),
    "a monthly limit resampled": (
        [
            e.Resample(input=MONTHLY_CAP, resolution="hourly", output=HOURLY_CAP),
            clip_of(LOAD, maximum=HOURLY_CAP),
        ],
        {"monthly-cap"},
        refusal("load", "its maximum 'hourly-cap' holds"),
    ),
    "a subclass": (
        [clip_of(LOAD, CountedClip, maximum=CAP)],
        {"cap"},
        refusal("load", "its maximum 'cap' holds", "CountedClip"),
    ),
}


def run_refused(case):
    """Runs the case's functions over a day, the caller's datasets as data
    or as variables; returns what the run raised."""
    functions, as_variables, _ = REFUSED[case]
    tl = timeline((2025, 1, 1), (2025, 1, 2))
    produced = {f.output.id for f in functions}
    inputs, col = {}, 0
    for f in functions:
        for op in f.input_operands().values():
            if not isinstance(op, e.Dataset) or op.id in produced:
                continue
            index = tl.get_as(op.resolution)
            if op.id in as_variables:
                inputs[op] = variables(col, -1e4, 1e4, index)
                col += len(index)
            else:
                inputs[op] = pd.Series(np.linspace(-2.0, 2.0, len(index)), index=index)
    try:
        e.run_pipeline([loose(*functions)], inputs, timeline=tl, next_available_col=col)
    except Exception as err:
        return err
    raise AssertionError("the run compiled a clip of data")


@pytest.mark.parametrize("case", REFUSED)
def test_a_run_refuses_a_clip_of_data_by_variables(case):
    err = run_refused(case)
    assert type(err) is NotImplementedError and str(err) == REFUSED[case][2]
    assert CountedClip.compiled == []


def test_the_refusal_is_the_same_without_assertions(python_subprocess):
    # Called directly, compile keeps its own check of the input, which
    # differs with assertions off (test_operand_errors); a run does not.
    out = python_subprocess(
        "import test_clip as t\n"
        "for case in t.REFUSED:\n"
        "    err = t.run_refused(case)\n"
        "    print(f'{type(err).__name__}: {err}')\n",
        "-O",
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        f"NotImplementedError: {message}" for _, _, message in REFUSED.values()
    ]
