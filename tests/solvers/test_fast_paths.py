"""The one-pass forms against the library calls they replace: compressed
sparse rows against scipy, the index of to_series against pandas."""

import datetime as dt
import zoneinfo

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from engine_internals import INTERNALS, PROBE_FAILURES
from solvers_helpers import RecordingHighs


def scipy_csr(coefs, rows, cols, shape):
    m = sp.coo_array((coefs, (rows, cols)), shape=shape).tocsr()
    return m.indptr, m.indices, m.data


def identical(a, b):
    return a.shape == b.shape and np.ascontiguousarray(a).tobytes() == np.ascontiguousarray(b).tobytes()


def random_batch(rng, nrows, ncols, nnz, dup_pairs):
    rows = rng.integers(0, nrows, nnz)
    cols = rng.integers(0, ncols, nnz)
    # Make every place unique, then repeat some of them once.
    keys = np.unique(rows * ncols + cols)
    rng.shuffle(keys)
    rows, cols = keys // ncols, keys % ncols
    k = min(dup_pairs, len(keys))
    rows, cols = np.concatenate([rows, rows[:k]]), np.concatenate([cols, cols[:k]])
    order = rng.permutation(len(rows))
    coefs = rng.choice([0.0, -0.0, 1.0, -2.5, 1e-300, 3.3, 1e300], len(rows)) * rng.normal(size=len(rows))
    return coefs[order], rows[order].astype(np.int64), cols[order].astype(np.int64)


@pytest.mark.parametrize("seed", range(30))
def test_csr_matches_scipy(internals, seed):
    rng = np.random.default_rng(seed)
    nrows, ncols = int(rng.integers(1, 60)), int(rng.integers(1, 80))
    # Long rows too, past the short-row sort.
    coefs, rows, cols = random_batch(
        rng, nrows, ncols, int(rng.integers(0, 3 * nrows * 10)), int(rng.integers(0, 20))
    )
    got = internals.csr_fast(coefs, rows, cols, nrows, ncols)
    indptr, indices, data = scipy_csr(coefs, rows, cols, (nrows, ncols))
    assert got is not None
    assert got[0].dtype == np.int32 and got[1].dtype == np.int32 and got[2].dtype == np.float64
    assert np.array_equal(got[0], indptr) and identical(got[1], indices.astype(np.int32))
    assert identical(got[2], data)


def test_csr_of_an_empty_batch(internals):
    empty_i, empty_f = np.zeros(0, np.int64), np.zeros(0)
    indptr, indices, data = internals.csr_fast(empty_f, empty_i, empty_i, 3, 4)
    assert indptr.tolist() == [0, 0, 0, 0] and indices.dtype == np.int32 and data.size == 0


@pytest.mark.parametrize(
    "coefs, rows, cols, nrows, ncols",
    [
        # Three entries at one place, or NaN among two: scipy's sort order
        # could change the sum, so scipy builds these.
        ([1.0, 2.0, 3.0], [0, 0, 0], [1, 1, 1], 1, 2),
        ([np.nan, 2.0], [0, 0], [1, 1], 1, 2),
        ([1.0, np.nan], [0, 0], [1, 1], 1, 2),
        # Out of range or negative: scipy's errors.
        ([1.0], [1], [0], 1, 2),
        ([1.0], [0], [2], 1, 2),
        ([1.0], [-1], [0], 1, 2),
        ([1.0], [0], [-1], 1, 2),
        # Not canonical arrays.
        (np.array([1.0], np.float32), [0], [0], 1, 1),
        ([1.0], np.array([0], np.int32), [0], 1, 1),
        ([1.0, 2.0], [0], [0], 1, 1),
        (np.array([1.0, 0.0, 2.0])[::2], [0, 0], [0, 1], 1, 2),
        (np.array([1.0], ">f8"), [0], [0], 1, 1),
        # Sizes beyond int32 indices.
        ([1.0], [0], [0], 1, 2**31),
    ],
)
def test_csr_leaves_to_scipy(internals, coefs, rows, cols, nrows, ncols):
    def arr(x, dtype):
        return x if isinstance(x, np.ndarray) else np.array(x, dtype)

    assert (
        internals.csr_fast(arr(coefs, np.float64), arr(rows, np.int64), arr(cols, np.int64), nrows, ncols)
        is None
    )


def test_csr_sums_a_pair_bit_for_bit(internals):
    coefs = np.array([0.1, -0.0, 0.2, 0.0, 1e308, 1e308])
    rows = np.zeros(6, np.int64)
    cols = np.array([0, 1, 0, 1, 2, 2], np.int64)
    got = internals.csr_fast(coefs, rows, cols, 1, 3)
    assert identical(got[2], scipy_csr(coefs, rows, cols, (1, 3))[2])
    assert got[2][2] == np.inf


