"""Targets and argument generators of tools/fuzz.py (imported by its workers).

A case is a pure function of its seed: the seed picks a target and draws its
arguments. About two thirds of the calls are mostly valid (coherent records,
timelines and series with one argument perturbed) so that deep code runs;
the rest mix valid values with junk of every kind.
"""

from __future__ import annotations

import copy
import dataclasses
import datetime as dt
import enum
import gc
import inspect
import json
import math
import os
import pickle
import random
import sys
import threading
import uuid
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pydantic
from engine_internals import engine_internals

import zedozevaza.bindings._engine as E
from zedozevaza.bindings import logic as LOGIC
from zedozevaza.bindings import timed_cache

INTERNALS = engine_internals()
ROOT = Path(os.environ.get("ZZ_FUZZ_ROOT") or Path(__file__).resolve().parent.parent)
TARIFFS = ROOT / "tests" / "records" / "tariffs"

warnings.simplefilter("ignore")

ZONES = [
    "UTC",
    "Europe/Oslo",
    "Europe/Stockholm",
    "America/New_York",
    "Australia/Lord_Howe",
    "Asia/Kathmandu",
    "Pacific/Chatham",
    "America/St_Johns",
    "Pacific/Kiritimati",
    "Etc/GMT+12",
]
BAD_ZONES = [
    "",
    "Nowhere/City",
    "../../etc/passwd",
    "UTC\x00",
    "\ud800",
    "Europe/Oslo ",
    "+01:00",
    "a" * 5000,
    "/usr/share/zoneinfo/UTC",
    "Europe//Oslo",
    ".",
]
RESOLUTIONS = list(E.Resolution)
UNITS = list(E.Unit)
HOLIDAYS = list(E.Holiday)
DATASET_IDS = ["load", "price", "a", "b", "grid-import-energy", "x" * 300, "é", ""]

BIG_INTS = [
    0,
    1,
    -1,
    2,
    7,
    2**31 - 1,
    2**31,
    -(2**31),
    2**32,
    2**53 + 1,
    2**62,
    2**63 - 1,
    -(2**63),
    2**63,
    2**64,
    -(2**64),
    2**64 - 1,
    10**30,
    -(10**30),
    25,
    24,
    60,
    1440,
    10**9,
    -(10**9),
]
FLOATS = [
    0.0,
    -0.0,
    1.0,
    -1.0,
    0.5,
    math.nan,
    -math.nan,
    math.inf,
    -math.inf,
    1e308,
    -1e308,
    5e-324,
    2.0**63,
    -(2.0**63),
    2.0**64,
    1e19,
    9.2e18,
    1e-300,
    3.0,
    24.0,
]
DTYPES = [
    "bool",
    "int8",
    "int16",
    "int32",
    "int64",
    "uint8",
    "uint16",
    "uint32",
    "uint64",
    "float16",
    "float32",
    "float64",
    "longdouble",
    "complex128",
    "object",
    "datetime64[ns]",
    "datetime64[s]",
    "timedelta64[ns]",
    "U3",
    "S2",
    "V8",
    "int64",
    "float64",
    "float64",
    "bool",
    "int64",
]


# ---------------------------------------------------------------------------
# hostile objects
# ---------------------------------------------------------------------------


class Boom(Exception):
    pass


class Evil:
    """An object whose protocol methods raise, lie or mutate other objects."""

    def __init__(self, r: random.Random, plausible=None):
        self.mode = r.choice(["raise", "raise", "huge", "negative", "nan", "wrong", "mutate", "ok"])
        self.plausible = plausible
        self.victims = []  # containers mutated by "mutate"
        self.calls = 0

    def _act(self, default):
        self.calls += 1
        m = self.mode
        if m == "raise":
            raise Boom("evil")
        if m == "mutate" or (m == "ok" and self.victims):
            for v in self.victims:
                try:
                    if isinstance(v, list):
                        v.clear()
                        v.append(None)
                    elif isinstance(v, dict):
                        v.clear()
                    elif callable(v):
                        v()
                except Exception:
                    pass
            return default
        return default

    def __eq__(self, other):
        return self._act(self.mode == "ok")

    def __hash__(self):
        return self._act({"huge": 2**63 + 5, "negative": -1}.get(self.mode, 7)) if self.mode != "wrong" else 7

    def __len__(self):
        return self._act({"huge": 2**63 - 1, "negative": -1, "wrong": 3}.get(self.mode, 2))

    def __index__(self):
        return self._act({"huge": 2**64, "negative": -(2**63), "wrong": 1}.get(self.mode, 1))

    def __int__(self):
        return self.__index__()

    def __float__(self):
        v = {"huge": 1e308, "negative": -1e308, "nan": math.nan, "wrong": 1.0}.get(self.mode, 0.5)
        return self._act(v)

    def __bool__(self):
        return self._act(True)

    def __iter__(self):
        self._act(None)
        yield 1.0
        self._act(None)
        yield Evil(random.Random(self.calls), None)

    def __getitem__(self, i):
        return self._act(1.0)

    def __array__(self, dtype=None, copy=None):
        self._act(None)
        return np.arange(3.0) if self.mode != "wrong" else np.zeros((2, 2), "S1")

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        self._act(None)
        p = object.__getattribute__(self, "plausible")
        if p is not None:
            try:
                return getattr(p, name)
            except Exception:
                pass
        return Evil(random.Random(len(name)), None)

    def __repr__(self):
        return f"Evil({self.mode})"

    def __lt__(self, other):
        return self._act(False)

    __gt__ = __le__ = __ge__ = __lt__

    def __call__(self, *a, **k):
        return self._act(None)


class S(str):
    pass


class L(list):
    pass


class D(dict):
    pass


class Int(int):
    pass


class Flt(float):
    pass


class Arr(np.ndarray):
    pass


class Ser(pd.Series):
    @property
    def _constructor(self):
        return Ser


class BadTz(dt.tzinfo):
    def __init__(self, mode):
        self.mode = mode

    def utcoffset(self, d):
        if self.mode == "raise":
            raise Boom("utcoffset")
        if self.mode == "huge":
            return dt.timedelta(hours=23, minutes=59)
        if self.mode == "none":
            return None
        if self.mode == "wrong":
            return 5
        return dt.timedelta(seconds=d.second if d else 1)

    def dst(self, d):
        return None

    def tzname(self, d):
        return "BAD"

    def __repr__(self):
        return f"BadTz({self.mode})"


# ---------------------------------------------------------------------------
# the generator of one case
# ---------------------------------------------------------------------------


def tz(name):
    return E.timezone_from_str(name)


