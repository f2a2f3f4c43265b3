"""The control-loop calls of LogicBindings under the catalogue's four-component
Swedish power tariff (monthly subscription; monthly power fee: the mean of the
three highest hourly loads of winter weekday high-load hours, holidays
excluded; transfer fee; energy tax), hourly input, caches warm, at windows of
a day, two days, a week, a month, a year and five years.

- calculate_cost (data as a dict, and as the pandas Series the guide passes)
  against a numpy bill of the same tariff as a competent user writes it (calendar fields read once through pandas' own zone handling,
  per-month sums with np.add.reduceat, the top three per month by one sort),
  and against a tuned pandas bill (the same fields, groupby rank for the top
  three). Floor: what a call taking and returning dicts cannot avoid, the
  caller's dict read into arrays once (by the bindings' own reader), the
  numpy bill, the result dicts built.
- add_to_highs_model against the same model built by hand with highspy's
  vectorised addCols/addRows (the same columns, rows and coefficients,
  checked). Floor: HiGHS's own ingest of the finished arrays. Each run gets a
  fresh model holding the caller's input columns, made outside the timed part.
- Both calls again over a 2-day window moved on by an hour at every call, as
  a control loop re-plans: no window repeats, so nothing the bindings keep
  between calls about a window serves the next.
- Peak traced memory (tracemalloc) of a five-year calculate_cost against the
  numpy bill. tracemalloc sees Python objects and numpy's buffers, not the
  engine's own C++ allocations.
"""

from __future__ import annotations

import asyncio
import ctypes
import datetime
import gc
import tracemalloc
import uuid
from zoneinfo import ZoneInfo

import highspy
import numpy as np
import pandas as pd
import scipy.sparse as sp
from timing import QUICK, Row, drive, interleaved, interleaved_fresh

from zedozevaza import api_client
from zedozevaza.bindings import logic as logic_module
from zedozevaza.bindings.logic import LogicBindings
from zedozevaza.models import Dataset

TARIFF = uuid.UUID("7bf2a4ff-929c-4f67-90dd-be5f461addd3")
ZONE_NAME = "Europe/Stockholm"
ZONE = ZoneInfo(ZONE_NAME)
ENERGY = Dataset(id="grid-import-energy", resolution="hourly", unit="kWh")
UB = 100.0  # the caller's import limit per hour, kWh


def _at(*args):
    return datetime.datetime(*args, tzinfo=ZONE)


WINDOWS = {
    "1 day": (_at(2025, 1, 13), _at(2025, 1, 14)),
    "2 days": (_at(2025, 1, 13), _at(2025, 1, 15)),
    "week": (_at(2025, 1, 13), _at(2025, 1, 20)),
    "month": (_at(2025, 1, 1), _at(2025, 2, 1)),
    "year": (_at(2025, 1, 1), _at(2026, 1, 1)),
    "5 years": (_at(2025, 1, 1), _at(2030, 1, 1)),
}


def tariff_numbers():
    """The tariff's numbers as a user reads them off the catalogue."""
    tariff = asyncio.run(api_client.APIClient(api_key="bench").get_tariff(TARIFF))
    subscription, power, transfer, tax = tariff.tariff_components
    divide, mask, select, _mean, multiply = power.functions
    window = mask.condition.condition.conditions
    return {
        "subscription": subscription.functions[0].value.value,
        "denominator": divide.denominator.value,
        "months": np.array(window[0].months),
        "weekdays": np.array(window[1].days) - 1,  # ISO days to pandas' dayofweek
        "hours": (window[2].from_time.hour, window[2].to_time.hour),
        "holiday_names": [h.value for h in window[3].holidays],
        "n": select.condition.n,
        "power_price": multiply.right.value,
        "transfer": transfer.functions[0].right.value,
        "tax": tax.functions[0].right.value,
        "tax_until": tax.applicable_to,  # the tax component ends there: no tax after it
    }


def holiday_days(numbers, start, end):
    occurrences = asyncio.run(
        api_client.APIClient(api_key="bench").list_holidays(
            start_year=start.year, end_year=end.year, holiday=numbers["holiday_names"]
        )
    )
    return np.array([o.date for o in occurrences], dtype="datetime64[D]")


