"""Tariff records written compactly, a bill written with pandas alone for
the window tests (which calendar periods a window covers or cuts, each keyed
at its first 15-minute step inside the window, and readings moved onto
them), the same bill of any component read from its function records
(`component_bill`, for the window fuzzer), and the bill and the solved model
as LogicBindings gives them.

The periods are labelled on the local calendar: an hour by its local wall
clock and UTC offset (the repeated autumn hour, or a 30-minute hour, is a
period of its own), a day by its local date, a week by its Monday, a month and
a year by their local calendar."""

from __future__ import annotations

import datetime
from zoneinfo import ZoneInfo

import highspy
import numpy as np
import pandas as pd
import pytest
from dateutil.easter import easter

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


# ---- a component's bill from its records, in pandas ------------------------------------------
#
# Every series is keyed by the first step inside the component's part of the
# window of each period it covers or cuts, as the bill keys it; time
# conditions read each period at its own start.

AMOUNTS = {"kWh", "hours", "SEK", "NOK", "EUR"}  # split when resampled; any other unit is a rate, copied
QUARTER = pd.Timedelta(15, "min")


def time_zone(name: str) -> datetime.tzinfo:
    """An IANA zone, or a fixed offset written "UTC+05:45"."""
    if name.startswith("UTC") and name[3:4] in ("+", "-"):
        hours, _, minutes = name[4:].partition(":")
        offset = datetime.timedelta(hours=int(hours), minutes=int(minutes or 0))
        return datetime.timezone(-offset if name[3] == "-" else offset)
    return ZoneInfo(name)


# A holiday by its date: (month, day), Easter Sunday plus days, or the Friday
# before the Saturday that falls from (month, day) on.
HOLIDAY_RULES = {
    **dict.fromkeys(["no/forste_nyttarsdag", "se/nyarsdagen"], (1, 1)),
    "se/trettondagsafton": (1, 5),
    "se/trettondedag_jul": (1, 6),
    **dict.fromkeys(["no/arbeidernes_dag", "se/forsta_maj"], (5, 1)),
    "no/grunnlovsdag": (5, 17),
    "se/nationaldagen": (6, 6),
    "se/julafton": (12, 24),
    **dict.fromkeys(["no/forste_juledag", "se/juldagen"], (12, 25)),
    **dict.fromkeys(["no/andre_juledag", "se/annandag_jul"], (12, 26)),
    "se/nyarsafton": (12, 31),
    **dict.fromkeys(["no/skjartorsdag", "se/skartorsdagen"], -3),
    **dict.fromkeys(["no/langfredag", "se/langfredagen"], -2),
    "se/paskafton": -1,
    **dict.fromkeys(["no/forste_paskedag", "se/paskdagen"], 0),
    **dict.fromkeys(["no/andre_paskedag", "se/annandag_pask"], 1),
    **dict.fromkeys(["no/kristi_himmelfartsdag", "se/kristi_himmelsfard"], 39),
    "se/pingstafton": 48,
    "no/forste_pinsedag": 49,
    "no/andre_pinsedag": 50,
    "se/midsommarafton": ("friday", 6, 20),
    "se/allhelgonaafton": ("friday", 10, 31),
}


def holiday_date(name: str, year: int) -> datetime.date:
    rule = HOLIDAY_RULES[name]
    if isinstance(rule, int):
        return easter(year) + datetime.timedelta(days=rule)
    if rule[0] == "friday":
        first = datetime.date(year, rule[1], rule[2])
        return first + datetime.timedelta(days=(5 - first.weekday()) % 7 - 1)
    return datetime.date(year, *rule)


def seconds_into_day(t) -> float:
    """A time of day ("10:30:00" or a datetime.time) in seconds since midnight."""
    t = datetime.time.fromisoformat(str(t))
    return t.hour * 3600 + t.minute * 60 + t.second + t.microsecond / 1e6


def holds(condition: dict, instants: pd.DatetimeIndex, zone) -> np.ndarray:
    """Where a time condition holds at each instant, read on the local calendar of `zone`."""
    wall = instants.tz_convert(zone)
    kind = condition["type"]
    if kind == "month":
        return np.isin(wall.month, condition["months"])
    if kind == "day_of_week":
        return np.isin(wall.day_of_week + 1, condition["days"])
    if kind == "time_of_day":
        # The wall clock: a clock-change day's 07:15 is 07:15, whatever time has passed since midnight.
        since = np.asarray(wall.hour * 3600 + wall.minute * 60 + wall.second)
        a, b = (seconds_into_day(condition[k]) for k in ("from_time", "to_time"))
        inside = (since >= a) & (since < b) if a < b else (since >= a) | (since < b)
        return np.asarray(inside)
    if kind == "exclude_holidays":
        days = {holiday_date(h, y) for h in condition["holidays"] for y in set(wall.year)}
        return ~np.isin(np.array(wall.date), list(days))
    if kind == "not":
        return ~holds(condition["condition"], instants, zone)
    parts = [holds(c, instants, zone) for c in condition["conditions"]]
    return np.logical_and.reduce(parts) if kind == "and" else np.logical_or.reduce(parts)