def test_scipy_class_is_recognised(internals, monkeypatch):
    assert internals.is_scipy_coo_array()
    monkeypatch.setattr(sp, "coo_array", type("Mine", (sp.coo_array,), {}))
    assert not internals.is_scipy_coo_array()


_COO_LOOKUP_FAILS_ONCE = (
    INTERNALS
    + """
import sys
import types

import scipy.sparse._coo as coo


class Refusing(types.ModuleType):
    def __getattr__(self, name):
        raise FAILURE(name)


sys.modules["scipy.sparse._coo"] = Refusing(coo.__name__)
try:
    first = internals.is_scipy_coo_array()
except BaseException as e:
    first = type(e).__name__
sys.modules["scipy.sparse._coo"] = coo
print(first, internals.is_scipy_coo_array())
"""
)


@pytest.mark.parametrize("failure, seen", PROBE_FAILURES.items())
def test_a_failure_while_scipy_is_looked_up(python_subprocess, failure, seen):
    # scipy's own class is looked up once per process, so in a fresh one.
    result = python_subprocess(_COO_LOOKUP_FAILS_ONCE.replace("FAILURE", failure))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == seen.split()


OSLO = zoneinfo.ZoneInfo("Europe/Oslo")
PYTZ_STOCKHOLM = pd.date_range("2024-03-30", periods=100, freq="h", tz="Europe/Stockholm")


@pytest.mark.parametrize(
    "timestamps",
    [
        list(PYTZ_STOCKHOLM),  # pytz offsets of both seasons
        list(pd.date_range("2024-10-26", periods=50, freq="h", tz=zoneinfo.ZoneInfo("Europe/Oslo"))),
        list(pd.date_range("2024-01-01", periods=5, freq="D", tz="UTC")),
        list(pd.date_range("2024-01-01", periods=5, freq="D", tz=dt.timezone(dt.timedelta(hours=2)))),
        list(pd.date_range("2024-01-01", periods=5, freq="15min")),  # naive
        [pd.Timestamp("2024-01-01 00:00"), pd.Timestamp("2024-01-02")],  # unit "s"
        list(PYTZ_STOCKHOLM.to_pydatetime()),  # datetime objects
        [pd.Timestamp("2024-01-01", tz="UTC").as_unit("ns"), dt.datetime(2024, 1, 2, tzinfo=dt.UTC)],
        [
            pd.Timestamp("1677-09-22", tz="UTC").as_unit("ns"),
            pd.Timestamp("2262-04-11", tz="UTC").as_unit("ns"),
        ],
        *([t.as_unit(unit) for t in PYTZ_STOCKHOLM[:30]] for unit in ["s", "ms", "us"]),  # each resolution
        [
            pd.Timestamp("2024-01-01", tz="UTC").as_unit("s"),
            pd.Timestamp("2024-01-02", tz="UTC").as_unit("ms"),
        ],
        [
            pd.Timestamp("1500-01-01", tz="UTC").as_unit("us"),
            pd.Timestamp("2024-01-02", tz="UTC").as_unit("us"),
        ],
        [],
        # datetime.datetime objects of one tzinfo, read without pandas parsing each.
        list(pd.date_range("2024-01-01", periods=5, freq="h", tz="UTC").to_pydatetime()),
        [dt.datetime(2024, 1, 1, h, tzinfo=dt.UTC) for h in (3, 1, 2)],  # not in order
        [dt.datetime(2024, 1, 1, h, tzinfo=dt.timezone(dt.timedelta(hours=-5))) for h in range(4)],
        [dt.datetime(2024, 10, 27, 2, 30, fold=f, tzinfo=OSLO) for f in (0, 1)]
        + [dt.datetime(2024, 7, 1, tzinfo=OSLO)],
        [dt.datetime(2024, 1, 1, h) for h in range(4)],  # naive
        [
            dt.datetime(1500, 1, 1, tzinfo=dt.UTC),
            dt.datetime(2024, 1, 1, tzinfo=dt.UTC),
        ],  # beyond nanoseconds
        [dt.datetime(2300, 1, 1), dt.datetime(2024, 1, 1)],
        # Left to pandas: a fraction-of-a-second offset, naive beside aware, a subclass.
        [dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(microseconds=1500)))],
        [dt.datetime(2024, 1, 1, tzinfo=dt.UTC), dt.datetime(2024, 1, 2)],
        [pd.Timestamp("2024-01-01", tz="UTC").to_pydatetime(), pd.Timestamp("2024-01-02", tz="UTC")],
    ],
)
def test_index_matches_pandas(internals, timestamps):
    try:
        expected = pd.DatetimeIndex(timestamps)
    except Exception as error:  # pandas' own refusal is kept
        with pytest.raises(type(error), match=str(error)[:40]):
            internals.datetime_index(timestamps)
        return
    got = internals.datetime_index(timestamps)
    assert got.equals(expected) and got.dtype == expected.dtype and repr(got) == repr(expected)
    assert got.freq == expected.freq and got.name == expected.name