def load(start, end, seed=11):
    """Hourly grid import (kWh) over the window, keyed in UTC: zone-local
    datetimes of the repeated autumn hour compare equal in Python and would
    collapse into one dict entry."""
    index = pd.date_range(start, end, freq="h", inclusive="left")
    rng = np.random.default_rng(seed)
    hour = index.hour.to_numpy()
    winter = 0.5 + 0.5 * np.cos(2 * np.pi * (index.dayofyear.to_numpy() - 15) / 365.0)
    values = 0.4 + 1.5 * winter + 0.8 * np.exp(-((hour - 18) ** 2) / 4.0) + rng.gamma(2.0, 0.15, len(index))
    return pd.Series(np.round(values, 3), index=index.tz_convert("UTC"))


# --- the hand-written forms ------------------------------------------------


def calendar(steps, numbers, holidays):
    """Month starts and the high-load steps, the local time read once through
    pandas' own zone handling: the zone given by name is converted with its
    transition table, vectorised (pandas 2 asks a zoneinfo object for every
    element), and every field comes from that one local index."""
    local = steps.tz_convert(ZONE_NAME).tz_localize(None)
    month = local.month.to_numpy()
    period = local.year.to_numpy() * 12 + month
    starts = np.flatnonzero(np.r_[True, period[1:] != period[:-1]])
    hour = local.hour.to_numpy()
    first, last = numbers["hours"]
    high = (
        np.isin(month, numbers["months"])
        & np.isin(local.dayofweek.to_numpy(), numbers["weekdays"])
        & (hour >= first)
        & (hour < last)
        & ~np.isin(local.to_numpy().astype("datetime64[D]"), holidays)
    )
    return starts, high


def top_mean(values, starts, n):
    """Mean of the n largest values of each period (periods contiguous): one
    sort by (period, value), the last n of each period summed."""
    sizes = np.diff(np.r_[starts, len(values)])
    period = np.repeat(np.arange(len(starts)), sizes)
    ordered = values[np.lexsort((values, period))]
    ends = starts + sizes
    taken = np.minimum(sizes, n)
    keep = np.zeros(len(values), bool)
    for k in range(n):  # the k-th largest of each period that has one
        keep[(ends - 1 - k)[taken > k]] = True
    return np.add.reduceat(ordered[keep], np.r_[0, np.cumsum(taken)[:-1]]) / taken


def tax_end(steps, numbers):
    """The number of steps the energy tax covers (it has an end date)."""
    until = numbers["tax_until"]
    return len(steps) if until is None else int(steps.searchsorted(pd.Timestamp(until)))


def numpy_bill(steps, energy, numbers, holidays):
    """The tariff's monthly costs with numpy, as a competent user writes them.
    Returns each cost's period starts and its values."""
    starts, high = calendar(steps, numbers, holidays)
    peaks = top_mean(np.where(high, energy / numbers["denominator"], 0.0), starts, numbers["n"])
    cut = tax_end(steps, numbers)
    taxed = starts[starts < cut]
    keys = steps[starts]
    return [keys, keys, keys, steps[taxed]], [
        np.full(len(starts), numbers["subscription"]),
        peaks * numbers["power_price"],
        np.add.reduceat(energy * numbers["transfer"], starts),
        np.add.reduceat(energy[:cut] * numbers["tax"], taxed),
    ]


def pandas_bill(energy, numbers, holidays):
    """The same bill with pandas as a competent user writes it: the local
    time read once (as in calendar), groupby rank for the top three of each
    month, groupby sums."""
    local = energy.index.tz_convert(ZONE_NAME).tz_localize(None)
    month = local.year * 12 + local.month
    first, last = numbers["hours"]
    high = (
        local.month.isin(numbers["months"])
        & local.dayofweek.isin(numbers["weekdays"])
        & (local.hour >= first)
        & (local.hour < last)
        & ~local.normalize().isin(holidays)
    )
    kw = (energy / numbers["denominator"]).where(high, 0.0)
    cut = tax_end(energy.index, numbers)
    top = kw.groupby(month).rank(method="first", ascending=False) <= numbers["n"]
    return [
        energy.groupby(month).size() * 0.0 + numbers["subscription"],
        kw[top].groupby(month[top]).mean() * numbers["power_price"],
        (energy * numbers["transfer"]).groupby(month).sum(),
        (energy.iloc[:cut] * numbers["tax"]).groupby(month[:cut]).sum(),
    ]


def logic_internals():
    """The bindings' internal conversions, which are no module attributes."""
    entry = ctypes.PyDLL(logic_module.__file__).zz_logic_internals
    entry.restype = ctypes.py_object
    return entry()