def period_codes(index: pd.DatetimeIndex, resolution: str, zone) -> np.ndarray:
    """A number per stamp that tells its local period of `resolution` apart
    (as `labels` does), ascending with time: an hour or quarter hour by the
    instant its wall clock's start names in the stamp's own offset, a calendar
    period by its ordinal."""
    index = pd.DatetimeIndex(index).tz_convert(UTC)
    wall = index.tz_convert(zone).tz_localize(None)
    if resolution in ("quarter_hourly", "hourly"):
        into = wall - wall.floor("15min" if resolution == "quarter_hourly" else "h")
        return (index - into).as_unit("ns").asi8
    freq = {"daily": "D", "weekly": "W-SUN", "monthly": "M", "yearly": "Y"}[resolution]
    return wall.to_period(freq).asi8


class Part:
    """A component's part of the caller's window [lo, hi): its 15-minute steps
    and, per resolution, the period of each step keyed by that period's first
    step inside the part."""

    def __init__(self, lo: pd.Timestamp, hi: pd.Timestamp, zone):
        self.steps = pd.date_range(lo, hi, freq="15min", inclusive="left")
        self.zone = zone
        self._of = {}

    def period_of(self, resolution: str) -> pd.Series:
        """step -> the key of its period of `resolution`."""
        if resolution not in self._of:
            codes = period_codes(self.steps, resolution, self.zone)
            first = np.flatnonzero(np.r_[True, codes[1:] != codes[:-1]])
            runs = np.diff(np.r_[first, len(codes)])
            self._of[resolution] = pd.Series(np.repeat(self.steps[first], runs), index=self.steps)
        return self._of[resolution]

    def keys(self, resolution: str) -> pd.DatetimeIndex:
        return pd.DatetimeIndex(self.period_of(resolution).unique())

    def own_starts(self, resolution: str) -> pd.DatetimeIndex:
        """The keys, the first taken back to its period's own start (the hour
        from 10:00 for a part from 10:30, the Monday of a week cut on a
        Wednesday): every other period begins inside the part."""
        keys = self.keys(resolution)
        return pd.DatetimeIndex([own_start(keys[0], resolution, self.zone)]).append(keys[1:])

    def steps_in(self, resolution: str) -> pd.Series:
        """key -> how many of the part's steps its period holds."""
        return self.period_of(resolution).value_counts()


def own_start(t: pd.Timestamp, resolution: str, zone) -> pd.Timestamp:
    """The start (UTC) of the period of `resolution` on the local calendar that `t` lies in."""
    t = pd.Timestamp(t).tz_convert(UTC)
    if resolution in ("quarter_hourly", "hourly"):
        (code,) = period_codes(pd.DatetimeIndex([t]), resolution, zone)
        start = pd.Timestamp(code, unit="ns", tz=UTC)
        # An hour whose clock changed inside it (a 30-minute hour) begins later than its wall start.
        while period_codes(pd.DatetimeIndex([start]), resolution, zone)[0] != code:
            start += QUARTER
        return start
    (label,) = labels(pd.DatetimeIndex([t]), resolution, zone)
    day = label.start_time.to_pydatetime().replace(tzinfo=zone)
    return pd.Timestamp(day.astimezone(UTC))


def given(part: Part, resolution: str, values, caller_first: pd.Timestamp) -> pd.Series:
    """An input over the part: each period's value keyed at its own start, or
    (the period the caller's window begins inside) at the caller's first step;
    0.0 where none is given."""
    keys = values.index if isinstance(values, pd.Series) else list(values)
    raw = values.to_numpy() if isinstance(values, pd.Series) else list(values.values())
    readings = pd.Series([np.nan if pd.isna(v) else float(v) for v in raw], dtype="float64")
    readings.index = pd.to_datetime(keys, utc=True).as_unit("ns")
    own = part.own_starts(resolution).as_unit("ns")
    if own[0] not in readings.index and own[0] < caller_first:
        own = pd.DatetimeIndex([caller_first]).as_unit("ns").append(own[1:])
    out = readings.reindex(own).where(own.isin(readings.index), 0.0)
    return pd.Series(out.to_numpy(), index=part.keys(resolution))


