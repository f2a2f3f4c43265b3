"""Tariff records written compactly, a bill written with pandas alone for
the window tests (which calendar periods a window covers or cuts, each keyed
at its first 15-minute step inside the window, and readings moved onto
them), and the bill and the solved model as LogicBindings gives them.

The periods are labelled on the local calendar: an hour by its local wall
clock and UTC offset (the repeated autumn hour, or a 30-minute hour, is a
period of its own), a day by its local date, a week by its Monday, a month and
a year by their local calendar."""

from __future__ import annotations

import datetime
from zoneinfo import ZoneInfo

import highspy
import pandas as pd
import pytest

import zedozevaza.bindings.logic as logic
from zedozevaza import models

UTC = datetime.UTC
STOCKHOLM = "Europe/Stockholm"


# ---- records -----------------------------------------------------------------------------


def ds(id: str, resolution: str, unit: str) -> dict:
    return {"id": id, "resolution": resolution, "unit": unit}


def public(dataset: dict) -> models.Dataset:
    return models.Dataset(**dataset)


def level(value: float, unit: str) -> dict:
    return {"value": float(value), "unit": unit}


def constant(value: float, out: dict) -> dict:
    return {
        "type": "constant",
        "value": level(value, out["unit"]),
        "resolution": out["resolution"],
        "output": out,
    }


def multiply(left: dict, right: dict, out: dict) -> dict:
    return {"type": "multiply", "left": left, "right": right, "output": out}


def add(out: dict, *inputs: dict) -> dict:
    return {"type": "add", "inputs": list(inputs), "output": out}


def aggregate(input: dict, how: str, out: dict) -> dict:
    return {
        "type": "aggregate",
        "input": input,
        "resolution": out["resolution"],
        "aggregation_function": how,
        "output": out,
    }


def resample(input: dict, out: dict) -> dict:
    return {"type": "resample", "input": input, "resolution": out["resolution"], "output": out}


def component(name: str, datasets: list, functions: list, *, timezone=STOCKHOLM, **applies) -> dict:
    """A component whose cost is its last function's output; it applies from
    2020 (local midnight) unless `applies` says otherwise (applicable_from,
    applicable_to)."""
    return {
        "name": name,
        "timezone": timezone,
        "applicable_from": local(2020, 1, 1, zone=timezone).isoformat(),
        **applies,
        "datasets": datasets,
        "functions": functions,
        "cost": functions[-1]["output"],
    }


# ---- the bill in pandas -------------------------------------------------------------------


def labels(index: pd.DatetimeIndex, resolution: str, zone: str) -> list:
    """The local calendar period of `resolution` each stamp lies in."""
    index = pd.DatetimeIndex(index)
    wall = index.tz_convert(zone).tz_localize(None)
    if resolution == "quarter_hourly":
        return list(zip(wall.floor("15min"), wall - index.tz_convert(UTC).tz_localize(None)))
    if resolution == "hourly":
        return list(zip(wall.floor("h"), wall - index.tz_convert(UTC).tz_localize(None)))
    freq = {"daily": "D", "weekly": "W-SUN", "monthly": "M", "yearly": "Y"}[resolution]
    return list(wall.to_period(freq))


def window_steps(start: datetime.datetime, end: datetime.datetime) -> pd.DatetimeIndex:
    """The window's 15-minute steps in UTC: from the quarter hour the start lies in."""
    first = pd.Timestamp(start).tz_convert(UTC).floor("15min")
    return pd.date_range(first, pd.Timestamp(end).tz_convert(UTC), freq="15min", inclusive="left")


def window_periods(start, end, resolution: str, zone: str) -> dict:
    """Each period of `resolution` that the window covers or cuts -> its first step inside the window."""
    steps = window_steps(start, end)
    out = {}
    for label, step in zip(labels(steps, resolution, zone), steps):
        out.setdefault(label, step)
    return out