def dict_floor(data, numbers, holidays, to_series):
    """The least a call taking and returning dicts does: the caller's dict
    read into arrays once (by the bindings' own one-pass reader, faster than
    any public pandas form), the numpy bill, the result dicts built."""
    series = to_series(data[ENERGY], ENERGY.id)
    keys, costs = numpy_bill(series.index, series.to_numpy(), numbers, holidays)
    return [dict(zip(k.tz_convert(ZONE).to_pydatetime(), c.tolist())) for k, c in zip(keys, costs)]


class Model:
    """Columns and rows gathered as arrays, handed to HiGHS in one addCols and one addRows."""

    def __init__(self, first_col):
        self.next_col = first_col
        self.lb, self.ub, self.lower, self.upper, self.nnz, self.index, self.value = ([] for _ in range(7))

    def cols(self, lb, ub):
        cols = np.arange(self.next_col, self.next_col + len(lb))
        self.next_col += len(lb)
        self.lb.append(lb), self.ub.append(ub)
        return cols

    def rows(self, lower, upper, index, value, nnz):
        """Rows of nnz entries each (index and value row after row)."""
        self.lower.append(np.broadcast_to(lower, len(nnz)))
        self.upper.append(np.broadcast_to(upper, len(nnz)))
        self.nnz.append(nnz), self.index.append(index), self.value.append(value)

    def pairs(self, lower, upper, a, ca, b, cb):
        """Rows ca*a + cb*b, elementwise."""
        self.rows(
            lower,
            upper,
            np.column_stack([a, b]).ravel(),
            np.column_stack(np.broadcast_arrays(ca, cb, a)[:2]).ravel(),
            np.full(len(a), 2),
        )

    def sums(self, total, terms, starts):
        """Rows total[g] - (the terms of period g) = 0, periods contiguous."""
        sizes = np.diff(np.r_[starts, len(terms)])
        order = np.argsort(
            np.r_[np.repeat(np.arange(len(starts)), sizes), np.arange(len(total))], kind="stable"
        )
        self.rows(
            0.0,
            0.0,
            np.r_[terms, total][order],
            np.r_[-np.ones(len(terms)), np.ones(len(total))][order],
            sizes + 1,
        )

    def arrays(self):
        cat = np.concatenate
        starts = np.r_[0, np.cumsum(cat(self.nnz))[:-1]].astype(np.int32)
        return (
            cat(self.lb),
            cat(self.ub),
            cat(self.lower),
            cat(self.upper),
            starts,
            cat(self.index).astype(np.int32),
            cat(self.value),
        )


def ingest(h, arrays):
    lb, ub, lower, upper, starts, index, value = arrays
    h.addCols(len(lb), np.zeros(len(lb)), lb, ub, 0, EMPTY_I32, EMPTY_I32, EMPTY_F64)
    h.addRows(len(lower), lower, upper, len(value), starts, index, value)


EMPTY_I32, EMPTY_F64 = np.zeros(0, np.int32), np.zeros(0)