class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)
        self.np = np.random.default_rng(seed & 0xFFFFFFFFFFFF)
        self._timeline = None
        self._index = None
        self.evils = []
        self.containers = []
        self.zone = self.r.choice(ZONES)
        self.operands = {}  # the input operands of the function record being called

    # -- basics --------------------------------------------------------------
    def chance(self, p):
        return self.r.random() < p

    def pick(self, seq):
        return self.r.choice(seq)

    def length(self):
        return self.pick([0, 1, 2, 3, 4, 5, 7, 8, 16, 24, 96, 100, 1000])

    # -- timelines and indexes -----------------------------------------------
    def timeline(self):
        if self._timeline is None:
            self._timeline = self.new_timeline()
        return self._timeline

    def new_timeline(self):
        r = self.r
        zone = tz(self.zone)
        year = self.pick([1970, 1999, 2020, 2024, 2025, 2026, 2038, 1900, 2262])
        start = dt.datetime(
            min(year, 2261),
            r.randint(1, 12),
            r.randint(1, 28),
            r.choice([0, 0, 1, 2, 23]),
            r.choice([0, 0, 15, 30, 7]),
            tzinfo=zone,
        )
        span = self.pick(
            [
                dt.timedelta(0),
                dt.timedelta(hours=1),
                dt.timedelta(hours=25),
                dt.timedelta(days=3),
                dt.timedelta(days=8),
                dt.timedelta(days=40),
                dt.timedelta(days=366),
                dt.timedelta(minutes=7),
            ]
        )
        if self.chance(0.2):  # a clock change inside the span
            start = dt.datetime(
                self.pick([2024, 2025]), self.pick([3, 10]), self.pick([25, 26, 27, 30, 31]), tzinfo=zone
            )
            span = dt.timedelta(days=self.pick([1, 2, 7]))
        holidays = self.holiday_occurrences(start)
        tl = E.Timeline.build(tz=zone, start_time=start, end_time=start + span, holidays=holidays)
        if self.chance(0.25):
            return self.timeline_subclass()(
                tl.calculate_accessors(tl.get_as(E.Resolution.QUARTER_HOURLY), zone)
                if self.chance(0.5)
                else self._frame_of(tl),
                holidays,
            )
        return tl

    def _frame_of(self, tl):
        idx = tl.get_as(E.Resolution.QUARTER_HOURLY)
        return E.Timeline.calculate_accessors(idx, tz(self.zone))

    def timeline_subclass(self):
        r = self.r

        class TL(E.Timeline):
            pass

        for name in [
            "_match_not",
            "_match_and",
            "_match_or",
            "_match_month",
            "_match_dow",
            "_match_tod",
            "_match_exclude_holidays",
            "match_time_condition",
            "get_as",
            "get_condition_mask",
            "group_values",
            "align_dataset",
            "group_index",
            "build_condition_mask",
        ]:
            if not self.chance(0.3):
                continue
            mode = r.choice(["super", "super", "junk", "raise"])
            base = getattr(E.Timeline, name)
            junk = self.junk_array()

            def override(self, *a, _base=base, _mode=mode, _junk=junk, **k):
                if _mode == "super":
                    return _base(self, *a, **k)
                if _mode == "raise":
                    raise Boom("override")
                return _junk

            setattr(TL, name, override)
        return TL

    def index(self):
        if self._index is None:
            try:
                self._index = self.timeline().get_as(E.Resolution.QUARTER_HOURLY)
            except Exception:
                self._index = pd.date_range("2025-01-01", periods=8, freq="15min", tz="UTC")
        return self._index

    def n(self):
        try:
            return len(self.index())
        except Exception:
            return 0

    def holiday_occurrences(self, around=None):
        around = around or dt.datetime(2025, 1, 1)
        out = []
        for _ in range(self.pick([0, 0, 1, 3])):
            d = (around + dt.timedelta(days=self.r.randint(-2, 20))).date()
            out.append(E.HolidayOccurrence(date=d, holiday=self.pick(HOLIDAYS), timezone=self.zone))
        return out

    # -- arrays --------------------------------------------------------------
    def values(self, dtype, n):
        k = np.dtype(dtype).kind
        if k == "b":
            return self.np.random(n) < 0.5
        if k in "iu":
            info = np.iinfo(dtype)
            a = self.np.integers(max(info.min, -5), min(info.max, 50), n, endpoint=True).astype(dtype)
            if n and self.chance(0.3):
                a[self.r.randrange(n)] = self.pick([info.min, info.max])
            return a
        if k in "fc":
            a = self.np.normal(size=n).astype(dtype)
            if n and self.chance(0.3):
                a[self.r.randrange(n)] = self.pick([np.nan, np.inf, -np.inf, 1e300, -0.0])
            return a
        if k == "M":
            a = (np.datetime64("2025-01-01") + self.np.integers(0, 10**6, n).astype("timedelta64[s]")).astype(
                dtype
            )
            if n and self.chance(0.3):
                a[self.r.randrange(n)] = np.datetime64("NaT")
            return a
        if k == "m":
            return self.np.integers(-10, 10, n).astype(dtype)
        if k == "O":
            return np.array([self.scalar() for _ in range(n)] + [None], dtype=object)[:n]
        return np.zeros(n, dtype)

    def layout(self, a):
        """The same values in another memory layout or byte order."""
        r = self.r
        choice = r.choice(
            [
                "none",
                "none",
                "strided",
                "reversed",
                "bigendian",
                "readonly",
                "misaligned",
                "fortran2d",
                "subclass",
                "0d",
                "2d",
                "3d",
                "col",
                "row",
            ]
        )
        try:
            if choice == "strided":
                b = np.repeat(a, 2)[::2] if a.ndim == 1 else a
            elif choice == "reversed":
                b = a[::-1]
            elif choice == "bigendian":
                b = a.astype(a.dtype.newbyteorder(">" if sys.byteorder == "little" else "<"))
            elif choice == "readonly":
                b = a.copy()
                b.flags.writeable = False
            elif choice == "misaligned" and a.dtype.itemsize > 1 and a.dtype.kind != "O":
                buf = np.zeros(a.nbytes + 1, np.uint8)
                b = np.frombuffer(buf.data, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
                b[...] = a
            elif choice == "fortran2d":
                b = np.asfortranarray(np.stack([a, a], axis=1))
            elif choice == "subclass":
                b = a.view(Arr)
            elif choice == "0d":
                b = np.asarray(a.flat[0] if a.size else a.dtype.type(0)) if a.dtype.kind != "V" else a
            elif choice == "2d":
                b = a.reshape(1, -1)
            elif choice == "3d":
                b = a.reshape(1, -1, 1)
            elif choice == "col":
                b = a.reshape(-1, 1)
            elif choice == "row":
                b = a[None, :]
            else:
                b = a
        except Exception:
            b = a
        return b

    def array(self, dtype=None, n=None):
        dtype = dtype or self.pick(DTYPES)
        n = self.length() if n is None else n
        return self.layout(self.values(dtype, n))

    def junk_array(self):
        return self.array(n=self.pick([0, 1, 3, self.n() if self._timeline else 4, 10**5]))

    def mutate_array(self, a):
        """A valid array with one thing wrong."""
        r = self.r
        n = len(a) if getattr(a, "ndim", 1) else 0
        c = r.choice(["dtype", "layout", "layout", "short", "long", "nan", "list", "series", "empty", "huge"])
        try:
            if c == "dtype":
                return self.layout(a.astype(self.pick(DTYPES)))
            if c == "layout":
                return self.layout(a)
            if c == "short":
                return a[:-1]
            if c == "long":
                return np.concatenate([a, a[:1] if n else np.zeros(1, a.dtype)])
            if c == "nan":
                b = a.astype(float)
                if n:
                    b[r.randrange(n)] = self.pick([np.nan, np.inf, -np.inf, 2.0**63])
                return b
            if c == "list":
                return a.tolist()
            if c == "series":
                return pd.Series(a)
            if c == "empty":
                return a[:0]
            if c == "huge" and a.dtype.kind in "iu":
                b = a.astype(np.int64).copy()
                if n:
                    b[r.randrange(n)] = self.pick([2**63 - 1, -(2**63), 2**62, -1, n, n + 1, 2**31])
                return b
        except Exception:
            pass
        return a

    # -- scalars and junk ------------------------------------------------------
    def scalar(self):
        r = self.r
        c = r.randrange(12)
        if c == 0:
            return self.pick(BIG_INTS)
        if c == 1:
            return self.pick(FLOATS)
        if c == 2:
            return self.pick([None, True, False, "", "x", "hourly", "kWh", "\ud800", b"\xff", 1j, ...])
        if c == 3:
            t = self.pick(["int8", "int64", "uint64", "float32", "float64", "bool", "longdouble", "float16"])
            v = self.pick(BIG_INTS + FLOATS)
            try:
                return np.array(v).astype(t)[()]
            except Exception:
                return np.int64(-1)
        if c == 4:
            return self.pick(
                [Int(self.pick(BIG_INTS)), Flt(self.pick(FLOATS)), S(self.pick(["hourly", "UTC", "x"]))]
            )
        if c == 5:
            return self.evil()
        if c == 6:
            return self.pick(RESOLUTIONS + UNITS + HOLIDAYS[:3])
        if c == 7:
            return self.datetime_value()
        if c == 8:
            return self.pick([pd.NaT, pd.NA, np.datetime64("NaT"), pd.Timestamp("2025-01-01", tz="UTC")])
        if c == 9:
            return self.pick([object(), object, int, E.Timeline, E.VariableSeries, len, lambda *a, **k: None])
        if c == 10:
            return self.pick(ZONES + BAD_ZONES)
        return self.pick(
            [dt.time(6), dt.time(23, 59, 59, 999999), dt.date(2025, 1, 1), dt.timedelta(hours=-1)]
        )

    def evil(self, plausible=None):
        e = Evil(self.r, plausible)
        self.evils.append(e)
        return e

    def datetime_value(self):
        r = self.r
        c = r.randrange(8)
        if c == 0:
            return dt.datetime(2025, 3, 30, 1, 30)  # naive
        if c == 1:
            return dt.datetime(2025, 10, 26, 2, 30, tzinfo=tz(self.zone), fold=r.randint(0, 1))
        if c == 2:
            return self.pick([dt.datetime.min, dt.datetime.max]).replace(tzinfo=dt.UTC)
        if c == 3:
            return dt.datetime(2025, 1, 1, tzinfo=BadTz(self.pick(["raise", "huge", "none", "wrong", "odd"])))
        if c == 4:
            return dt.datetime(self.pick([1, 1677, 1678, 2262, 2263, 9999]), 1, 1, tzinfo=dt.UTC)
        if c == 5:
            return pd.Timestamp("2025-06-01 12:00", tz=self.zone)
        if c == 6:
            return dt.datetime(2025, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=23, minutes=59)))
        return dt.date(2025, 1, 1)

    def series(self, index=None, dtype="float64"):
        index = self.index() if index is None else index
        return pd.Series(self.values(dtype, len(index)), index=index)

    def junk_series(self):
        r = self.r
        n = self.n()
        c = r.randrange(10)
        idx = self.index()
        try:
            if c == 0:
                idx = idx.tz_localize(None) if idx.tz is not None else idx
            elif c == 1:
                idx = idx[self.np.permutation(len(idx))]
            elif c == 2:
                idx = idx.repeat(2)[:n]
            elif c == 3 and n:
                idx = pd.DatetimeIndex(list(idx[:-1]) + [pd.NaT])
            elif c == 4:
                idx = idx.as_unit(self.pick(["s", "ms", "us"]))
            elif c == 5:
                idx = pd.RangeIndex(n)
            elif c == 6:
                idx = idx.tz_convert(self.pick(ZONES)) if idx.tz is not None else idx
            elif c == 7:
                idx = idx[: max(0, n - 1)]
                n = len(idx)
        except Exception:
            pass
        n = len(idx)
        dtype = self.pick(
            [
                "float64",
                "float64",
                "int64",
                "bool",
                "object",
                "float32",
                "Float64",
                "Int64",
                "category",
                "datetime64[ns]",
                "uint64",
            ]
        )
        try:
            if dtype in ("Float64", "Int64"):
                s = pd.Series(
                    self.values("float64" if dtype == "Float64" else "int64", n), index=idx, dtype=dtype
                )
                if n:
                    s.iloc[0] = pd.NA
                return s
            if dtype == "category":
                return pd.Series(pd.Categorical(self.values("int64", n) % 3), index=idx)
            s = pd.Series(self.values(dtype, n), index=idx)
        except Exception:
            s = pd.Series(np.zeros(n), index=idx)
        return Ser(s) if self.chance(0.15) else s

    def junk(self, depth=0):
        r = self.r
        c = r.randrange(16 if depth < 2 else 9)
        if c <= 2:
            return self.scalar()
        if c == 3:
            return self.junk_array()
        if c == 4:
            return self.junk_series()
        if c == 5:
            return self.pick(
                [
                    self.index(),
                    self.index().tz_localize(None) if self.index().tz else self.index(),
                    self.index()[::-1],
                    pd.DatetimeIndex([pd.NaT, pd.NaT]),
                    self.index().values,
                ]
            )
        if c == 6:
            return self.valid_record()
        if c == 7:
            return self.condition(mutate=True)
        if c == 8:
            return self.evil(self.valid_record() if self.chance(0.5) else None)
        if c == 9:
            lst = [self.junk(depth + 1) for _ in range(r.randrange(4))]
            if self.chance(0.2):
                lst.append(lst)
            self.containers.append(lst)
            return L(lst) if self.chance(0.2) else lst
        if c == 10:
            return tuple(self.junk(depth + 1) for _ in range(r.randrange(4)))
        if c == 11:
            d = {}
            for _ in range(r.randrange(3)):
                try:
                    d[self.scalar() if self.chance(0.3) else self.dataset()] = self.junk(depth + 1)
                except Exception:  # an unhashable or hostile key
                    pass
            self.containers.append(d)
            return D(d) if self.chance(0.2) else d
        if c == 12:
            return self.free_record()
        if c == 13:
            if self.chance(0.5):
                return self.timeline()
            return self.timeline_subclass()(self._frame_of(self.timeline()), self.holiday_occurrences())
        if c == 14:
            return self.model_mutated()
        return self.deep_condition()

    # -- records of the model algebra ------------------------------------------
    def variable_series(self, n=None, start=None, index=None):
        index = self.index() if index is None else index
        n = len(index)
        start = self.r.randrange(0, 1000) if start is None else start
        lb = self.np.uniform(-10, 0, n)
        ub = lb + self.np.uniform(0, 10, n)
        c = self.r.randrange(4)
        if c == 0:
            return E.VariableSeries.continuous(start, lb, ub, index)
        if c == 1:
            return E.VariableSeries.binary(start, index)
        return E.VariableSeries(
            np.arange(start, start + n, dtype=np.int64), lb, ub, self.np.random(n) < 0.3, index
        )

    def allocation(self, n=None):
        n = self.n() if n is None else n
        groups = max(1, self.r.randint(1, 6))
        a = np.sort(self.np.integers(0, groups, n)).astype(np.int64)
        if n >= groups:
            a[:groups] = np.arange(groups)
            a.sort()
        return a

    def groups(self):
        # one grouping per case mostly, so slots, groups and series of a call agree
        if getattr(self, "_groups", None) is not None and self.chance(0.85):
            return self._groups
        self._groups = self.new_groups()
        return self._groups

    def new_groups(self):
        x = self.variable_series()
        if self.chance(0.6):
            res = self.pick(RESOLUTIONS)
            try:
                alloc = np.asarray(INTERNALS.period_numbers(self.timeline(), x.index, res), dtype=np.int64)
                idx = self.timeline().get_as(res)
                return E.Groups(x, alloc, idx)
            except Exception:
                pass
        alloc = self.allocation(len(x.cols))
        k = int(alloc.max()) + 1 if len(alloc) else 0
        return E.Groups(x, alloc, pd.date_range("2025-01-01", periods=k, freq="D", tz="UTC"))

    def extremum_condition(self):
        cls = self.pick([E.HighestCondition, E.LowestCondition])
        try:
            return cls(n=self.pick([1, 2, 3, 5, 100]), resolution=self.pick(RESOLUTIONS))
        except Exception:
            return cls.model_construct(n=self.pick(BIG_INTS), resolution=self.pick(RESOLUTIONS))

    def slots(self):
        g = self.groups()
        s = E.Slots.for_groups(g, self.extremum_condition(), self.r.randrange(0, 5000))
        return s

    def term(self, group=False):
        r = self.r
        x = self.variable_series()
        if group:
            alloc = self.allocation(len(x.cols))
            c = r.randrange(4)
            if c == 0:
                return (x, alloc)
            if c == 1:
                return (self.np.normal(size=len(x.cols)), x, alloc)
            if c == 2:
                return E.GroupTerm(self.pick([1.0, -2.0, 0.0]), x, alloc)
            return (r.choice([1.0, np.float64(2.0), 3]), x, alloc)
        c = r.randrange(6)
        if c == 0:
            return x
        if c == 1:
            return (self.np.normal(size=len(x.cols)), x)
        if c == 2:
            return self.pick([2.5, 0.0, -1.0])
        if c == 3:
            return (-1.0, self.np.normal(size=len(x.cols)))
        if c == 4:
            return E.ConstraintTerm(self.pick([1.0, 2.0]), x)
        return (2.0, x)

    def terms(self, group=False):
        lst = [self.term(group) for _ in range(self.r.randrange(0, 4))]
        self.containers.append(lst)
        return lst

    def constraint_series(self, cls=None):
        cls = cls or self.pick([E.EqualitySeries, E.InequalitySeries])
        y = self.variable_series()
        return cls.from_relation(y, self.terms(), rhs=self.pick([0.0, 1.0]), sign=self.pick([1.0, -1.0]))

    def function_block(self):
        x = self.variable_series()
        aux = tuple(self.variable_series() for _ in range(self.r.randrange(3)))
        eq = self.constraint_series(E.EqualitySeries) if self.chance(0.5) else None
        ineq = self.constraint_series(E.InequalitySeries) if self.chance(0.5) else None
        return E.FunctionBlock(x, aux, eq, ineq)

    def grouped_values(self):
        n = self.n()
        return E.GroupedValues(self.values("float64", n), self.allocation(n))

    def valid_record(self):
        makers = [
            self.variable_series,
            self.groups,
            self.slots,
            self.constraint_series,
            self.function_block,
            self.grouped_values,
            lambda: self.term(),
            lambda: self.term(True),
        ]
        try:
            return self.pick(makers)()
        except Exception:
            return None

    def free_record(self):
        """A native record whose fields were never checked (a subclass with a do-nothing __post_init__)."""
        cls = self.pick(
            [
                E.VariableSeries,
                E.Groups,
                E.Slots,
                E.GroupedValues,
                E.FunctionBlock,
                E.EqualitySeries,
                E.InequalitySeries,
                E.GroupTerm,
                E.ConstraintTerm,
                E.ConstraintSeries,
            ]
        )
        Free = FREE.get(cls)
        if Free is None:
            Free = FREE[cls] = type("Free" + cls.__name__, (cls,), {"__post_init__": lambda self: None})
        try:
            base = self.record_of(cls)
            vals = {f.name: getattr(base, f.name) for f in dataclasses.fields(cls)}
        except Exception:
            vals = {f.name: self.junk(2) for f in dataclasses.fields(cls)}
        if vals:
            k = self.pick(list(vals))
            v = vals[k]
            vals[k] = self.mutate_array(v) if isinstance(v, np.ndarray) and self.chance(0.7) else self.junk(2)
        try:
            return Free(**vals)
        except Exception:
            return None

    def record_of(self, cls):
        if cls in (E.VariableSeries,):
            return self.variable_series()
        if cls is E.Groups:
            return self.groups()
        if cls is E.Slots:
            return self.slots()
        if cls is E.GroupedValues:
            return self.grouped_values()
        if cls is E.FunctionBlock:
            return self.function_block()
        if cls in (E.EqualitySeries, E.InequalitySeries, E.ConstraintSeries):
            return self.constraint_series(cls if cls is not E.ConstraintSeries else None)
        if cls is E.GroupTerm:
            t = self.term(True)
            if isinstance(t, E.GroupTerm):
                return t
            return E.GroupTerm(*((1.0,) + t if len(t) == 2 else t))
        if cls is E.ConstraintTerm:
            return E.ConstraintTerm(1.0, self.variable_series())
        if cls is E.ExecutionContext:
            return self.execution_context()
        raise TypeError(cls)

    # -- the pipeline run, solver adapters and the logic module -------------------------
    def execution_context(self):
        """A context holding the inputs of one function record (kept for `fn`)."""
        fn = self._fn = self.function_record()
        series = {}
        try:
            ops = fn.input_operands()
        except Exception:
            ops = {}
        for op in ops.values():
            if isinstance(op, E.Dataset):
                series[op.id] = self.operand_value(
                    op, "VariableSeries | pd.Series" if self.chance(0.3) else "pd.Series"
                )
        if self.chance(0.5):
            try:
                return E.run_pipeline(
                    [],
                    {
                        E.Dataset(id=k, resolution=ops_res(ops, k), unit=ops_unit(ops, k)): v
                        for k, v in series.items()
                    },
                    timeline=self.timeline(),
                    next_available_col=self.r.randrange(5000),
                    assume_convex=self.chance(0.5),
                )
            except Exception:
                pass
        return E.ExecutionContext(self.timeline(), self.r.randrange(5000), series, [], self.chance(0.5))

    def solver_model(self, kind=None):
        kind = kind or self.pick(["highs", "highs", "gurobi", "fake"])
        if kind == "highs":
            import highspy

            h = highspy.Highs()
            h.setOptionValue("output_flag", False)
            return h
        if kind == "gurobi":
            return gurobi_model()
        return self.evil()

    def adapter(self, cls=None):
        cls = cls or self.pick([E.HighsAdapter, E.GurobiAdapter])
        model = (
            self.solver_model("highs" if cls is E.HighsAdapter else "gurobi")
            if self.chance(0.85)
            else self.solver_model("fake")
        )
        return cls(model)

    def adapter_blocks(self, start=0):
        """Blocks an adapter takes in order: new variables, then rows over them."""
        idx = self.index()
        n = len(idx)
        x = E.VariableSeries.continuous(start, np.zeros(n), np.full(n, 10.0), idx)
        blocks = [E.FunctionBlock(output=x)]
        try:
            blocks.append(INTERNALS.linear_combination([x, (2.0, x), 1.5], start + n))
            if self.chance(0.5):
                y = blocks[-1].output
                blocks.append(
                    E.FunctionBlock(
                        output=E.VariableSeries.binary(start + 2 * n, idx),
                        inequalities=E.InequalitySeries.from_relation(y, [x], rhs=0.0, sign=1.0),
                    )
                )
        except Exception:
            pass
        return blocks

    # -- pydantic records --------------------------------------------------------
    def dataset(self):
        return E.Dataset(
            id=self.pick(DATASET_IDS[:5]), resolution=self.pick(RESOLUTIONS), unit=self.pick(UNITS)
        )

    def level(self):
        return E.Level(value=self.pick([0.0, 1.5, -2.0, 1e6]), unit=self.pick(UNITS))

    def condition(self, depth=0, time_only=False, mutate=False):
        r = self.r
        kinds = ["month", "dow", "tod", "holidays"] + (["and", "or", "not"] if depth < 3 else [])
        if not time_only:
            kinds += ["highest", "lowest"]
        k = r.choice(kinds)
        try:
            if k == "month":
                c = E.MonthCondition(months=r.sample(range(1, 13), r.randint(1, 4)))
            elif k == "dow":
                c = E.DayOfWeekCondition(days=r.sample(range(1, 8), r.randint(1, 3)))
            elif k == "tod":
                a, b = r.sample(range(24), 2)
                c = E.TimeOfDayCondition(from_time=dt.time(a, r.choice([0, 15, 59])), to_time=dt.time(b))
            elif k == "holidays":
                c = E.ExcludeHolidaysCondition(holidays=r.sample(HOLIDAYS, r.randint(1, 3)))
            elif k == "not":
                c = E.NotCondition(condition=self.condition(depth + 1, True))
            elif k in ("and", "or"):
                cls = E.AndCondition if k == "and" else E.OrCondition
                c = cls(conditions=[self.condition(depth + 1, True) for _ in range(r.randint(1, 3))])
            else:
                c = self.extremum_condition()
        except Exception:
            c = E.MonthCondition(months=[1])
        if mutate and self.chance(0.5):
            c = self.mutate_model(c)
        return c

    def deep_condition(self):
        r = self.r
        depth = self.pick([50, 500, 3000, 20000, 100000])
        leaf = self.condition(3, True)
        c = leaf
        kind = r.choice(["not", "and", "or", "mixed", "cycle", "wide"])
        if kind == "wide":
            return E.OrCondition.model_construct(conditions=[leaf] * self.pick([1000, 100000]))
        for i in range(depth):
            k = kind if kind != "mixed" else r.choice(["not", "and", "or"])
            if k == "not":
                c = E.NotCondition.model_construct(condition=c)
            else:
                cls = E.AndCondition if k == "and" else E.OrCondition
                c = cls.model_construct(conditions=[c])
        if kind == "cycle":
            inner = c
            while isinstance(getattr(inner, "condition", None), E.NotCondition):
                inner = inner.condition
            inner.__dict__["condition"] = c
        return c

    def mutate_model(self, m):
        """The model with one field replaced by junk, without validation."""
        fields = dict(m.__dict__)
        if fields:
            k = self.pick(list(fields))
            fields[k] = self.junk(2) if self.chance(0.7) else self.pick([None, [], 2**64, "x", -1, math.nan])
        try:
            return type(m).model_construct(**fields)
        except Exception:
            return m

    def function_record(self, cls=None):
        r = self.r
        cls = cls or self.pick(FUNCTION_CLASSES)
        if self.chance(0.6):
            data = copy.deepcopy(VALID_FUNCTIONS[cls.__name__])
            if "condition" in data and self.chance(0.5):
                data["condition"] = self.condition(time_only=cls is E.Mask).model_dump(mode="json")
            try:
                return cls.model_validate(data)
            except Exception:
                pass
        ds = self.dataset
        f = {
            E.Add: lambda: dict(
                inputs=[ds() if self.chance(0.7) else self.level() for _ in range(r.randint(1, 3))]
            ),
            E.Subtract: lambda: dict(left=ds(), right=ds() if self.chance(0.5) else self.level()),
            E.Multiply: lambda: dict(left=ds(), right=ds() if self.chance(0.5) else self.level()),
            E.Divide: lambda: dict(numerator=ds(), denominator=ds() if self.chance(0.5) else self.level()),
            E.Constant: lambda: dict(value=self.level(), resolution=self.pick(RESOLUTIONS)),
            E.Aggregate: lambda: dict(
                input=ds(),
                resolution=self.pick(RESOLUTIONS),
                aggregation_function=self.pick(list(E.Aggregate.AggregationFunction)),
            ),
            E.Resample: lambda: dict(input=ds(), resolution=self.pick(RESOLUTIONS)),
            E.Select: lambda: dict(input=ds(), condition=self.condition()),
            E.Mask: lambda: dict(
                input=ds(),
                condition=self.condition(time_only=True),
                replacement=ds() if self.chance(0.5) else self.level(),
            ),
            E.Clip: lambda: dict(
                input=ds(),
                minimum=self.pick([None, self.level(), ds()]),
                maximum=self.pick([None, self.level(), ds()]),
            ),
            E.Lookup: lambda: dict(
                tier_selector=ds(),
                levels=[1.0, 2.0, 3.0][: r.randint(1, 3)],
                boundaries=sorted(self.np.uniform(0, 10, r.randint(0, 3)).tolist()),
                unit=self.pick(UNITS),
            ),
        }[cls]()
        f["output"] = ds()
        try:
            return cls.model_validate(f)
        except Exception:
            return cls.model_construct(**f)

    def tariff_component(self):
        data = json.loads(self.pick(TARIFF_TEXTS))
        try:
            return E.TariffComponent.model_validate(data)
        except Exception:
            return E.TariffComponent.model_construct(**data)

    def model_of(self, cls):
        if cls in FUNCTION_CLASSES:
            return self.function_record(cls)
        if cls is E.TariffComponent:
            return self.tariff_component()
        if cls is E.Dataset:
            return self.dataset()
        if cls is E.Level:
            return self.level()
        if cls is E.HolidayOccurrence:
            return (
                self.holiday_occurrences()
                or [E.HolidayOccurrence(date=dt.date(2025, 12, 24), holiday=HOLIDAYS[0], timezone="UTC")]
            )[0]
        if cls is E.Range:
            return E.Range(
                minimum=self.pick([None, 0.0, 1.0]), maximum=self.pick([None, 5.0]), unit=self.pick(UNITS)
            )
        names = {
            E.MonthCondition: "month",
            E.DayOfWeekCondition: "dow",
            E.TimeOfDayCondition: "tod",
            E.ExcludeHolidaysCondition: "holidays",
            E.NotCondition: "not",
            E.AndCondition: "and",
            E.OrCondition: "or",
            E.HighestCondition: "highest",
            E.LowestCondition: "lowest",
        }
        for _ in range(30):
            c = self.condition()
            if type(c) is cls:
                return c
        return (
            self.deep_condition()
            if cls in (E.NotCondition, E.AndCondition, E.OrCondition)
            else cls.model_construct()
            if names.get(cls)
            else cls.model_construct()
        )

    def model_mutated(self):
        cls = self.pick(MODEL_CLASSES)
        try:
            return self.mutate_model(self.model_of(cls))
        except Exception:
            return None

    # -- values by parameter name ----------------------------------------------
    def valid_for(self, name, annotation="", owner=None):
        """A plausible value for a parameter, from its name and annotation text."""
        r = self.r
        a = annotation or ""
        if name in self.operands:
            return self.operand_value(self.operands[name], a)
        special = self.valid_for_run(name, a, owner)
        if special is not NOTHING:
            return special
        n = self.n()
        if name in ("timeline", "_timeline"):
            return self.timeline()
        if name in ("index", "timeseries"):
            if "DatetimeIndex | None" in a and self.chance(0.3):
                return None
            return self.index() if self.chance(0.7) else self.timeline().get_as(self.pick(RESOLUTIONS))
        if name == "resolution":
            return self.pick(RESOLUTIONS) if self.chance(0.8) else self.pick(RESOLUTIONS).value
        if name in ("condition", "c"):
            if owner and name == "c":
                want = {
                    "_match_month": E.MonthCondition,
                    "_match_dow": E.DayOfWeekCondition,
                    "_match_tod": E.TimeOfDayCondition,
                    "_match_exclude_holidays": E.ExcludeHolidaysCondition,
                    "_match_and": E.AndCondition,
                    "_match_or": E.OrCondition,
                    "_match_not": E.NotCondition,
                }
                if owner in want:
                    return self.model_of(want[owner])
            if "Highest" in a:
                return self.extremum_condition()
            if self.chance(0.1):
                return self.deep_condition()
            return self.condition(time_only="TimeCondition" in a)
        if name == "agg_func":
            return self.pick(
                [
                    lambda g: g.sum(),
                    lambda g: g.max(),
                    lambda g: g.mean(),
                    lambda g: g.first(),
                    lambda g: g.size(),
                    lambda g: None,
                    lambda g: 1.0,
                    lambda g: g,
                ]
            )
        if name in ("local_tz", "tz"):
            return tz(self.zone) if self.chance(0.8) else dt.UTC
        if name == "holidays":
            return self.holiday_occurrences()
        if name in ("start_time", "end_time"):
            t = dt.datetime(2025, r.randint(1, 12), r.randint(1, 28), tzinfo=tz(self.zone))
            return t + dt.timedelta(days=r.randint(0, 10)) if name == "end_time" else t
        if name in ("timezone",):
            return self.zone
        if name == "x" and owner and owner.startswith("ensure_"):
            return self.values({"ensure_int64": "int64", "ensure_bool": "bool"}.get(owner, "float64"), n)
        if name in ("x", "values"):
            return self.values("float64", n)
        if name == "active":
            return self.pick([0, 1, True, False, 1.0])
        if name == "mask":
            return self.values("bool", n)
        if name == "allocation":
            return self.allocation(n)
        if name == "n":
            return n
        if name == "indices":
            return (
                self.values("bool", n)
                if self.chance(0.3)
                else np.sort(self.np.integers(0, max(n, 1), r.randint(0, n + 1)))
            )
        if name in ("y", "delta", "z", "variables", "w", "thresholds", "factor"):
            if name == "delta":
                return E.VariableSeries.binary(r.randrange(3000, 4000), self.index())
            return self.variable_series()
        if name == "terms":
            return self.terms(group=owner in ("sum_per_group",))
        if name == "t":
            return self.term(group=owner == "_as_group_term")
        if name == "rhs":
            return self.pick([0.0, 1.0, self.values("float64", n)])
        if name == "sign":
            return self.pick([1.0, -1.0])
        if name in ("start_col", "next_available_col", "_next_available_col"):
            return r.randrange(0, 10000)
        if name == "cls":
            return self.pick([E.EqualitySeries, E.InequalitySeries])
        if name == "blocks":
            lst = [self.constraint_series() if self.chance(0.8) else None for _ in range(r.randrange(4))]
            self.containers.append(lst)
            return lst
        if name == "next_block":
            return self.function_block()
        if name in ("input_groups", "groups"):
            return self.groups()
        if name == "cols":
            return (
                np.arange(r.randrange(100), dtype=np.int64)[:n]
                if self.chance(0.2)
                else np.arange(n, dtype=np.int64)
            )
        if name in ("lb", "ub"):
            return np.zeros(n) if name == "lb" else np.ones(n)
        if name == "is_integer":
            return np.zeros(n, bool)
        if name in ("is_highest", "assume_convex", "_assume_convex", "is_max"):
            return self.pick([True, False])
        if name == "components":
            self._components = [self.tariff_component() for _ in range(self.pick([0, 1, 1, 2]))]
            return self._components
        if name == "inputs":
            sets = [d for c in getattr(self, "_components", []) for d in getattr(c, "datasets", [])]
            sets = sets or [self.dataset()]
            return {
                d: self.operand_value(d, "VariableSeries | pd.Series" if self.chance(0.4) else "pd.Series")
                for d in sets
            }
        if name == "ttl_seconds":
            return self.pick([0, 1, 5.0, -1, math.inf])
        if name == "now":
            return self.pick([lambda: 100.0, lambda: 1e300, lambda: math.nan])
        if name in ("key", "value"):
            return self.pick(["a", 1, (1, 2), None, 2.5])
        if name == "_accessors":
            return self._frame_of(self.timeline())
        if name in (
            "input",
            "numerator",
            "denominator",
            "left",
            "right",
            "minimum",
            "maximum",
            "replacement",
            "tier_selector",
            "limit",
            "series",
        ):
            if a == "VariableSeries" or ("VariableSeries" in a and self.chance(0.6)):
                return self.variable_series()
            if "float" in a and self.chance(0.2):
                return self.pick([1.0, 0.0, -2.5])
            return self.series()
        if "Resolution" in a:
            return self.pick(RESOLUTIONS)
        if "bool" in a:
            return self.pick([True, False])
        if "int" in a:
            return r.randrange(100)
        if "float" in a:
            return self.pick([1.0, 0.5])
        if "str" in a:
            return self.pick(["x", "hourly", self.zone])
        return self.junk(1)

    def operand_value(self, op, annotation):
        """An input for a function record's operand: a series (or variables) at the dataset's
        resolution over the case's timeline, a level's value, or nothing."""
        if op is None:
            return None if self.chance(0.7) else self.series()
        if isinstance(op, E.Level):
            return (
                self.pick([op.value, float(op.value), self.series()])
                if "float" in annotation
                else self.series()
            )
        if isinstance(op, E.Dataset):
            try:
                idx = self.timeline().get_as(op.resolution)
            except Exception:
                idx = self.index()
            if "VariableSeries" in annotation and (annotation == "VariableSeries" or self.chance(0.5)):
                return self.variable_series(index=idx)
            return self.series(index=idx)
        return self.junk(1)

    def valid_for_run(self, name, a, owner):
        """Parameters of the pipeline run, the solver adapters and the logic module."""
        r = self.r
        if name == "fn":
            return getattr(self, "_fn", None) or self.function_record()
        if name == "output_id":
            return self.pick(["load", "x", "", "cost"])
        if name == "block":
            return self.function_block()
        if name == "model":
            return self.solver_model("gurobi" if "Model" == a else "highs" if "highspy" in a else None)
        if name == "blocks" and owner in ("add_blocks", "_add_variables", "_add_constraints"):
            return self.adapter_blocks(r.choice([0, 0, 5, 10**6]))
        if name == "variables" and owner == "to_series":
            try:
                a_ = self.adapter(E.HighsAdapter)
                blocks = self.adapter_blocks()
                a_.add_blocks(blocks)
                return a_.to_variables(blocks[0].output)
            except Exception:
                return {}
        if name == "series" and owner == "to_variables":
            return self.variable_series(start=0)
        if name == "constraints":
            return self.constraint_series()
        if name in ("is_equality", "minimising_cost", "use_cache"):
            return self.pick([True, False])
        if name == "num_vars":
            return r.randrange(0, 100)
        if name == "sense":
            return self.pick(["<", "=", ">", "x"])
        if name == "all_variables":
            return []
        if name == "api_key":
            return self.pick(["key", "offline"])
        if name == "tariff_id":
            try:
                return uuid.UUID(json.loads(self.pick(PACKAGE_TARIFFS).read_text())["id"])
            except Exception:
                return uuid.uuid4()
        if name == "data" and owner in LOGIC_METHODS:
            return self.logic_data()
        if name == "variables" and owner in LOGIC_METHODS:
            return {}
        if name == "adapter":
            return self.adapter()
        if name == "components" and owner in LOGIC_METHODS:
            return [self.tariff_component()]
        return NOTHING

    def logic_data(self):
        from zedozevaza import models

        ds = models.Dataset(id="grid-import-energy", resolution="hourly", unit="kWh")
        start = dt.datetime(2025, 1, 1, tzinfo=dt.UTC)
        return {ds: {start + dt.timedelta(hours=h): float(h % 5) for h in range(self.pick([0, 1, 24, 48]))}}

    def perturb(self, value):
        if isinstance(value, np.ndarray) and self.chance(0.6):
            return self.mutate_array(value)
        if isinstance(value, pd.Series) and self.chance(0.6):
            return self.junk_series()
        if isinstance(value, pydantic.BaseModel) and self.chance(0.5):
            return self.mutate_model(value)
        if type(value).__module__ == E.__name__ and dataclasses.is_dataclass(value) and self.chance(0.5):
            return self.free_record()
        if isinstance(value, (int, float)) and not isinstance(value, bool) and self.chance(0.6):
            return self.pick(BIG_INTS + FLOATS)
        if isinstance(value, list) and value and self.chance(0.5):
            v = list(value)
            v[self.r.randrange(len(v))] = self.junk(1)
            return v
        return self.junk()

    def arm_evils(self, extra_victims=()):
        """Point the mutating hostile objects at the containers and objects of this call."""
        for e in self.evils:
            if self.chance(0.5):
                e.victims = list(self.containers) + list(extra_victims)