def _resample(part: Part, x: pd.Series, source: dict, resolution: str) -> pd.Series:
    """A rate copied to every finer period that begins in its period, an
    amount split by the share of the period's steps inside the part."""
    keys = part.keys(resolution)
    coarse = part.period_of(source["resolution"])[keys]
    out = x.reindex(coarse).to_numpy()
    if source["unit"] in AMOUNTS:
        out = (
            out
            * part.steps_in(resolution)[keys].to_numpy()
            / part.steps_in(source["resolution"])[coarse].to_numpy()
        )
    return pd.Series(out, index=keys)


def _aggregate(part: Part, x: pd.Series, resolution: str, how: str) -> pd.Series:
    grouped = x.groupby(part.period_of(resolution)[x.index].to_numpy())
    reduced = grouped.sum(min_count=1) if how == "sum" else grouped.agg(how)
    # A period in which no period of the input begins has no value.
    return reduced.reindex(part.keys(resolution))


def _extremes(part: Part, x: pd.Series, condition: dict) -> pd.Series:
    """The n highest (lowest) values of each period, ties to the earlier step; no value elsewhere."""
    pick = pd.Series.nlargest if condition["type"] == "highest" else pd.Series.nsmallest
    kept = [
        pick(group, condition["n"], keep="first").index
        for _, group in x.groupby(part.period_of(condition["resolution"])[x.index].to_numpy())
    ]
    return x.where(x.index.isin(kept[0].append(kept[1:]) if kept else []))


def run_function(part: Part, f: dict, series: dict) -> pd.Series:
    """The output of one function record over the part; `series` holds every dataset so far, by id."""
    out = f["output"]["resolution"]

    def operand(x):
        if "id" not in x:
            return pd.Series(float(x["value"]), index=part.keys(out))
        return series[x["id"]]

    kind = f["type"]
    if kind == "constant":
        return operand(f["value"])
    if kind == "add":
        return sum(operand(x) for x in f["inputs"])
    if kind in ("subtract", "multiply"):
        left, right = operand(f["left"]), operand(f["right"])
        return left - right if kind == "subtract" else left * right
    if kind == "divide":
        return operand(f["numerator"]) / operand(f["denominator"])
    if kind == "aggregate":
        return _aggregate(part, operand(f["input"]), out, f["aggregation_function"])
    if kind == "resample":
        return _resample(part, operand(f["input"]), f["input"], out)
    if kind == "clip":
        bounds = {k: operand(f[k]) for k in ("minimum", "maximum") if f.get(k) is not None}
        return operand(f["input"]).clip(lower=bounds.get("minimum"), upper=bounds.get("maximum"))
    if kind == "lookup":
        x = operand(f["tier_selector"])
        tiers = np.searchsorted(f["boundaries"], x.fillna(0.0).to_numpy(), side="right")
        return pd.Series(np.asarray(f["levels"], dtype=float)[tiers], index=x.index).where(x.notna())
    x = operand(f["input"])
    condition = f["condition"]
    if condition["type"] in ("highest", "lowest"):
        return _extremes(part, x, condition)
    inside = holds(condition, part.own_starts(out), part.zone)
    if kind == "select":
        return x.where(inside)
    # A mask: a step without a value keeps none, masked or not.
    return x.where(~inside, operand(f["replacement"])).where(x.notna())


def component_bill(component, start, end, data: dict) -> dict:
    """The component's cost over the caller's window [start, end) cut to where
    it applies, {UTC Timestamp: float}, written from its records with pandas
    alone; entries without a value left out. `data` maps datasets (or their
    ids) to readings."""
    c = component if isinstance(component, dict) else component.model_dump(mode="json")
    caller_first = pd.Timestamp(start).tz_convert(UTC).floor("15min")
    applies = [
        pd.Timestamp(c[k]).tz_convert(UTC) if c.get(k) else None for k in ("applicable_from", "applicable_to")
    ]
    lo = max(caller_first, applies[0]) if applies[0] is not None else caller_first
    hi = pd.Timestamp(end).tz_convert(UTC)
    hi = min(hi, applies[1]) if applies[1] is not None else hi
    if lo >= hi:
        return {}
    part = Part(lo, hi, time_zone(c["timezone"]))
    readings = {getattr(d, "id", d): v for d, v in data.items()}
    series = {
        d["id"]: given(part, d["resolution"], readings.get(d["id"], {}), caller_first) for d in c["datasets"]
    }
    for f in c["functions"]:
        series[f["output"]["id"]] = run_function(part, f, series)
    return {k: float(v) for k, v in series[c["cost"]["id"]].dropna().items()}