def in_window(values, resolution: str, start, end, zone: str = STOCKHOLM) -> pd.Series:
    """The readings (a dict or Series keyed by period starts) whose period the
    window covers or cuts, each keyed at that period's first step inside the
    window, in UTC; readings of other periods are left out."""
    keys = values.index if isinstance(values, pd.Series) else list(values)
    series = pd.Series(
        list(values.values()) if isinstance(values, dict) else values.to_numpy(), dtype="float64"
    )
    series.index = pd.to_datetime(keys, utc=True)  # keys in several zones read as the instants they name
    periods = window_periods(start, end, resolution, zone)
    kept = [
        (periods[label], v)
        for label, v in zip(labels(series.index, resolution, zone), series)
        if label in periods
    ]
    return pd.Series(dict(kept), dtype="float64")


def by_period(amounts: pd.Series, resolution: str, start, end, how="sum", zone: str = STOCKHOLM) -> pd.Series:
    """Amounts keyed at steps inside the window, reduced per period of
    `resolution`, keyed at each period's first step inside the window; a sum
    over a period without amounts is 0."""
    periods = window_periods(start, end, resolution, zone)
    keys = [periods[label] for label in labels(amounts.index, resolution, zone)]
    reduced = amounts.groupby(pd.DatetimeIndex(keys)).agg(how) if len(amounts) else pd.Series(dtype="float64")
    if how == "sum":
        reduced = reduced.reindex(pd.DatetimeIndex(list(periods.values())), fill_value=0.0)
    return reduced


def value_at(
    values, resolution: str, index: pd.DatetimeIndex, start, end, zone: str = STOCKHOLM
) -> pd.Series:
    """The value of a coarser input (keyed by its period starts) at each stamp of
    `index`: that of the period the stamp lies in, 0.0 where none is given."""
    given = in_window(values, resolution, start, end, zone)
    periods = window_periods(start, end, resolution, zone)
    return pd.Series(
        [given.get(periods[label], 0.0) for label in labels(index, resolution, zone)], index=index
    )


def local(*fields, zone: str = STOCKHOLM) -> datetime.datetime:
    """A wall-clock time in `zone`, normalised through UTC (so it names a real instant)."""
    return datetime.datetime(*fields, tzinfo=ZoneInfo(zone)).astimezone(UTC).astimezone(ZoneInfo(zone))


def hourly_keys(start: datetime.datetime, end: datetime.datetime) -> list[datetime.datetime]:
    """The UTC starts of the hours from `start` (on the hour) to `end`."""
    return list(pd.date_range(start, end, freq="h", inclusive="left").tz_convert(UTC).to_pydatetime())


def entries(cost: dict) -> dict:
    """A cost dict keyed by UTC timestamps, for comparing with a pandas bill."""
    return {pd.Timestamp(k).tz_convert(UTC): float(v) for k, v in cost.items()}


# ---- the bill and the solved model, as LogicBindings gives them -----------------------------

WIDE = 1e4  # input columns get wide bounds; the equality rows fix them


def bill_of(costs) -> list:
    return [entries(c.cost) for c in costs]


def assert_same(got: list, want: list):
    assert [sorted(g) for g in got] == [sorted(w) for w in want]
    for g, w in zip(got, want):
        assert g == pytest.approx(w, rel=1e-12, abs=1e-9)


async def model_bill(tid, start, end, data: dict, columns: dict) -> list:
    """The bill of the solved model over [start, end): the readings of
    `columns` (dataset -> readings) as model columns fixed to them, `data` as
    data."""
    h = highspy.Highs()
    h.silent()
    variables = {}
    for dataset, values in columns.items():
        variables[dataset] = {}
        for t, v in values.items():
            # Keyed in UTC: the adapter reads keys of one zone.
            x = variables[dataset][t.astimezone(UTC)] = h.addVariable(lb=-WIDE, ub=WIDE)
            h.addConstr(x == v)
    b = logic.LogicBindings("k")
    costs = await b.add_to_highs_model(tid, start, end, data, variables, h, minimising_cost=False)
    cost_columns = [v for c in costs for v in c.cost.values() if isinstance(v, highspy.highs.highs_var)]
    if cost_columns:
        h.minimize(sum(cost_columns))
        assert h.getModelStatus() == highspy.HighsModelStatus.kOptimal

    def value_of(v):
        return h.val(v) if isinstance(v, highspy.highs.highs_var) else v

    return [entries({k: value_of(v) for k, v in c.cost.items()}) for c in costs]