def _ds(id, resolution="hourly", unit="kWh"):
    return {"id": id, "resolution": resolution, "unit": unit}


# One valid record per function type, as a tariff definition sends it.
VALID_FUNCTIONS = {
    "Constant": {
        "type": "constant",
        "value": {"value": 0.25, "unit": "SEK_per_kWh"},
        "resolution": "hourly",
        "output": _ds("price", unit="SEK_per_kWh"),
    },
    "Add": {
        "type": "add",
        "inputs": [_ds("a"), _ds("b"), {"value": 1.5, "unit": "kWh"}],
        "output": _ds("sum"),
    },
    "Subtract": {"type": "subtract", "left": _ds("a"), "right": _ds("b"), "output": _ds("diff")},
    "Divide": {
        "type": "divide",
        "numerator": _ds("energy"),
        "denominator": {"value": 1.0, "unit": "hours"},
        "output": _ds("power", unit="kW"),
    },
    "Multiply": {
        "type": "multiply",
        "left": _ds("energy"),
        "right": _ds("price", unit="SEK_per_kWh"),
        "output": _ds("cost", unit="SEK"),
    },
    "Aggregate": {
        "type": "aggregate",
        "input": _ds("load", unit="kW"),
        "resolution": "monthly",
        "aggregation_function": "max",
        "output": _ds("peak", "monthly", "kW"),
    },
    "Resample": {
        "type": "resample",
        "input": _ds("fee", "monthly", "SEK"),
        "resolution": "daily",
        "output": _ds("daily_fee", "daily", "SEK"),
    },
    "Select": {
        "type": "select",
        "input": _ds("load", unit="kW"),
        "condition": {"type": "highest", "n": 3, "resolution": "monthly"},
        "output": _ds("top", unit="kW"),
    },
    "Mask": {
        "type": "mask",
        "input": _ds("load", unit="kW"),
        "condition": {"type": "time_of_day", "from_time": "22:00", "to_time": "06:00"},
        "replacement": {"value": 0.0, "unit": "kW"},
        "output": _ds("day_load", unit="kW"),
    },
    "Clip": {
        "type": "clip",
        "input": _ds("load", unit="kW"),
        "minimum": {"value": 0.0, "unit": "kW"},
        "output": _ds("clipped", unit="kW"),
    },
    "Lookup": {
        "type": "lookup",
        "tier_selector": _ds("fuse", "yearly", "A"),
        "levels": [100.0, 200.0, 400.0],
        "boundaries": [16.0, 25.0],
        "unit": "SEK",
        "output": _ds("fee", "yearly", "SEK"),
    },
}