def model_by_hand(h, steps, x, x_lb, x_ub, numbers, holidays):
    """The tariff's cost added to a HiGHS model by hand: the same columns and
    rows as the pipeline writes (each function's output as new columns, the
    top three per month in its linear one-sided form), vectorised. Returns the
    cost columns (the subscription is a number)."""
    n = len(x)
    starts, high = calendar(steps, numbers, holidays)
    months = len(starts)
    m = Model(h.getNumCol())
    per = np.repeat(np.arange(months), np.diff(np.r_[starts, n]))

    # Power fee: kW, the high-load kW, the top three per month, their mean, the fee.
    d = numbers["denominator"]
    y = m.cols(x_lb / d, x_ub / d)
    m.pairs(0.0, 0.0, x, -1.0 / d, y, 1.0)
    masked, kept = np.flatnonzero(~high), np.flatnonzero(high)
    z_lb, z_ub = np.where(high, x_lb / d, 0.0), np.where(high, x_ub / d, 0.0)
    w = m.cols(z_lb, z_ub)
    m.rows(0.0, 0.0, w[masked], np.ones(len(masked)), np.ones(len(masked), int))
    m.pairs(0.0, 0.0, y[kept], -1.0, w[kept], 1.0)
    k = np.minimum(np.diff(np.r_[starts, n]), numbers["n"])
    slot_of = np.repeat(np.arange(months), k)
    low, top = np.minimum.reduceat(z_lb, starts), np.maximum.reduceat(z_ub, starts)
    slots = m.cols(low[slot_of], top[slot_of])
    first = np.r_[0, np.cumsum(k)[:-1]]
    excess = m.cols(np.zeros(n), (top - low)[per])
    # Each month: its slots - k * threshold - its excesses = 0, the threshold
    # being its first slot (so that slot's coefficient is 1 - k).
    slot_coefs = np.ones(len(slots))
    slot_coefs[first] -= k
    owner = np.r_[slot_of, per]
    order = np.argsort(owner, kind="stable")
    m.rows(
        0.0,
        0.0,
        np.r_[slots, excess][order],
        np.r_[slot_coefs, -np.ones(n)][order],
        k + np.diff(np.r_[starts, n]),
    )
    mean_lb, mean_ub = np.add.reduceat(low[slot_of], first) / k, np.add.reduceat(top[slot_of], first) / k
    mean = m.cols(mean_lb, mean_ub)
    order = np.argsort(np.r_[slot_of, np.arange(months)], kind="stable")
    m.rows(0.0, 0.0, np.r_[slots, mean][order], np.r_[-1.0 / k[slot_of], np.ones(months)][order], k + 1)
    price = numbers["power_price"]
    fee = m.cols(mean_lb * price, mean_ub * price)
    m.pairs(0.0, 0.0, mean, -price, fee, 1.0)
    following = np.flatnonzero(np.r_[slot_of[1:] == slot_of[:-1], False])
    m.pairs(-highspy.kHighsInf, 0.0, slots[following], 1.0, slots[following + 1], -1.0)
    m.rows(
        -highspy.kHighsInf,
        0.0,
        np.column_stack([w, slots[first][per], excess]).ravel(),
        np.tile([1.0, -1.0, -1.0], n),
        np.full(n, 3),
    )

    # Transfer fee and energy tax (until its end): the cost per hour, its sum per month.
    costs = [fee]
    cut = tax_end(steps, numbers)
    for rate, end in ((numbers["transfer"], n), (numbers["tax"], cut)):
        own = starts[starts < end]
        hourly = m.cols(x_lb[:end] * rate, x_ub[:end] * rate)
        m.pairs(0.0, 0.0, x[:end], -rate, hourly, 1.0)
        total = m.cols(np.add.reduceat(x_lb[:end] * rate, own), np.add.reduceat(x_ub[:end] * rate, own))
        m.sums(total, hourly, own)
        costs.append(total)
    ingest(h, m.arrays())
    return costs


# --- the rows ---------------------------------------------------------------


def check_bill(ours, keys, costs):
    """The same period starts, the values equal to the last bits: the engine
    sums per period as pandas does (compensated), the numpy bill with reduceat."""
    for cost, starts, expected in zip(ours, keys, costs, strict=True):
        assert list(cost.cost) == list(starts.to_pydatetime()), "period starts differ"
        got = np.array(list(cost.cost.values()))
        np.testing.assert_allclose(got, expected, rtol=1e-13, err_msg=cost.component.name)


def same_model(ours, theirs, first_col):
    """The same columns and rows in the same order, their bounds and
    coefficients equal to the last bits (sums of bounds are rounded in
    another order); returns the numbers of new columns and of rows."""
    a, b = ours.getLp(), theirs.getLp()
    sizes = (a.num_col_, a.num_row_), (b.num_col_, b.num_row_)
    assert sizes[0] == sizes[1], f"model sizes differ: {sizes}"
    close = lambda u, v: np.testing.assert_allclose(np.asarray(u), np.asarray(v), rtol=1e-13)  # noqa: E731
    close(a.col_lower_, b.col_lower_), close(a.col_upper_, b.col_upper_)
    close(a.row_lower_, b.row_lower_), close(a.row_upper_, b.row_upper_)
    shape = (a.num_row_, a.num_col_)

    def matrix(lp):
        q = lp.a_matrix_
        built = sp.csr_array if q.format_ == highspy.MatrixFormat.kRowwise else sp.csc_array
        return sp.csr_array(
            built((np.asarray(q.value_), np.asarray(q.index_), np.asarray(q.start_)), shape=shape)
        )

    diff = matrix(a) - matrix(b)
    assert abs(diff).max() <= 1e-13 * abs(matrix(a)).max(), "coefficients differ"
    return a.num_col_ - first_col, a.num_row_


