"""The run computes canonical series in one pass and names results without
rename's copy; everything else goes through the series library. Both give
what the run written out with pandas' own operators gives, for any input."""

import datetime as dt
import warnings

import numpy as np
import pandas as pd
import pytest
from pipeline_helpers import R, ds, loose, lv, timeline
from reference.period_support import identical

import zedozevaza.bindings._engine as e

A, B = ds("a"), ds("b")
FUNCTIONS = [
    e.Add(inputs=[A, B, lv(0.5)], output=ds("sum")),
    e.Subtract(left=lv(10.0), right=A, output=ds("diff")),
    e.Multiply(left=ds("sum"), right=lv(1.25, "%"), output=ds("prod")),
    e.Divide(numerator=B, denominator=ds("diff", unit="%"), output=ds("quot")),
    e.Constant(value=lv(2.0), resolution="hourly", output=ds("fee")),
    e.Add(inputs=[ds("prod"), ds("quot"), ds("fee")], output=ds("o")),
]


def literal_run(functions, inputs, tl):
    """The run as the series library's operators give it."""
    all_series = {}
    for dataset, value in inputs.items():
        all_series[dataset.id] = tl.align_dataset(value.rename(dataset.id), dataset.resolution)
    for fn in functions:
        values = {
            k: op.value if isinstance(op, e.Level) else all_series[op.id]
            for k, op in fn.input_operands().items()
            if op is not None
        }
        all_series[fn.output.id] = fn.compute(tl, **values).rename(fn.output.id)
    return all_series


class Meter(pd.Series):
    @property
    def _constructor(self):
        return Meter


def variants(tl):
    starts = tl.get_as(R.HOURLY)
    n = len(starts)
    rng = np.random.default_rng(3)
    v = rng.normal(0.0, 10.0, n)

    def with_attrs(s):
        s.attrs["source"] = "meter"
        return s

    return {
        "canonical": pd.Series(v, index=starts),
        "equal index": pd.Series(v, index=starts.copy()),
        "utc index": pd.Series(v, index=starts.tz_convert("UTC")),
        "named index": pd.Series(v, index=starts.rename("time")),
        "int64": pd.Series(np.arange(n), index=starts),
        "float32": pd.Series(v.astype(np.float32), index=starts),
        "big-endian": pd.Series(v.astype(">f8"), index=starts),
        "strided": pd.Series(np.repeat(v, 2)[::2], index=starts),
        "object": pd.Series(list(v), index=starts, dtype=object),
        "nan": pd.Series(np.where(v > 5, np.nan, v), index=starts),
        "zeros": pd.Series(np.zeros(n), index=starts),
        "missing steps": pd.Series(v[::2], index=starts[::2]),
        "extra stamps": pd.Series(
            np.arange(n + 1.0), index=starts.append(pd.DatetimeIndex([starts[-1] + pd.offsets.Minute(15)]))
        ),
        "attrs": with_attrs(pd.Series(v, index=starts)),
        "no duplicate labels": pd.Series(v, index=starts).set_flags(allows_duplicate_labels=False),
        "subclass": Meter(v, index=starts),
        "empty": pd.Series([], dtype=float),
        "shuffled": pd.Series(v, index=starts).sample(frac=1.0, random_state=1),
        "repeated stamp": pd.Series(v, index=starts.insert(3, starts[3])[:n]),
        "microseconds": pd.Series(v, index=starts.as_unit("us")),
        "stamp outside": pd.Series(v, index=starts + dt.timedelta(days=1)),
        "naive": pd.Series(v, index=starts.tz_localize(None)),
        # Sums whose last bits depend on the order and form of the additions.
        "mixed magnitudes": pd.Series(v * 10.0 ** rng.integers(-12, 12, n), index=starts),
        "nan day": pd.Series(np.where(np.arange(n) < 30, np.nan, v), index=starts),
        "infinities": pd.Series(np.where(v > 12, np.inf, np.where(v < -12, -np.inf, v)), index=starts),
        # Extremes of equal numbers: which zero a period keeps.
        "signed zeros": pd.Series(np.where(v > 0, 0.0, -0.0), index=starts),
    }


def assert_same(got, expected):
    assert type(got) is type(expected)
    pd.testing.assert_series_equal(got, expected, check_exact=True, check_freq=True, check_flags=True)
    assert got.attrs == expected.attrs
    # Every bit, which the comparison above leaves out (-0.0 equals 0.0 there).
    if got.dtype == np.float64:
        assert identical(got.to_numpy(), expected.to_numpy())


def assert_run_equals_literal_run(functions, tl, variant):
    """The run of `functions` on the variant (and a canonical second input)
    gives what the literal run gives: the same series, the same error, and
    the library's own warnings (numpy's on an infinite sum, say)."""
    given = variants(tl)
    inputs = {A: given[variant], B: given["canonical"]}
    try:
        with warnings.catch_warnings(record=True) as expected_warnings:
            warnings.simplefilter("always")
            expected = literal_run(functions, inputs, tl)
    except Exception as exc:
        with pytest.raises(type(exc)) as caught:
            e.run_pipeline([loose(*functions)], inputs, timeline=tl)
        assert str(caught.value) == str(exc)
        return
    with warnings.catch_warnings(record=True) as got_warnings:
        warnings.simplefilter("always")
        got = e.run_pipeline([loose(*functions)], inputs, timeline=tl).all_series
    assert [(w.category, str(w.message)) for w in got_warnings] == [
        (w.category, str(w.message)) for w in expected_warnings
    ]
    assert list(got) == list(expected)
    for key in expected:
        assert_same(got[key], expected[key])
    # The caller's series are left as they were.
    assert given[variant].name is None