NOTHING = object()
LOGIC_METHODS = (
    "get_input_datasets",
    "_fetch_holidays",
    "_get_active_components",
    "calculate_cost",
    "_add_tariff_cost_to_model",
    "add_to_highs_model",
    "add_to_gurobi_model",
)

FREE = {}
FUNCTION_CLASSES = [
    E.Add,
    E.Subtract,
    E.Multiply,
    E.Divide,
    E.Constant,
    E.Aggregate,
    E.Resample,
    E.Select,
    E.Mask,
    E.Clip,
    E.Lookup,
]
MODEL_CLASSES = [
    c
    for c in vars(E).values()
    if isinstance(c, type) and issubclass(c, pydantic.BaseModel) and c.__module__ == E.__name__
]
TARIFF_TEXTS = [p.read_text(encoding="utf-8") for p in sorted(TARIFFS.glob("*.json"))] or ["{}"]


# ---------------------------------------------------------------------------
# targets
# ---------------------------------------------------------------------------


class Target:
    def __init__(self, name, make, weight=1.0):
        self.name, self.make, self.weight = name, make, weight


def params_of(fn):
    try:
        return list(inspect.signature(fn).parameters.values())
    except (TypeError, ValueError):
        return None


def build_call(g: Gen, fn, params, owner, skip_first=False):
    """Positional and keyword arguments for `params`: valid (40%), valid with one argument
    perturbed (40%), or mostly junk (20%); now and then with a malformed call shape."""
    r = g.r
    args, kwargs = [], {}
    mode = r.random()
    ps = params[1:] if skip_first else params
    for p in ps:
        if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            continue
        if p.default is not p.empty and g.chance(0.3):
            continue
        ann = p.annotation if isinstance(p.annotation, str) else ""
        v = g.valid_for(p.name, ann, owner) if mode < 0.8 or g.chance(0.3) else g.junk()
        if p.kind == p.KEYWORD_ONLY or kwargs or (p.kind == p.POSITIONAL_OR_KEYWORD and g.chance(0.3)):
            kwargs[p.name] = v
        else:
            args.append(v)
    if 0.4 <= mode < 0.8 and (args or kwargs):
        if args and (not kwargs or g.chance(0.5)):
            i = r.randrange(len(args))
            args[i] = g.perturb(args[i])
        else:
            k = g.pick(list(kwargs))
            kwargs[k] = g.perturb(kwargs[k])
    if g.chance(0.05):
        c = r.randrange(4)
        if c == 0 and args:
            args.pop()
        elif c == 1:
            args.append(g.junk())
        elif c == 2:
            kwargs[g.pick(["bogus", "self", "x", "index", "input"])] = g.junk()
        elif c == 3 and args and ps:
            kwargs[ps[0].name] = g.junk()
    return args, kwargs