def window_rows(bindings, numbers, label, start, end):
    energy = load(start, end)
    steps = energy.index
    n = len(steps)
    holidays = holiday_days(numbers, start, end)
    values = energy.to_numpy()
    data = {ENERGY: dict(zip(steps.to_pydatetime(), values.tolist()))}
    asyncio.run(bindings.calculate_cost(TARIFF, start, end, data))  # warms the caches for this window

    calculate = lambda: drive(bindings.calculate_cost(TARIFF, start, end, data))  # noqa: E731
    as_series = {ENERGY: energy}
    calculate_series = lambda: drive(bindings.calculate_cost(TARIFF, start, end, as_series))  # noqa: E731
    ours = calculate()
    keys, costs = numpy_bill(steps, values, numbers, holidays)
    check_bill(ours, keys, costs)
    check_bill(calculate_series(), keys, costs)
    # Not bit for bit either: pandas' grouped sums take another path when no
    # value is missing, and the top three of a month are summed without gaps here.
    check_bill(ours, keys, [c.to_numpy() for c in pandas_bill(energy, numbers, holidays)])
    to_series = logic_internals()._to_input_series
    assert [list(c.values()) for c in dict_floor(data, numbers, holidays, to_series)] == [
        c.tolist() for c in costs
    ]
    t_ours, t_series, t_numpy, t_pandas, t_floor = interleaved(
        calculate,
        calculate_series,
        lambda: numpy_bill(steps, values, numbers, holidays),
        lambda: pandas_bill(energy, numbers, holidays),
        lambda: dict_floor(data, numbers, holidays, to_series),
        repeat=5 if n > 10_000 else None,
    )
    per_step = f"{t_ours / n * 1e6:.2f} us/step"
    rows = [
        Row(f"calculate_cost, {label} vs numpy bill", f"{n} h", t_ours, t_numpy, t_floor, per_step),
        Row("  the same vs tuned pandas bill", f"{n} h", t_ours, t_pandas),
        Row(
            "  the same, data as a Series, vs numpy bill",
            f"{n} h",
            t_series,
            t_numpy,
            note=f"{t_series / t_ours:.2f}x the dict form",
        ),
    ]

    x_lb, x_ub = np.zeros(n), np.full(n, UB)

    def fresh():
        h = highspy.Highs()
        h.silent()
        h.addCols(n, np.zeros(n), x_lb, x_ub, 0, EMPTY_I32, EMPTY_I32, EMPTY_F64)
        return h, {ENERGY: {t: highspy.highs.highs_var(c, h) for c, t in enumerate(data[ENERGY])}}

    x = np.arange(n)
    h_ours, variables = fresh()
    drive(bindings.add_to_highs_model(TARIFF, start, end, {}, variables, h_ours))
    h_hand, _ = fresh()
    model_by_hand(h_hand, steps, x, x_lb, x_ub, numbers, holidays)
    cols, rows_ = same_model(h_ours, h_hand, n)
    finished = finished_arrays(h_hand.getLp(), n)
    t_ours, t_hand, t_floor = interleaved_fresh(
        fresh,
        lambda s: drive(bindings.add_to_highs_model(TARIFF, start, end, {}, s[1], s[0])),
        lambda s: model_by_hand(s[0], steps, x, x_lb, x_ub, numbers, holidays),
        lambda s: ingest(s[0], finished),
        repeat=5 if n > 10_000 else 9,
    )
    rows.append(
        Row(
            f"add_to_highs_model, {label} vs by hand",
            f"{n} h",
            t_ours,
            t_hand,
            t_floor,
            f"{t_ours / n * 1e6:.2f} us/step; +{cols} cols, {rows_} rows",
        )
    )
    return rows


class Windows:
    """The control loop's windows: `hours` long, each starting an hour after
    the one before, so that no call prices a window an earlier call priced
    (`count` windows, more than any cache of the bindings holds), taken in
    turn by each form timed."""

    def __init__(self, numbers, first, hours, count):
        span = load(first, first + datetime.timedelta(hours=hours + count))
        self.windows = []
        for k in range(count):
            energy = span.iloc[k : k + hours]
            steps = energy.index
            start = steps[0].to_pydatetime().astimezone(ZONE)
            end = (steps[-1] + pd.Timedelta(hours=1)).to_pydatetime().astimezone(ZONE)
            data = {ENERGY: dict(zip(steps.to_pydatetime(), energy.tolist()))}
            self.windows.append(
                (start, end, steps, energy.to_numpy(), data, holiday_days(numbers, start, end))
            )
        self.turn = {}

    def next(self, form):
        k = self.turn.get(form, 0)
        self.turn[form] = k + 1
        return self.windows[k % len(self.windows)]