@pytest.mark.parametrize(
    "timestamps",
    [
        [pd.Timestamp("2024-01-01", tz="UTC"), pd.Timestamp("2024-01-02", tz="Europe/Oslo")],
        [dt.datetime(2024, 1, 1, tzinfo=dt.UTC), dt.datetime(2024, 1, 2, tzinfo=OSLO)],
        [
            dt.datetime(2024, 1, 1, tzinfo=dt.UTC),
            dt.datetime(2024, 1, 1, 2, tzinfo=dt.timezone(dt.timedelta(hours=1))),
        ],
        [dt.datetime(2024, 1, 1, 2, tzinfo=OSLO), pd.Timestamp("2024-01-01 00:00", tz="UTC")],
    ],
    ids=["timestamps", "datetimes", "beside-a-fixed-offset", "datetime-beside-timestamp"],
)
def test_keys_in_several_zones_are_indexed_by_their_instants(internals, timestamps):
    """pandas keeps keys in several zones as objects: the index holds their instants in UTC."""
    got = internals.datetime_index(timestamps)
    expected = pd.to_datetime(timestamps, utc=True)
    assert got.equals(expected) and got.dtype == expected.dtype


@pytest.mark.parametrize(
    "error, raised", [(ValueError, False), (KeyboardInterrupt, True), (MemoryError, True)]
)
def test_a_stamp_whose_unit_cannot_be_read(internals, monkeypatch, error, raised):
    # A key of exactly pandas' Timestamp class is read by its unit, zone and
    # value; an Exception there leaves the keys to pandas, an interrupt
    # reaches the caller.
    class Stamp(dt.datetime):
        @property
        def unit(self):
            raise error("unit")

    stamps = [Stamp(2024, 1, 1, tzinfo=dt.UTC), Stamp(2024, 1, 2, tzinfo=dt.UTC)]
    expected = pd.DatetimeIndex(stamps)
    monkeypatch.setattr(pd, "Timestamp", Stamp)
    if raised:
        with pytest.raises(error):
            internals.datetime_index(stamps)
    else:
        pd.testing.assert_index_equal(internals.datetime_index(stamps), expected, exact=True)


def test_index_reads_pandas_at_call_time(engine, monkeypatch):
    built = []
    real = pd.DatetimeIndex

    class Recording(real):
        def __new__(cls, data, *args, **kwargs):
            built.append(len(data))
            return real(data, *args, **kwargs)

    monkeypatch.setattr(pd, "DatetimeIndex", Recording)
    stamps = pd.date_range("2024-01-01", periods=3, freq="D")
    model = RecordingHighs(bounds={0: (0, 1), 1: (0, 2), 2: (0, 3)})
    engine.HighsAdapter(model).to_series(dict(zip(stamps, [0, 1, 2])))
    assert built


def test_csr_of_long_unsorted_rows(internals):
    rng = np.random.default_rng(11)
    cols = np.concatenate([rng.permutation(400)[:300], rng.permutation(400)[:20]]).astype(np.int64)
    rows = np.repeat(np.array([1, 0], np.int64), [200, 120])
    coefs = rng.normal(size=len(cols))
    got = internals.csr_fast(coefs, rows, cols, 2, 400)
    indptr, indices, data = scipy_csr(coefs, rows, cols, (2, 400))
    assert np.array_equal(got[0], indptr) and np.array_equal(got[1], indices) and identical(got[2], data)


@pytest.mark.parametrize(
    "keys",
    [
        # Both copies of the repeated autumn hour compare equal: their dict order is kept.
        [dt.datetime(2024, 10, 27, h, 0, fold=f, tzinfo=OSLO) for h, f in [(3, 0), (2, 1), (1, 0), (2, 0)]],
        [dt.datetime(2024, 1, 1, h, tzinfo=dt.UTC) for h in (5, 0, 3, 1)],
        [dt.datetime(2024, 1, 1, h) for h in (2, 1)],
    ],
)
def test_to_series_orders_keys_as_sorted_does(engine, keys):
    model = RecordingHighs(bounds={c: (0.0, float(c + 1)) for c in range(len(keys))})
    variables = dict(zip(keys, range(len(keys))))
    s = engine.HighsAdapter(model).to_series(variables)
    expected = sorted(variables)
    assert s.cols.tolist() == [variables[k] for k in expected]
    assert s.index.equals(pd.DatetimeIndex(expected)) and s.index.dtype == pd.DatetimeIndex(expected).dtype