def ops_res(ops, ident):
    return next((o.resolution for o in ops.values() if isinstance(o, E.Dataset) and o.id == ident), "hourly")


def ops_unit(ops, ident):
    return next((o.unit for o in ops.values() if isinstance(o, E.Dataset) and o.id == ident), "kWh")


_GUROBI_ENV = []


def gurobi_model():
    import gurobipy

    if not _GUROBI_ENV:
        env = gurobipy.Env(empty=True)
        env.setParam("OutputFlag", 0)
        env.start()
        _GUROBI_ENV.append(env)
    return gurobipy.Model(env=_GUROBI_ENV[0])


PACKAGE_TARIFFS = sorted((ROOT / "python" / "zedozevaza" / "tariffs").glob("*.json"))


def method_self(g: Gen, cls):
    if cls in (E.HighsAdapter, E.GurobiAdapter):
        a = g.adapter(cls)
        if g.chance(0.6):
            try:
                a.add_blocks(g.adapter_blocks(a.get_next_available_col()))
            except Exception:
                pass
        return a
    if cls is LOGIC.LogicBindings:
        return cls(g.pick(["key", "offline", ""]))
    if cls is E.Timeline or (isinstance(cls, type) and issubclass(cls, E.Timeline)):
        return g.timeline()
    if isinstance(cls, type) and issubclass(cls, pydantic.BaseModel):
        return g.model_of(cls)
    if cls is timed_cache.TimedCache:
        return timed_cache.TimedCache(g.pick([5, 0, -1]), g.pick([lambda: 1.0, lambda: 100.0]))
    return g.record_of(cls)


def method_target(qual, cls, name, fn, kind):
    """A target calling cls.name with a (mostly valid) instance."""

    def make(g: Gen):
        params = params_of(fn) or []
        if kind in ("classmethod", "staticmethod"):
            bound = getattr(cls, name)
            if kind == "classmethod" and g.chance(0.3):
                # through a subclass, and through the base class of a record family
                sub = type("Sub" + cls.__name__, (cls,), {})
                bound = getattr(sub, name)
            args, kwargs = build_call(
                g,
                bound,
                params,
                name,
                skip_first=kind == "classmethod" and params and params[0].name == "cls",
            )
            return bound, args, kwargs
        try:
            self_ = method_self(g, cls) if g.chance(0.95) else g.junk()
        except Exception:
            self_ = g.junk()
        if g.chance(0.08):
            self_ = g.perturb(self_)
        if isinstance(self_, pydantic.BaseModel) and hasattr(self_, "input_operands"):
            try:
                g.operands = dict(self_.input_operands())
            except Exception:
                pass
        args, kwargs = build_call(g, fn, params, name, skip_first=True)
        if any(p.kind == p.VAR_KEYWORD for p in params):
            for k in g.operands:
                kwargs.setdefault(
                    k,
                    g.valid_for(
                        k, "VariableSeries | pd.Series | float" if "compile" in name else "pd.Series | float"
                    ),
                )
                if g.chance(0.05):
                    kwargs[k] = g.perturb(kwargs[k])
        g.arm_evils([getattr(self_, "clear", None)] if isinstance(self_, timed_cache.TimedCache) else [])
        return fn, [self_] + args, kwargs

    return Target(qual, make)


def attribute_target(qual, cls, name):
    """Reads (and tries to set and delete) an attribute of a valid, unchecked or foreign instance."""

    def make(g: Gen):
        c = g.r.randrange(10)
        if c < 6:
            obj = method_self(g, cls)
        elif c < 8 and dataclasses.is_dataclass(cls):
            obj = g.free_record()
        else:
            obj = g.junk()
        desc = inspect.getattr_static(cls, name, None)
        op = g.pick(["get", "get", "get", "set", "delete"])
        value = g.junk()

        def call(obj, value):
            if op == "get" or desc is None:
                return getattr(obj, name)
            if op == "set":
                return desc.__set__(obj, value) if hasattr(desc, "__set__") else setattr(obj, name, value)
            return desc.__delete__(obj) if hasattr(desc, "__delete__") else delattr(obj, name)

        return call, [obj, value], {}

    return Target(qual, make, 0.5)


RECORD_OPS = [
    "repr",
    "hash",
    "eq",
    "ne",
    "lt",
    "copy",
    "deepcopy",
    "pickle",
    "replace",
    "astuple",
    "match",
    "str",
]