def moving_rows(bindings, numbers, hours=48, count=500):
    """calculate_cost and add_to_highs_model over a 2-day window moved on by an
    hour at every call, as a control loop re-plans: the calendar of every
    window is new to the bindings."""
    first, _ = WINDOWS["2 days"]
    w = Windows(numbers, first, hours, count)
    start, end, steps, values, data, holidays = w.windows[0]
    check_bill(
        drive(bindings.calculate_cost(TARIFF, start, end, data)),
        *numpy_bill(steps, values, numbers, holidays),
    )

    def ours():
        start, end, _, _, data, _ = w.next("ours")
        return drive(bindings.calculate_cost(TARIFF, start, end, data))

    def bill():
        _, _, steps, values, _, holidays = w.next("bill")
        return numpy_bill(steps, values, numbers, holidays)

    t_ours, t_bill = interleaved(ours, bill)
    rows = [
        Row(
            "calculate_cost, moving 2 days vs numpy bill",
            f"{hours} h",
            t_ours,
            t_bill,
            note=f"{t_ours / hours * 1e6:.2f} us/step",
        )
    ]

    x_lb, x_ub = np.zeros(hours), np.full(hours, UB)
    x = np.arange(hours)

    def fresh():
        h = highspy.Highs()
        h.silent()
        h.addCols(hours, np.zeros(hours), x_lb, x_ub, 0, EMPTY_I32, EMPTY_I32, EMPTY_F64)
        start, end, steps, _, data, holidays = w.next("fresh")
        variables = {ENERGY: {t: highspy.highs.highs_var(c, h) for c, t in enumerate(data[ENERGY])}}
        return h, variables, start, end, steps, holidays

    t_ours, t_hand = interleaved_fresh(
        fresh,
        lambda s: drive(bindings.add_to_highs_model(TARIFF, s[2], s[3], {}, s[1], s[0])),
        lambda s: model_by_hand(s[0], s[4], x, x_lb, x_ub, numbers, s[5]),
        repeat=25,
    )
    rows.append(
        Row(
            "add_to_highs_model, moving 2 days vs by hand",
            f"{hours} h",
            t_ours,
            t_hand,
            note=f"{t_ours / hours * 1e6:.2f} us/step",
        )
    )
    return rows


def finished_arrays(lp, first_col):
    """The new columns and the rows of a model, as addCols/addRows take them."""
    q = lp.a_matrix_
    assert q.format_ == highspy.MatrixFormat.kRowwise
    return (
        np.asarray(lp.col_lower_)[first_col:],
        np.asarray(lp.col_upper_)[first_col:],
        np.asarray(lp.row_lower_),
        np.asarray(lp.row_upper_),
        np.asarray(q.start_)[:-1].astype(np.int32),
        np.asarray(q.index_).astype(np.int32),
        np.asarray(q.value_),
    )


def peak_traced(fn):
    gc.collect()
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def memory_row(bindings, numbers):
    start, end = WINDOWS["5 years"]
    energy = load(start, end)
    holidays = holiday_days(numbers, start, end)
    values = energy.to_numpy()
    data = {ENERGY: dict(zip(energy.index.to_pydatetime(), values.tolist()))}
    drive(bindings.calculate_cost(TARIFF, start, end, data))
    ours = min(
        peak_traced(lambda: drive(bindings.calculate_cost(TARIFF, start, end, data))) for _ in range(2)
    )
    theirs = min(peak_traced(lambda: numpy_bill(energy.index, values, numbers, holidays)) for _ in range(2))
    return Row(
        "peak traced memory, calculate_cost 5 years vs numpy bill",
        f"{len(values)} h",
        ours,
        theirs,
        note="tracemalloc: Python objects and numpy buffers only",
        unit="B",
    )


def run():
    bindings = LogicBindings("bench")
    numbers = tariff_numbers()
    rows = []
    for label, (start, end) in WINDOWS.items():
        if QUICK and label == "5 years":
            continue
        rows += window_rows(bindings, numbers, label, start, end)
        if label == "2 days":
            rows += moving_rows(bindings, numbers)
    rows.append(memory_row(bindings, numbers))
    return rows


if __name__ == "__main__":
    for row in run():
        print(row)