@pytest.mark.parametrize("zone", ["UTC", "Europe/Stockholm"])
@pytest.mark.parametrize("variant", list(variants(timeline())))
def test_the_run_equals_the_literal_transcription(zone, variant):
    tl = timeline((2025, 3, 29), (2025, 4, 1), zone)
    assert_run_equals_literal_run(FUNCTIONS, tl, variant)


DAYTIME = {"type": "time_of_day", "from_time": "07:00", "to_time": "19:00"}
PERIOD_FUNCTIONS = [
    e.Mask(input=A, condition=DAYTIME, replacement=lv(0.0), output=ds("masked")),
    e.Mask(input=A, condition=DAYTIME, replacement=B, output=ds("masked_by_b")),
    e.Select(
        input=ds("masked"), condition={"type": "highest", "n": 3, "resolution": "daily"}, output=ds("top")
    ),
    e.Select(input=A, condition={"type": "lowest", "n": 2, "resolution": "monthly"}, output=ds("low")),
    e.Aggregate(input=ds("top"), resolution="daily", aggregation_function="mean", output=ds("peak", "daily")),
    e.Aggregate(
        input=ds("top"), resolution="monthly", aggregation_function="sum", output=ds("top_sum", "monthly")
    ),
    *[
        e.Aggregate(input=A, resolution=r, aggregation_function=f, output=ds(f"{f}_{r}", r))
        for f in ("sum", "mean", "max", "min")
        for r in ("daily", "monthly")
    ],
    # Declared finer than the series it gets: its stamps are read.
    e.Aggregate(
        input=ds("a", "quarter_hourly"),
        resolution="daily",
        aggregation_function="sum",
        output=ds("by_stamps", "daily"),
    ),
]


# A month of more than 128 hours and one of a few days, and days across the
# spring clock change: every form of numpy's and the kernels' summation.
@pytest.mark.parametrize("zone", ["UTC", "Europe/Stockholm"])
@pytest.mark.parametrize("variant", list(variants(timeline())))
def test_the_period_functions_equal_the_literal_transcription(zone, variant):
    tl = timeline((2025, 3, 20), (2025, 4, 3), zone)
    assert_run_equals_literal_run(PERIOD_FUNCTIONS, tl, variant)


def compare_in_a_fresh_process(python_subprocess, setup, functions, window, second, report):
    """In a new interpreter: `setup` (lines run before anything is imported),
    then the run of t.<functions> on the canonical input and the `second`
    variant over `window` compared with the literal run; prints 'same' and
    the value of the expression `report`."""
    start, end = window
    return python_subprocess(
        "import sys\n"
        f"sys.path[:0] = {[str(p) for p in __import__('sys').path[:2]]!r}\n"
        + setup
        + "import test_fast_and_literal as t\n"
        "from pipeline_helpers import timeline, loose\n"
        "import zedozevaza.bindings._engine as e\n"
        f"tl = timeline({start!r}, {end!r}, 'Europe/Stockholm')\n"
        "given = t.variants(tl)\n"
        f"inputs = {{t.A: given['canonical'], t.B: given[{second!r}]}}\n"
        f"expected = t.literal_run(t.{functions}, inputs, tl)\n"
        f"got = e.run_pipeline([loose(*t.{functions})], inputs, timeline=tl).all_series\n"
        "for key in expected:\n"
        "    t.assert_same(got[key], expected[key])\n"
        f"print('same', {report})\n"
    )


def test_period_sums_follow_the_library_when_it_reduces_groups_otherwise(python_subprocess):
    # A series library whose grouped sums and means are neither of the forms
    # the run reproduces: the run must give what the library gives.
    out = compare_in_a_fresh_process(
        python_subprocess,
        "from pandas.core.groupby import SeriesGroupBy\n"
        "sum_, mean_ = SeriesGroupBy.sum, SeriesGroupBy.mean\n"
        "SeriesGroupBy.sum = lambda self, *a, **k: sum_(self, *a, **k) + 0.125\n"
        "SeriesGroupBy.mean = lambda self, *a, **k: mean_(self, *a, **k) + 0.125\n",
        "PERIOD_FUNCTIONS",
        ((2025, 3, 20), (2025, 4, 3)),
        "canonical",
        "got['sum_daily'].iloc[0] == sum_(given['canonical'][:24].groupby([0] * 24)).iloc[0] + 0.125",
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "same True"


def test_the_public_series_constructor_serves_when_the_internal_one_is_missing(python_subprocess):
    out = compare_in_a_fresh_process(
        python_subprocess,
        "import pandas.core.internals as internals\ndel internals.SingleBlockManager\n",
        "FUNCTIONS",
        ((2025, 3, 29), (2025, 4, 1)),
        "equal index",
        "len(expected)",
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "same 8"