def record_ops_target(qual, cls):
    def make(g: Gen):
        if g.chance(0.5):
            obj = g.free_record() if dataclasses.is_dataclass(cls) else g.junk()
        else:
            obj = method_self(g, cls)
        other = g.pick([obj, g.free_record(), g.valid_record(), g.junk()])
        op = g.pick(RECORD_OPS)
        if g.chance(0.2) and dataclasses.is_dataclass(cls):
            # a record that contains itself, through a list field
            lst = []
            try:
                Free = FREE.get(cls) or type(
                    "Free" + cls.__name__, (cls,), {"__post_init__": lambda self: None}
                )
                FREE[cls] = Free
                names = [f.name for f in dataclasses.fields(cls)]
                obj = Free(**{n: lst for n in names})
                lst.append(obj)
            except Exception:
                pass
        g.arm_evils()

        def call(a, b):
            if op == "repr":
                return repr(a)
            if op == "str":
                return str(a)
            if op == "hash":
                return hash(a)
            if op == "eq":
                return a == b
            if op == "ne":
                return a != b
            if op == "lt":
                return a < b
            if op == "copy":
                return copy.copy(a)
            if op == "deepcopy":
                return copy.deepcopy(a)
            if op == "pickle":
                return pickle.loads(pickle.dumps(a))
            if op == "replace":
                f = g.pick([f.name for f in dataclasses.fields(a)]) if dataclasses.is_dataclass(a) else "x"
                return dataclasses.replace(a, **{f: b})
            if op == "astuple":
                return dataclasses.astuple(a)
            match a:
                case E.VariableSeries(cols, lb):
                    return cols, lb
                case _:
                    return None

        return call, [obj, other], {}

    return Target(qual, make, 0.5)


def constructor_target(qual, cls):
    def make(g: Gen):
        if isinstance(cls, type) and issubclass(cls, pydantic.BaseModel):
            base = g.model_of(cls)
            data = base.model_dump(mode=g.pick(["python", "json"])) if g.chance(0.9) else {}
            if data and g.chance(0.6):
                k = g.pick(list(data))
                data[k] = g.junk(1) if g.chance(0.6) else g.pick([None, [], {}, "x", 2**64, -1, 1e309])
            how = g.pick(["validate", "validate", "kwargs", "json", "construct"])
            if how == "json":
                try:
                    text = json.dumps(data, default=str)
                except Exception:
                    text = "{"
                return cls.model_validate_json, [text], {}
            if how == "kwargs":
                return cls, [], dict(data) if isinstance(data, dict) else {}
            if how == "construct":
                return cls.model_construct, [], dict(data)
            return cls.model_validate, [data], {}
        if dataclasses.is_dataclass(cls):
            names = [f.name for f in dataclasses.fields(cls)]
            try:
                base = g.record_of(cls)
                vals = [getattr(base, n) for n in names]
            except Exception:
                vals = [g.valid_for(n, "", cls.__name__) for n in names]
            if vals and g.chance(0.8):
                i = g.r.randrange(len(vals))
                vals[i] = g.perturb(vals[i])
            if g.chance(0.5):
                return cls, [], dict(zip(names, vals))
            if g.chance(0.1):
                vals = vals + [g.junk()]
            return cls, vals, {}
        if cls is E.Timeline or (isinstance(cls, type) and issubclass(cls, E.Timeline)):
            frame = g._frame_of(g.timeline())
            if g.chance(0.6):
                frame = mutate_frame(g, frame)
            return g.pick([cls, g.timeline_subclass()]), [frame, g.holiday_occurrences()], {}
        if cls is LOGIC.LogicBindings:
            return cls, [g.pick(["key", "offline", "", S("key")]) if g.chance(0.8) else g.junk()], {}
        params = params_of(getattr(cls, "__init__", cls)) or []
        args, kwargs = build_call(g, cls, params, cls.__name__, skip_first=True)
        return cls, args, kwargs

    return Target(qual, make)


def mutate_frame(g: Gen, frame):
    """A calendar table with one column, its index or its dtypes broken."""
    f = frame.copy()
    if not len(f.columns):
        return f
    col = g.pick(list(f.columns))
    c = g.r.randrange(8)
    try:
        if c == 0:
            f[col] = f[col].astype(g.pick(["float64", "int32", "object", "uint8", "int64"]))
        elif c == 1:
            f = f.drop(columns=[col])
        elif c == 2 and len(f):
            f.iloc[g.r.randrange(len(f)), f.columns.get_loc(col)] = g.pick([10**9, -1, 2**62, 99])
        elif c == 3:
            f = f.iloc[g.np.permutation(len(f))]
        elif c == 4:
            f.index = f.index.tz_localize(None) if getattr(f.index, "tz", None) is not None else f.index
        elif c == 5:
            f = f.iloc[::-1]
        elif c == 6:
            f[col] = g.values(g.pick(DTYPES), len(f))
        else:
            f = pd.concat([f, f])
    except Exception:
        pass
    return f


def function_target(qual, fn):
    def make(g: Gen):
        params = params_of(fn)
        if params is None or any(p.kind == p.VAR_POSITIONAL for p in params):
            args = [g.junk() for _ in range(g.r.randrange(4))]
            return fn, args, {}
        args, kwargs = build_call(g, fn, params, fn.__name__)
        g.arm_evils()
        return fn, args, kwargs

    return Target(qual, make)


def enum_target(qual, cls):
    def make(g: Gen):
        v = g.pick([m.value for m in cls] + [g.scalar()])
        return cls, [v], {}

    return Target(qual, make, 0.2)


def own(obj, module):
    return getattr(obj, "__module__", None) == module.__name__


def class_targets(prefix, cls, module):
    out = [constructor_target(f"{prefix}{cls.__name__}()", cls)]
    base = set(dir(pydantic.BaseModel)) if issubclass(cls, pydantic.BaseModel) else set()
    for name, v in vars(cls).items():
        if name in base or (name.startswith("__") and name not in ("__post_init__", "__init__")):
            continue
        if name.startswith("_abc") or name == "__init__" and issubclass(cls, pydantic.BaseModel):
            continue
        qual = f"{prefix}{cls.__name__}.{name}"
        if isinstance(v, classmethod):
            out.append(method_target(qual, cls, name, v.__func__, "classmethod"))
        elif isinstance(v, staticmethod):
            out.append(method_target(qual, cls, name, v.__func__, "staticmethod"))
        elif isinstance(v, (property,)) or type(v).__name__ in ("member_descriptor", "getset_descriptor"):
            out.append(attribute_target(qual, cls, name))
        elif inspect.isfunction(v) or callable(v) and not isinstance(v, type):
            if isinstance(v, (pydantic.fields.FieldInfo,)):
                continue
            out.append(method_target(qual, cls, name, v, "method"))
        elif isinstance(v, type) and issubclass(v, enum.Enum):
            out.append(enum_target(qual, v))
    if dataclasses.is_dataclass(cls):
        out.append(record_ops_target(f"{prefix}{cls.__name__}<ops>", cls))
    elif issubclass(cls, pydantic.BaseModel) or cls is E.Timeline:
        out.append(record_ops_target(f"{prefix}{cls.__name__}<ops>", cls))
    return out


def module_targets(module, prefix):
    out = []
    for name, v in sorted(vars(module).items()):
        if name.startswith("__"):
            continue
        if isinstance(v, type) and own(v, module):
            if issubclass(v, enum.Enum):
                out.append(enum_target(prefix + name, v))
                for mname, m in vars(v).items():
                    if inspect.isfunction(m) and not mname.startswith("_"):
                        out.append(
                            Target(
                                f"{prefix}{name}.{mname}",
                                (
                                    lambda cls, f: (
                                        lambda g: (f, [g.pick(list(cls)) if g.chance(0.8) else g.junk()], {})
                                    )
                                )(v, m),
                                0.3,
                            )
                        )
                continue
            if getattr(v, "_is_protocol", False):
                continue
            out.extend(class_targets(prefix, v, module))
        elif callable(v) and own(v, module) and not isinstance(v, type):
            out.append(function_target(prefix + name, v))
    return out


def discover(only=None, skip=None):
    """Every target, in a fixed order (the order makes the seed -> case mapping); `only` and
    `skip`: comma-separated substrings of the target names to keep or to leave out."""

    def words(text):
        return [w.strip() for w in (text or "").split(",") if w.strip()]

    targets = all_targets()
    if only:
        targets = [t for t in targets if any(k in t.name for k in words(only))]
    if skip:
        targets = [t for t in targets if not any(k in t.name for k in words(skip))]
    if not targets:
        raise SystemExit(f"no target left (targets={only!r}, skip={skip!r})")
    return targets


def all_targets():
    targets = module_targets(E, "_engine.")
    targets += [
        function_target("internals." + name, fn)
        for name, fn in sorted(vars(INTERNALS).items())
        if callable(fn) and not name.startswith("__")
    ]
    targets += module_targets(timed_cache, "timed_cache.")
    targets += module_targets(LOGIC, "logic.")
    # the timeline's condition walks with hostile trees, on plain and subclassed timelines
    targets.append(Target("_engine.Timeline<deep-condition>", deep_condition_case, 3.0))
    targets.append(Target("_engine.Timeline<time-of-day>", time_of_day_case, 2.0))
    targets.append(Target("_engine.TimedCache<reentrant>", timed_cache_case, 2.0))
    targets.append(Target("_engine.run_pipeline<solve>", pipeline_solve_case, 3.0))
    targets.append(Target("logic.LogicBindings<entry>", logic_entry_case, 4.0))
    targets.append(Target("logic.LogicBindings<versions>", logic_versions_case, 3.0))
    return targets


def pipeline_solve_case(g: Gen):
    """A catalogue component compiled over variables, its blocks added to a real (or stand-in)
    solver model through an adapter, solved, and the output read back."""
    comp = g.tariff_component()
    if g.chance(0.2):
        comp = g.mutate_model(comp)
    inputs, col = {}, 0
    for d in getattr(comp, "datasets", None) or []:
        try:
            idx = g.timeline().get_as(d.resolution)
        except Exception:
            idx = g.index()
        if g.chance(0.7):
            n = len(idx)
            inputs[d] = E.VariableSeries.continuous(col, np.zeros(n), np.full(n, 50.0), idx)
            col += n
        else:
            inputs[d] = g.series(index=idx)
    kind = g.pick(["highs", "highs", "gurobi", "fake"])
    cls = E.GurobiAdapter if kind == "gurobi" else E.HighsAdapter
    perturb = g.chance(0.3)

    def run(comp, inputs):
        model = g.solver_model(kind)
        adapter = cls(model)
        given = [E.FunctionBlock(output=v) for v in inputs.values() if isinstance(v, E.VariableSeries)]
        adapter.add_blocks(given)
        ctx = E.run_pipeline(
            [comp],
            inputs,
            timeline=g.timeline(),
            next_available_col=adapter.get_next_available_col(),
            assume_convex=g.chance(0.5),
        )
        blocks = list(ctx.function_blocks)
        if perturb and blocks:
            blocks[g.r.randrange(len(blocks))] = g.perturb(blocks[0])
        adapter.add_blocks(blocks)
        out = ctx.all_series.get(getattr(getattr(comp, "cost", None), "id", None))
        if isinstance(out, E.VariableSeries):
            if kind == "highs":
                model.run()
            elif kind == "gurobi":
                model.optimize()
            variables = adapter.to_variables(out)
            back = adapter.to_series(variables)
            return back
        return out

    return run, [comp, inputs], {}


def deep_condition_case(g: Gen):
    tl = g.timeline() if g.chance(0.4) else g.timeline_subclass()(g._frame_of(g.timeline()), [])
    c = g.deep_condition()
    m = g.pick(
        [
            "match_time_condition",
            "get_condition_mask",
            "build_condition_mask",
            "_match_not",
            "_match_and",
            "_match_or",
        ]
    )
    if m == "get_condition_mask":
        return getattr(tl, m), [g.index(), c], {}
    if m == "build_condition_mask":
        return getattr(tl, m), [g.series(), c], {}
    fn = getattr(tl, m)
    return fn, [c], {}


def time_of_day_case(g: Gen):
    """Times of day built without validation: any hour, minute, type."""
    tl = g.timeline()
    vals = [
        dt.time(g.r.randrange(24), g.r.randrange(60)),
        dt.time(23, 59, 59, 999999),
        dt.time(0),
        dt.time(12, tzinfo=dt.UTC),
    ]
    huge = [g.pick(BIG_INTS), g.pick(FLOATS), g.junk(2), g.evil()]

    class FakeTime:
        def __init__(self, h, m):
            self.hour, self.minute, self.second, self.microsecond = h, m, g.pick([0, 59, 2**63]), 0

    def one():
        c = g.r.randrange(4)
        if c == 0:
            return g.pick(vals)
        if c == 1:
            return FakeTime(g.pick(BIG_INTS + [23, 24, 25]), g.pick(BIG_INTS + [0, 59, 60]))
        return g.pick(huge)

    c = E.TimeOfDayCondition.model_construct(from_time=one(), to_time=one())
    m = g.pick(["_match_tod", "match_time_condition", "get_condition_mask"])
    if m == "get_condition_mask":
        return tl.get_condition_mask, [g.index(), c], {}
    return getattr(tl, m), [c], {}


def timed_cache_case(g: Gen):
    """Keys whose hash or equality re-enter the cache or the clock."""
    TC = timed_cache.TimedCache
    cache = TC(
        g.pick([5, 0, -1, math.nan, math.inf, 1e308]),
        g.pick([lambda: 1.0, lambda: math.nan, lambda: g.junk(2), lambda: 2**64]),
    )
    keys = [g.evil() for _ in range(3)] + [g.scalar() for _ in range(2)]
    for e in g.evils:
        e.victims = [cache.clear, lambda: cache.put("k", 1)]
    ops = []
    for _ in range(g.r.randrange(1, 8)):
        ops.append((g.pick(["put", "get", "clear"]), g.pick(keys), g.junk(2)))

    def run(ops):
        for op, k, v in ops:
            try:
                if op == "put":
                    cache.put(k, v)
                elif op == "get":
                    cache.get(k)
                else:
                    cache.clear()
            except Exception:
                pass
        return cache.get(keys[0])

    return run, [ops], {}


# -- what callers hand LogicBindings, malformed where it enters ---------------


class OffsetDatetime(dt.datetime):
    """A datetime whose own utcoffset answers anything (the base class's checks bypassed)."""

    answer = None

    def utcoffset(self):
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


class ItemsMapping(dict):
    """A dict subclass whose items() mutates it, raises or gives odd pairs."""

    mode = "mutate"

    def items(self):
        if self.mode == "raise":
            raise Boom("items")
        if self.mode == "pairs":
            return [(k,) for k in list(self.keys())] + [42]
        out = list(dict.items(self))
        self.clear()
        return out


class FloatRaises:
    def __float__(self):
        raise Boom("__float__")


class RealFloatRaises(float):
    """Passes as a real number; converting it raises."""

    def __float__(self):
        raise Boom("__float__")


_LOGIC_DATASETS = {}


def _logic_datasets(tariff_id):
    """The input datasets of a catalogue tariff over 2025 (asked once per process)."""
    if tariff_id not in _LOGIC_DATASETS:
        import asyncio

        b = LOGIC.LogicBindings("offline")
        start = dt.datetime(2025, 1, 1, tzinfo=dt.UTC)
        try:
            year = b.get_input_datasets(tariff_id, start, start + dt.timedelta(days=365))
            _LOGIC_DATASETS[tariff_id] = asyncio.run(year)
        except Exception:
            _LOGIC_DATASETS[tariff_id] = []
    return _LOGIC_DATASETS[tariff_id]


def _hashable(x):
    try:
        hash(x)
        return True
    except Exception:
        return False


def odd_instant(g: Gen, base):
    """`base` (an aware UTC datetime) in one of the many shapes a key or bound can take."""
    if not isinstance(base, dt.datetime) or base.tzinfo is not dt.UTC:
        return base
    r = g.r
    c = r.randrange(16)
    if c == 0:
        return base.replace(tzinfo=None)
    if c == 1:
        return base.astimezone(tz(g.pick(ZONES)))
    if c == 2:
        return base.astimezone(dt.timezone(dt.timedelta(minutes=r.randrange(-1439, 1440))))
    if c == 3:
        return pd.Timestamp(base).as_unit(g.pick(["s", "ms", "us", "ns"])).tz_convert(g.pick(ZONES))
    if c == 4:
        return np.datetime64(base.replace(tzinfo=None), g.pick(["s", "us", "ns"]))
    if c == 5:
        return g.pick([base.isoformat(), base.date(), base.timestamp(), None, pd.NaT, b"2025"])
    if c == 6:
        return base.replace(tzinfo=BadTz(g.pick(["raise", "huge", "none", "wrong", "odd"])))
    if c == 7:
        d = OffsetDatetime(base.year, base.month, base.day, base.hour, base.minute, tzinfo=dt.UTC)
        d.answer = g.pick(
            [
                5,
                "x",
                None,
                Boom("utcoffset"),
                dt.timedelta(hours=25),
                dt.timedelta(days=10**8),
                dt.timedelta(days=-(10**8)),
                dt.timedelta(microseconds=1),
                dt.timedelta(0),
            ]
        )
        return d
    if c == 8:
        return g.pick([dt.datetime.min, dt.datetime.max]).replace(
            tzinfo=g.pick(
                [
                    dt.UTC,
                    dt.timezone(dt.timedelta(hours=23, minutes=59)),
                    dt.timezone(-dt.timedelta(hours=23, minutes=59)),
                ]
            )
        )
    if c == 9:
        return base.replace(year=g.pick([1, 1677, 1678, 2262, 2263, 9999]), tzinfo=dt.UTC)
    if c == 10:
        return base + dt.timedelta(minutes=g.pick([1, 15, 30, -30]), microseconds=g.pick([0, 0, 1]))
    if c == 11:
        j = g.junk()
        return j if _hashable(j) else base
    return base


def odd_value(g: Gen):
    return g.pick(
        [
            True,
            False,
            np.float32(1.5),
            np.int8(-3),
            np.uint64(2**64 - 1),
            np.bool_(True),
            np.float16(math.inf),
            np.longdouble(1e300),
            __import__("decimal").Decimal("1.5"),
            __import__("fractions").Fraction(1, 3),
            10**400,
            -(10**400),
            2**63,
            math.nan,
            math.inf,
            -math.inf,
            FloatRaises(),
            RealFloatRaises(1.0),
            complex(1, 1),
            "1.0",
            None,
            np.array(1.0),
            np.array([1.0, 2.0]),
            g.junk(),
        ]
    )


def odd_readings(g: Gen, ds, start, n):
    """Readings of `ds` from `start`, hourly, with odd keys, values, containers."""
    keys = [start + dt.timedelta(hours=h) for h in range(n)]
    values = [float(h % 7) for h in range(n)]
    for _ in range(g.pick([0, 1, 1, 2, 5])):
        if keys and g.chance(0.5):
            i = g.r.randrange(len(keys))
            keys[i] = odd_instant(g, keys[i])
        elif values:
            values[g.r.randrange(len(values))] = odd_value(g)
    if keys and g.chance(0.15):
        # the same instant twice, in another zone
        keys.append(
            keys[0].astimezone(tz(g.pick(ZONES)))
            if isinstance(keys[0], dt.datetime) and keys[0].tzinfo is not None
            else keys[0]
        )
        values.append(1.0)
    shape = g.r.randrange(8)
    if shape == 0:
        try:
            index = pd.DatetimeIndex(keys) if g.chance(0.5) else pd.Index(keys, dtype=object)
            if g.chance(0.5) and isinstance(index, pd.DatetimeIndex) and index.tz is not None:
                index = index.as_unit(g.pick(["s", "ms", "us", "ns"])).tz_convert(g.pick(ZONES))
        except Exception:
            index = pd.Index(keys, dtype=object)
        s = pd.Series(values, index=index, dtype=object if g.chance(0.2) else None)
        if g.chance(0.3) and len(s):
            s.index = g.pick(
                [
                    pd.RangeIndex(len(s)),
                    pd.DatetimeIndex([pd.NaT] * len(s), tz="UTC"),
                    pd.MultiIndex.from_arrays([range(len(s)), range(len(s))]),
                    pd.DatetimeIndex(np.array([10**17] * len(s), dtype="M8[s]")).tz_localize("UTC"),
                    pd.DatetimeIndex(np.array([-(10**17)] * len(s), dtype="M8[ms]")).tz_localize("UTC"),
                ]
            )
        return s
    try:
        d = dict(zip(keys, values))
    except TypeError:  # an unhashable key
        d = {k: v for k, v in zip(keys, values) if _hashable(k)}
    if shape == 1:
        m = ItemsMapping(d)
        m.mode = g.pick(["mutate", "raise", "pairs"])
        return m
    if shape == 2:
        e = g.evil()
        g.containers.append(d)
        d[odd_instant(g, start)] = e
    return d


def _driven(bindings, method, **options):
    """A call of the coroutine `method` of `bindings`, driven to its end in this thread."""

    def run(*args):
        coro = getattr(bindings, method)(*args, **options)
        try:
            for _ in range(100):
                coro.send(None)
        except StopIteration as stop:
            return stop.value
        finally:
            coro.close()
        raise RuntimeError("the coroutine did not finish")

    return run


def logic_entry_case(g: Gen):
    """calculate_cost / add_to_highs_model / get_input_datasets of a catalogue tariff with
    malformed windows, readings and variables, driven to the end."""
    import highspy

    tariff_id = uuid.UUID(json.loads(g.pick(PACKAGE_TARIFFS).read_text())["id"])
    datasets = _logic_datasets(tariff_id)
    hours = g.pick([1, 24, 24, 48])
    base = dt.datetime(2025, g.r.randint(1, 12), g.r.randint(1, 28), tzinfo=dt.UTC)
    start, end = base, base + dt.timedelta(hours=hours)
    if g.chance(0.3):
        start = odd_instant(g, start)
    if g.chance(0.3):
        end = odd_instant(g, end)
    if g.chance(0.05):
        start, end = end, start
    method = g.pick(
        ["calculate_cost", "calculate_cost", "add_to_highs_model", "add_to_highs_model", "get_input_datasets"]
    )
    model = highspy.Highs()
    model.silent()
    data, variables = {}, {}
    for ds in datasets:
        if method == "add_to_highs_model" and g.chance(0.6):
            v = {
                base + dt.timedelta(hours=h): model.addVariable(lb=0.0, ub=g.pick([10.0, 10.0, math.inf]))
                for h in range(hours)
            }
            for _ in range(g.pick([0, 1, 1, 3])):
                if v:
                    k = g.r.choice(list(v))
                    v[odd_instant(g, k)] = v.pop(k)  # odd_instant gives hashable keys
            if g.chance(0.1):
                v = g.pick(
                    [
                        pd.Series(list(v.values()), index=list(v.keys()), dtype=object),
                        ItemsMapping(v),
                        list(v.values()),
                        g.junk(),
                    ]
                )
            variables[ds if g.chance(0.9) else g.pick([ds.id, 7, None])] = v
        elif g.chance(0.95):
            data[ds if g.chance(0.95) else g.pick([ds.id, 7, None])] = odd_readings(g, ds, base, hours)
    b = LOGIC.LogicBindings("offline")
    use_cache = g.chance(0.5)
    if method == "get_input_datasets":
        args = [tariff_id, start, end]
    elif method == "calculate_cost":
        args = [tariff_id, start, end, data]
    else:
        args = [tariff_id, start, end, data, variables, model]
    g.arm_evils()
    return _driven(b, method, use_cache=use_cache), args, {}


_VERSION_SETS = {
    # name: (datasets, functions) of a component, with the resolution of its input
    "hourly-energy": (
        [{"id": "energy", "resolution": "hourly", "unit": "kWh"}],
        [
            {
                "type": "multiply",
                "left": {"id": "energy", "resolution": "hourly", "unit": "kWh"},
                "right": {"value": 1.0, "unit": "SEK_per_kWh"},
                "output": {"id": "cost", "resolution": "hourly", "unit": "SEK"},
            }
        ],
    ),
    "monthly-kw": (
        [{"id": "kw", "resolution": "monthly", "unit": "kW"}],
        [
            {
                "type": "multiply",
                "left": {"id": "kw", "resolution": "monthly", "unit": "kW"},
                "right": {"value": 40.0, "unit": "SEK_per_kW"},
                "output": {"id": "cost", "resolution": "monthly", "unit": "SEK"},
            }
        ],
    ),
    "monthly-fee": (
        [],
        [
            {
                "type": "constant",
                "value": {"value": 285.0, "unit": "SEK"},
                "resolution": "monthly",
                "output": {"id": "cost", "resolution": "monthly", "unit": "SEK"},
            }
        ],
    ),
}


def logic_versions_case(g: Gen):
    """A component in two versions split at a random bound (on or off its periods, written in
    any offset), priced or modelled over a random window with keys around the cut periods,
    far in the past and at the version's bound; registration may refuse the bound."""
    import highspy

    from zedozevaza import api_client

    zone = g.pick(["Europe/Stockholm", "Europe/Stockholm", "Australia/Lord_Howe", "UTC+05:45"])
    name = g.pick(sorted(_VERSION_SETS))
    datasets, functions = _VERSION_SETS[name]
    day = dt.datetime(2025, g.r.randint(1, 12), g.r.randint(1, 28), tzinfo=E.timezone_from_str(zone))
    midnight = day.astimezone(dt.UTC)  # a local midnight: most bounds register
    bound = midnight + dt.timedelta(minutes=g.pick([0, 0, 0, 60, 7, 15, -60, 30]))
    if g.chance(0.2):
        bound = odd_instant(g, bound)
    component = {
        "timezone": zone,
        "datasets": datasets,
        "functions": functions,
        "cost": functions[-1]["output"],
    }
    try:
        tid = api_client.register_tariff(
            {
                "name": "versions",
                "tariff_components": [
                    {**component, "name": "until", "applicable_to": bound},
                    {**component, "name": "from", "applicable_from": bound},
                ],
            }
        )
    except Exception:  # refused bounds, and bounds that are no datetimes
        tid = g.pick(list(api_client._tariffs()))
    start = midnight - dt.timedelta(days=g.pick([0, 1, 12]), minutes=g.pick([0, 15, 30, 7]))
    end = midnight + dt.timedelta(days=g.pick([0, 1, 20]), hours=g.pick([1, 5]))
    if g.chance(0.1):
        tid = api_client._tariffs().get(tid, tid)  # the Tariff where its id belongs
    model = highspy.Highs()
    model.silent()
    data, variables = {}, {}
    method = g.pick(["calculate_cost", "calculate_cost", "add_to_highs_model"])
    for d in datasets:
        public = __import__("zedozevaza.models", fromlist=["Dataset"]).Dataset(**d)
        step = (
            dt.timedelta(hours=1) if d["resolution"] == "hourly" else dt.timedelta(days=g.pick([1, 10, 31]))
        )
        keys = [start - step * k for k in range(1, 3)] + [
            start + step * k for k in range(int((end - start) / step) + 1)
        ]
        keys += [
            g.pick([midnight, bound, start, dt.datetime(1, 1, 2, tzinfo=dt.UTC)])
            for _ in range(g.pick([0, 1, 3]))
        ]
        keys = [k for k in keys if _hashable(k)]
        if method == "add_to_highs_model" and g.chance(0.7):
            variables[public] = {k: model.addVariable(lb=0.0, ub=10.0) for k in keys}
        else:
            values = {k: float(i % 5) for i, k in enumerate(keys)}
            data[public] = (
                pd.Series(values)
                if g.chance(0.3) and all(isinstance(k, dt.datetime) for k in keys)
                else values
            )
        if g.chance(0.05):
            data[d["id"]] = {}
    b = LOGIC.LogicBindings("offline")
    args = [tid, start, end, data] + ([variables, model] if method == "add_to_highs_model" else [])
    return _driven(b, method), args, {}


# ---------------------------------------------------------------------------
# running and describing a case
# ---------------------------------------------------------------------------


def choose(targets, r):
    total = sum(t.weight for t in targets)
    x = r.random() * total
    for t in targets:
        x -= t.weight
        if x <= 0:
            return t
    return targets[-1]


def target_of(targets, seed):
    """The target a seed picks (the first draws of its case)."""
    return choose(targets, Gen(seed).r)


def prepare(targets, seed):
    g = Gen(seed)
    t = choose(targets, g.r)
    try:
        fn, args, kwargs = t.make(g)
    except Exception as e:  # the generator failed: a fault of the harness, not of the modules
        return t, None, (type(e).__name__, str(e)[:200])
    return t, (fn, args, kwargs), None


def describe(v, depth=0):
    try:
        if isinstance(v, np.ndarray):
            return (
                f"ndarray({v.dtype.str},shape={v.shape},strides={v.strides},c={v.flags.c_contiguous},"
                f"w={v.flags.writeable},aligned={v.flags.aligned}{',sub' if type(v) is not np.ndarray else ''})"
            )
        if isinstance(v, pd.Series):
            return f"{type(v).__name__}({v.dtype},n={len(v)},index={describe(v.index, depth + 1)})"
        if isinstance(v, pd.DatetimeIndex):
            return f"DatetimeIndex({v.dtype},n={len(v)},mono={v.is_monotonic_increasing},nat={v.hasnans})"
        if isinstance(v, pd.Index):
            return f"{type(v).__name__}(n={len(v)})"
        if isinstance(v, pd.DataFrame):
            return f"DataFrame({dict(v.dtypes.astype(str))},n={len(v)})"
        if isinstance(v, pydantic.BaseModel):
            if depth > 2:
                return type(v).__name__ + "(...)"
            return f"{type(v).__name__}({', '.join(f'{k}={describe(x, depth + 1)}' for k, x in list(v.__dict__.items())[:6])})"
        if dataclasses.is_dataclass(v) and not isinstance(v, type):
            if depth > 2:
                return type(v).__name__ + "(...)"
            return f"{type(v).__name__}({', '.join(f'{f.name}={describe(getattr(v, f.name), depth + 1)}' for f in dataclasses.fields(v))})"
        if isinstance(v, (list, tuple)):
            if depth > 2:
                return f"{type(v).__name__}[{len(v)}]"
            inner = ", ".join(describe(x, depth + 1) if x is not v else "<self>" for x in v[:5])
            return f"{type(v).__name__}[{inner}{', ...' if len(v) > 5 else ''}]"
        if isinstance(v, dict):
            return f"{type(v).__name__}{{{len(v)}}}"
        if isinstance(v, E.Timeline):
            return f"{type(v).__name__}{'<sub>' if type(v) is not E.Timeline else ''}"
        if isinstance(v, (str, bytes)):
            r = repr(v)
            return r if len(r) < 60 else r[:40] + f"...len={len(v)}"
        if isinstance(
            v, (int, float, complex, type(None), np.generic, dt.date, dt.time, dt.timedelta, enum.Enum)
        ):
            return repr(v)
        if callable(v) and hasattr(v, "__qualname__"):
            return v.__qualname__
        return f"<{type(v).__name__}>"
    except Exception as e:
        return f"<{type(v).__name__}: describe failed {type(e).__name__}>"


def describe_case(targets, seed):
    t, call, err = prepare(targets, seed)
    if call is None:
        return f"{t.name} <generator failed: {err}>"
    fn, args, kwargs = call
    parts = [describe(a) for a in args] + [f"{k}={describe(v)}" for k, v in kwargs.items()]
    return f"{t.name}: {getattr(fn, '__qualname__', fn)}({', '.join(parts)})"


def drive(coro, steps=50):
    """Runs a coroutine by hand: what it awaits gets None sent back (or, now and then, an
    exception thrown in); it is closed when it has not finished."""
    r = random.Random(id(coro) & 0xFF)
    try:
        for i in range(steps):
            if r.random() < 0.1:
                coro.throw(Boom("thrown in"))
            else:
                coro.send(None)
    except (StopIteration, Boom):
        pass
    except Exception:
        pass
    finally:
        try:
            coro.close()
        except Exception:
            pass


def touch(result):
    """Reads a result through, so a result built over freed or foreign memory shows."""
    if hasattr(result, "send") and hasattr(result, "throw"):
        drive(result)
        return
    if isinstance(result, np.ndarray):
        if result.dtype.kind in "biuf":
            result.sum()
        return
    if isinstance(result, (pd.Series, pd.DataFrame, pd.Index)):
        np.asarray(result).copy()
        return
    if dataclasses.is_dataclass(result):
        for f in dataclasses.fields(result):
            touch(getattr(result, f.name))
        return
    if isinstance(result, tuple):
        for x in result[:10]:
            touch(x)


def run_case(targets, seed, thread_stack=0, verbose=False):
    """(target name, outcome) of one case; the outcome is 'ok', an exception name or 'gen:...'.
    With `thread_stack` the call runs on a new thread with that stack (KiB); what the case
    built is released on the calling thread, so only the call itself meets the small stack."""
    out = {}
    t, call, err = prepare(targets, seed)  # built (and later freed) on this thread
    if call is None:
        return t.name, "gen:" + err[0]

    def body():
        fn, args, kwargs = call
        try:
            res = fn(*args, **kwargs)
            out["result"] = res
            touch(res)
            out["outcome"] = "ok"
        except BaseException as e:  # noqa: B036 - every exception is an answer; only crashes count
            if isinstance(e, KeyboardInterrupt):
                raise
            out["outcome"] = type(e).__name__
            out["error"] = e
            if verbose:
                print(f"  raised {type(e).__name__}: {str(e)[:300]}")

    if thread_stack:
        # The collector stays off on the small stack: garbage of earlier cases (deep trees)
        # is freed here, on this thread, not inside the call.
        gc.collect()
        gc.disable()
        old = threading.stack_size(thread_stack * 1024)
        th = threading.Thread(target=body)
        th.start()
        th.join()
        threading.stack_size(old)
        gc.enable()
    else:
        body()
    return t.name, out.get("outcome", "?")
