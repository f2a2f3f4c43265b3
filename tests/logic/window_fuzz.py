"""Seeded random tariffs with coarse inputs, priced over random windows: the
bill covers the window, cut to where the component applies, and nothing
outside it; a component split into two versions with the same rates is
refused or priced as the bound rule says.

`case(seed)` draws one component and window: terms of hourly or quarter-hourly
energy at a level, hourly, daily or time-of-use price (some scaled by a
weekly share), fixed fees per day, week, month or year, a weekly fuse or a
monthly or yearly subscribed kW charged per day or per period, and power
fees on daily, weekly or monthly maxima or highest hours; one term is a
chain, several are added (a branched pipeline). Time conditions fall on the
periods a window cuts: times of day on hourly series on quarter hours (for
some seeds between the start of the hour the window begins inside and its
first step), and daily prices, weekly shares, fees and kW masked by months,
weekdays or holidays (a week begun in the month before); some energy is
charged at selected times alone, and some weekly, monthly or yearly fees are
spread over days or hours (an amount, split by the steps the window holds). Windows start on quarter
hours (a few at an odd second, as datetime.now() gives), mid-day and
mid-month, across month and year ends and both clock changes, and last an
hour to two months; some components start or stop applying inside them, on
starts of their periods, written in any UTC offset. Most components read
their periods in Europe/Stockholm; some in Europe/Oslo, Australia/Lord_Howe
(whose clock moves by 30 minutes, so an hour may last 30 or 90 minutes of
wall clock) or the fixed offset UTC+05:45 (whose hours begin at a quarter
past in UTC).

A version's bounds must be starts of the component's coarsest period, at
most a day, in its zone (`bound_period`: a local midnight where it uses
anything daily or coarser, else an hour where it uses hourly, else a quarter
hour); `bound_refused` reads that rule from the local calendar, apart from
the package's own check.

`check(case)` prices it and tells, per property, "ok", "broken" (with what
differs), "n/a" (the case has nothing to try it on), "error" or "slow":

- outside: periods of every input added before and after the component's
  window, with random values, leave the bill unchanged;
- first-step: the value of the period that the component's window begins
  inside, keyed at the caller's first step (the window's start taken down to
  its quarter hour) instead of at the period's own start, leaves the bill
  unchanged, and the bill of a split too (for both versions: a version that
  begins inside that period takes its value from the same key);
- misplaced: a key inside that period before the component's window (or the
  window of a split's later version) other than the period's own start and
  the caller's first step is refused as "not the start of" a period, and the
  period keyed at both its start and the caller's first step as given
  "twice";
- bounds: the component split at an instant T drawn anywhere inside its
  window (its own period starts, any quarter hour or hour, local and UTC
  midnights, midnights written in the other season's offset, odd seconds),
  written in any offset, is refused where the tariff is registered exactly
  where the rule refuses T, each version's message naming its field, its
  name and T in the component's zone, and suggesting a bound the rule
  accepts next to T;
- split: where T is accepted, each version's bill is the whole component's
  bill over the caller's window cut at T; no version's bill changes with the
  finest inputs' values on the other side of T (so no hour is charged by
  both); and where every period is at most a day, or the cost is a sum of
  hourly amounts, the versions' bills add up to the whole one, period by
  period;
- inside: every cost entry of every bill above lies inside its component's
  (or version's) window;
- pandas: the bill written from the component's records with pandas alone
  (window_support's `component_bill`, which shares nothing with the
  package) equals the package's entry by entry, keys and values, for the
  component (also on data with some period starts left out, counted as
  0.0, and some NaN) and for each version of an accepted split;
- model: with `model=True`, the HiGHS model with the loads (and for some
  seeds a weekly or monthly kW) as columns fixed to the data (for some seeds
  keyed at the caller's first step) equals the bill period by period, and
  keys no cost outside the window; so does the model of an accepted split,
  version by version.

The test module runs a few seeds, tools/fuzz_window.py many."""

from __future__ import annotations

import asyncio
import dataclasses
import datetime
import math
import random
import re

import highspy
import identity_fuzz
import numpy as np
import pandas as pd
import pydantic
from identity_fuzz import (
    ORDER,
    RANK,
    TOLERANCE,
    WIDE,
    Outcome,
    Series,
    level,
    new_model,
    solve,
    time_condition,
)
from window_support import STOCKHOLM, component_bill, labels, own_start, period_codes, time_zone

import zedozevaza.bindings.logic as logic
from zedozevaza import api_client, models

UTC = datetime.UTC
PROPERTIES = ("outside", "first-step", "misplaced", "bounds", "split", "inside", "pandas", "model")
QUARTER = pd.Timedelta(15, "min")
HOUR = pd.Timedelta(1, "h")

ENERGY = models.Dataset(id="energy", resolution="hourly", unit="kWh")
LOAD15 = models.Dataset(id="load15", resolution="quarter_hourly", unit="kWh")
PRICE = models.Dataset(id="price", resolution="hourly", unit="SEK_per_kWh")
DAY_PRICE = models.Dataset(id="day-price", resolution="daily", unit="SEK_per_kWh")
SHARE = models.Dataset(id="week-share", resolution="weekly", unit="%")
FUSE = models.Dataset(id="week-fuse", resolution="weekly", unit="kW")
MONTH_KW = models.Dataset(id="month-kw", resolution="monthly", unit="kW")
YEAR_KW = models.Dataset(id="year-kw", resolution="yearly", unit="kW")
LOADS = (ENERGY, LOAD15)  # always model columns
KWS = (FUSE, MONTH_KW, YEAR_KW)
MAY_BE_COLUMNS = (FUSE, MONTH_KW)  # model columns for some seeds
VALUES = {  # the range each input's random values are drawn from, and their decimals
    "kWh": (0.0, 5.0, 1),
    "SEK_per_kWh": (0.2, 2.0, 2),
    "%": (0.5, 1.0, 2),
    "kW": (3.0, 20.0, 1),
}
# The offsets bounds are written in: an instant is the same in any of them.
OFFSETS = (
    UTC,
    datetime.timezone(datetime.timedelta(hours=1)),
    datetime.timezone(datetime.timedelta(hours=2)),
    datetime.timezone(datetime.timedelta(hours=5, minutes=30)),
    datetime.timezone(datetime.timedelta(hours=-4)),
)

# Windows across both clock changes of Europe/Stockholm, month ends and a year end.
ANCHORS = [
    datetime.datetime(2025, 3, 30, 12, tzinfo=UTC),  # spring change
    datetime.datetime(2025, 10, 26, 12, tzinfo=UTC),  # autumn change
    datetime.datetime(2025, 2, 28, 23, tzinfo=UTC),  # 1 March local
    datetime.datetime(2025, 6, 30, 22, tzinfo=UTC),  # 1 July local
    datetime.datetime(2025, 12, 31, 23, tzinfo=UTC),  # 1 January 2026 local
    datetime.datetime(2025, 9, 15, 10, tzinfo=UTC),  # mid-month
]
# The components' zones, and how often each is drawn: a neighbour with the
# same clock changes, one whose clock moves by 30 minutes, and a fixed offset
# whose hours begin at a quarter past in UTC.
ZONES = {STOCKHOLM: 14, "Europe/Oslo": 2, "Australia/Lord_Howe": 2, "UTC+05:45": 2}


# ---- the bound rule, read from the local calendar --------------------------------------------

DAY_OR_LONGER = {"daily", "weekly", "monthly", "yearly"}


def named_resolutions(x) -> set:
    """Every resolution a component's records name: its datasets', its
    functions' operands and outputs, its highest/lowest conditions'."""
    if isinstance(x, dict):
        named = [
            {str(getattr(v, "value", v))} if k == "resolution" else named_resolutions(v) for k, v in x.items()
        ]
        return set().union(*named)
    if isinstance(x, list):
        return set().union(*(named_resolutions(v) for v in x))
    return set()


def bound_period(component: dict) -> str:
    """The period on whose starts the component's bounds must lie: its
    coarsest, at most a day."""
    used = named_resolutions(component)
    if used & DAY_OR_LONGER:
        return "daily"
    return "hourly" if "hourly" in used else "quarter_hourly"


def local_period_start(t: pd.Timestamp, period: str, zone) -> pd.Timestamp:
    """The start (UTC) of the day, hour or quarter hour of the zone's wall
    clock that `t` lies in; an hour's start keeps its offset, so the repeated
    autumn hour (or a 30-minute one) begins on its own."""
    return own_start(t, period, zone)


def local_midnight(day: datetime.date, zone) -> pd.Timestamp:
    """The instant (UTC) that the zone's `day` begins."""
    return pd.Timestamp(datetime.datetime.combine(day, datetime.time(), tzinfo=zone)).tz_convert(UTC)


def next_period_start(start: pd.Timestamp, period: str, zone) -> pd.Timestamp:
    if period == "daily":
        return local_midnight(start.tz_convert(zone).date() + datetime.timedelta(days=1), zone)
    step = start + QUARTER
    while local_period_start(step, period, zone) == start:
        step += QUARTER
    return step


def bound_refused(t: pd.Timestamp, period: str, zone) -> tuple | None:
    """None where `t` may bound a version charged by `period`; else the
    starts of the period it lies in and of the next, the bounds to write."""
    start = local_period_start(t, period, zone)
    return None if start == t else (start, next_period_start(start, period, zone))


def written(r: random.Random, t: pd.Timestamp, zone) -> str:
    """`t` as an ISO text in one of OFFSETS or the component's zone."""
    return t.to_pydatetime().astimezone(r.choice([*OFFSETS[:1], zone, *OFFSETS[1:]])).isoformat()


def shown(t: pd.Timestamp, zone) -> str:
    """`t` as the package shows a key in messages: a Timestamp in the component's zone."""
    return str(t.tz_convert(zone))


def in_zone(t: pd.Timestamp, zone) -> str:
    """`t` as the package names it in messages: in the component's offset."""
    return t.tz_convert(zone).to_pydatetime().isoformat()


@dataclasses.dataclass
class Case(identity_fuzz.Case):
    additive: bool  # its cost is a sum of hourly amounts
    columns: list  # the inputs a model takes as columns
    shape: str  # "chain" or "branched"

    @property
    def caller_first(self) -> pd.Timestamp:
        """The caller's first step: the window's start taken down to its quarter hour."""
        return pd.Timestamp(self.start).tz_convert(UTC).floor("15min")

    @property
    def lo(self) -> pd.Timestamp:
        """The component's window's first step: the later of the caller's
        first step and where the component starts applying."""
        return max(self.caller_first, pd.Timestamp(self.component["applicable_from"]).tz_convert(UTC))

    @property
    def hi(self) -> pd.Timestamp:
        end = pd.Timestamp(self.end).tz_convert(UTC)
        to = self.component.get("applicable_to")
        return end if to is None else min(end, pd.Timestamp(to).tz_convert(UTC))

    @property
    def period(self) -> str:
        return bound_period(self.component)

    @property
    def zone(self) -> datetime.tzinfo:
        return time_zone(self.component["timezone"])

    @property
    def short(self) -> bool:
        """Whether every period the component uses is at most a day."""
        return named_resolutions(self.component) <= {"quarter_hourly", "hourly", "daily"}

    def describe(self) -> str:
        first, *functions = super().describe().split("\n")
        applies = {k: self.component.get(k) for k in ("applicable_from", "applicable_to")}
        return "\n".join(
            [
                f"{first} ({self.shape}{', additive' if self.additive else ''}), "
                f"in {self.component['timezone']}, {applies}, bounds on {self.period} starts",
                f"  inputs {[d.id for d in self.inputs]}, model columns {[d.id for d in self.columns]}",
                *functions,
            ]
        )


# ---- the random tariff ---------------------------------------------------------------------


def operand(x) -> dict:
    """A series or a level (a dict) as a record's operand."""
    return x.dataset() if isinstance(x, Series) else x


def on_quarter_hours(r: random.Random, condition: dict) -> dict:
    """The condition with each time of day moved onto quarter hours (10:30 to
    12:00, 22:45 to 06:15), or such a time of day alone where it has none: on
    hourly series, a bound between an hour's start and a window's first step."""
    moved = []

    def walk(c: dict) -> dict:
        if c["type"] == "time_of_day":
            a, b = r.sample(range(0, 24 * 60, 15), 2)
            moved.append(
                {
                    **c,
                    "from_time": f"{a // 60:02d}:{a % 60:02d}:00",
                    "to_time": f"{b // 60:02d}:{b % 60:02d}:00",
                }
            )
            return moved[-1]
        if c["type"] == "not":
            return {**c, "condition": walk(c["condition"])}
        if c["type"] in ("and", "or"):
            return {**c, "conditions": [walk(x) for x in c["conditions"]]}
        return c

    condition = walk(condition)
    return condition if moved else walk({"type": "time_of_day"})


def times_of_day(condition: dict) -> list:
    """The time-of-day nodes of a condition tree."""
    if condition["type"] == "time_of_day":
        return [condition]
    inner = condition.get("conditions", []) + ([condition["condition"]] if "condition" in condition else [])
    return [node for c in inner for node in times_of_day(c)]


def aim_at_the_cut_hour(b: Builder, start: datetime.datetime) -> None:
    """For some seeds whose window starts inside an hour, a bound of a time of
    day on an hourly series moved between that hour's start and the window's
    first step (10:15 or 10:30 for a window from 10:30): the hour is read at
    its own start, 10:00, on which side of the bound it lies."""
    wall = start.replace(second=0, microsecond=0)
    quarters = [m for m in (15, 30, 45) if m <= wall.minute]
    if not quarters:
        return
    for f in b.functions:
        nodes = times_of_day(f["condition"]) if f["type"] in ("mask", "select") else []
        if nodes and f["output"]["resolution"] == "hourly" and b.wide.random() < 0.5:
            node, side = b.wide.choice(nodes), b.wide.choice(["from_time", "to_time"])
            bound = f"{wall.hour:02d}:{b.wide.choice(quarters):02d}:00"
            if bound not in (node["from_time"], node["to_time"]):
                node[side] = bound


class Builder(identity_fuzz.Builder):
    """Grows one component's functions term by term; each term returns its SEK output."""

    def __init__(self, r: random.Random, wide: random.Random):
        super().__init__(r)
        # Time conditions on the periods a window cuts (quarter-hour bounds on
        # hourly series, masks of daily and weekly series) are drawn from a
        # stream of their own: the rest of a seed's draws stay as they were.
        self.wide = wide

    def put(self, record, resolution, unit) -> Series:
        return self.add(record, self.new(resolution, unit))

    def price(self, low, high) -> float:
        return round(self.r.uniform(low, high), 3)

    def aggregate(self, x: Series, to: str, how="sum") -> Series:
        if to == x.resolution:
            return x
        record = {"type": "aggregate", "input": x.dataset(), "resolution": to, "aggregation_function": how}
        return self.put(record, to, x.unit)

    def resample(self, x: Series, to: str) -> Series:
        return self.put({"type": "resample", "input": x.dataset(), "resolution": to}, to, x.unit)

    def multiply(self, x: Series, by, unit: str) -> Series:
        left, right = self.r.sample([x.dataset(), operand(by)], 2)
        return self.put({"type": "multiply", "left": left, "right": right}, x.resolution, unit)

    def condition(self, x: Series, r: random.Random) -> dict:
        condition = time_condition(r, x.resolution)
        if x.resolution == "hourly" and self.wide.random() < 0.5:
            condition = on_quarter_hours(self.wide, condition)
        return condition

    def mask(self, x: Series, replacement: dict, r: random.Random | None = None) -> Series:
        condition = self.condition(x, r or self.r)
        record = {"type": "mask", "input": x.dataset(), "condition": condition, "replacement": replacement}
        return self.put(record, x.resolution, x.unit)

    def sometimes_masked(self, x: Series, p: float) -> Series:
        """`x`, or for a share `p` of the draws `x` masked by a time condition
        (months of weekly or monthly series; months, weekdays, holidays of
        daily ones) to a value of its unit (nothing for a fee)."""
        if self.wide.random() >= p:
            return x
        low, high, decimals = VALUES.get(x.unit, (0.0, 0.0, 0))
        return self.mask(x, level(round(self.wide.uniform(low, high), decimals), x.unit), self.wide)

    def energy_term(self, finest: str = "monthly") -> Series:
        """kWh times a price per kWh, summed (an amount per hour however coarse
        its rate), of nothing coarser than `finest`."""
        r = self.r
        load = self.use(LOAD15 if finest == "quarter_hourly" else r.choice(LOADS))
        if load.resolution == "quarter_hourly" and finest != "quarter_hourly" and r.random() < 0.4:
            load = self.aggregate(load, "hourly")
        res = load.resolution
        if r.random() < 0.25 and finest == "monthly":
            share = self.sometimes_masked(self.use(SHARE), 0.4)
            load = self.multiply(load, self.resample(share, res), "kWh")
        prices = {
            "level": "quarter_hourly",
            "hourly": "hourly",
            "daily": "daily",
            "time-of-use": "quarter_hourly",
        }
        kind = r.choice([k for k, finest_input in prices.items() if RANK[finest_input] <= RANK[finest]])
        if kind == "level":
            price = level(self.price(0.2, 1.5), "SEK_per_kWh")
        elif kind == "hourly":
            price = self.use(PRICE)
            if res != "hourly":
                price = self.resample(price, res)
        elif kind == "daily":
            price = self.resample(self.sometimes_masked(self.use(DAY_PRICE), 0.4), res)
        else:
            high = self.constant(self.price(0.5, 1.5), "SEK_per_kWh", res)
            price = self.mask(high, level(self.price(0.1, 0.5), "SEK_per_kWh"))
        cost = self.multiply(load, price, "SEK")
        if self.wide.random() < 0.2:
            # Charged at some times alone: a period in which none is kept has no value.
            condition = self.condition(cost, self.wide)
            cost = self.put({"type": "select", "input": cost.dataset(), "condition": condition}, res, "SEK")
        to = [x for x in (res, "hourly", "daily", "weekly", "monthly") if RANK[x] <= RANK[finest]]
        return self.aggregate(cost, r.choice(to))

    def fee_term(self) -> Series:
        fee = self.constant(
            self.price(1.0, 100.0), "SEK", self.r.choice(["daily", "weekly", "monthly", "yearly"])
        )
        if fee.resolution != "daily" and self.wide.random() < 0.3:
            # Spread over days or hours, an amount counts in full over the steps the window holds.
            return self.resample(fee, self.wide.choice(["daily", "hourly"]))
        return fee if fee.resolution == "yearly" else self.sometimes_masked(fee, 0.3)

    def kw_term(self) -> Series:
        """A subscribed kW or fuse, charged per day or per period."""
        r = self.r
        kw = self.use(r.choice(KWS))
        charged = r.choice(["daily", *(x for x in ORDER if RANK[x] >= RANK[kw.resolution])])
        if kw.resolution != "yearly":  # a month condition needs months or finer
            kw = self.sometimes_masked(kw, 0.3)
        if RANK[charged] < RANK[kw.resolution]:
            kw = self.sometimes_masked(self.resample(kw, charged), 0.3)
        else:
            kw = self.aggregate(kw, charged, r.choice(["max", "mean"]))
        return self.multiply(kw, level(self.price(0.1, 40.0), "SEK_per_kW"), "SEK")

    def power_term(self) -> Series:
        """A fee on the period's highest power, or on the mean of its highest hours."""
        r = self.r
        divide = {
            "type": "divide",
            "numerator": self.use(ENERGY).dataset(),
            "denominator": level(1.0, "hours"),
        }
        kw = self.put(divide, "hourly", "kW")
        if r.random() < 0.4:
            kw = self.mask(kw, level(0.0, "kW"))
        period = r.choice(["daily", "weekly", "monthly"])
        if r.random() < 0.5:
            peak = self.aggregate(kw, period, "max")
        else:
            condition = {"type": "highest", "n": r.randint(1, 3), "resolution": period}
            top = self.put({"type": "select", "input": kw.dataset(), "condition": condition}, "hourly", "kW")
            peak = self.aggregate(top, period, "mean")
        return self.multiply(peak, level(self.price(5.0, 60.0), "SEK_per_kW"), "SEK")


TERMS = {"energy": 4, "fee": 2, "kw": 3, "power": 2}  # how often each is drawn


def draw(r: random.Random, seed: int, zone_name: str) -> Case:
    """A component in `zone_name` that applies throughout, and its window."""
    b = Builder(r, random.Random(f"wide {seed}"))
    if r.random() < 0.3:
        # Energy charged by the hour or quarter hour: its versions may change
        # on any hour, or any quarter hour.
        finest = r.choice(["hourly", "quarter_hourly"])
        kinds = ["energy"] * r.choice([1, 1, 2])
        terms = [b.energy_term(finest) for _ in kinds]
        to = r.choice(ORDER[max(RANK[t.resolution] for t in terms) : RANK[finest] + 1])
    else:
        kinds = r.choices(list(TERMS), weights=list(TERMS.values()), k=r.choice([1, 1, 1, 2, 2, 3]))
        terms = [getattr(b, f"{kind}_term")() for kind in kinds]
        coarsest = max(RANK[t.resolution] for t in terms)
        to = r.choice([x for x in ORDER if RANK[x] >= max(coarsest, RANK["hourly"])])
    terms = [b.aggregate(t, to) for t in terms]
    cost = (
        terms[0]
        if len(terms) == 1
        else b.put({"type": "add", "inputs": [t.dataset() for t in terms]}, to, "SEK")
    )
    zone = time_zone(zone_name)
    start, end = window(r, zone_name)
    aim_at_the_cut_hour(b, start)
    component = {
        "name": f"window fuzz {seed}",
        "applicable_from": datetime.datetime(
            2020, 1, 1, tzinfo=zone
        ).isoformat(),  # a bound of every component
        "timezone": zone_name,
        "datasets": [d.model_dump(mode="json") for d in b.inputs],
        "functions": b.functions,
        "cost": cost.dataset(),
    }
    columns = [d for d in b.inputs if d in LOADS or (d in MAY_BE_COLUMNS and r.random() < 0.3)]
    shape = "chain" if len(terms) == 1 else "branched"
    # Where weeks are summed into months, a month in which no week begins has
    # no value, and an added term's amount for that month goes with it; a split
    # moves a week's first step, and so which month that is. Such a cost is
    # no sum of hourly amounts to a split.
    weeks_into_months = any(
        f["type"] == "aggregate" and f["input"]["resolution"] == "weekly" and f["resolution"] != "weekly"
        for f in b.functions
    )
    # Likewise a term of selected steps: a part holding none of them sums to no
    # value (a sum of nothing is NaN), and the terms added to it go with it.
    selection_joined = shape == "branched" and any(f["type"] == "select" for f in b.functions)
    additive = set(kinds) == {"energy"} and not weeks_into_months and not selection_joined
    return Case(seed, component, start, end, list(b.inputs), additive, columns, shape)


def window(r: random.Random, zone_name: str):
    anchor = r.choice(ANCHORS if zone_name == STOCKHOLM else anchors(time_zone(zone_name)))
    start = anchor - datetime.timedelta(hours=r.randint(0, 24 * 20), minutes=15 * r.randint(0, 3))
    if r.random() < 0.1:
        # Off the quarter hour, as datetime.now() gives.
        start += datetime.timedelta(seconds=r.randint(1, 899))
    if r.random() < 0.3:
        length = datetime.timedelta(minutes=15 * r.randint(4, 4 * 48))  # one hour to two days
    else:
        length = datetime.timedelta(hours=r.randint(2 * 24, 60 * 24))  # two days to two months
    end = start.replace(second=0) - datetime.timedelta(minutes=start.minute % 15) + length
    zone = time_zone(zone_name)
    return start.astimezone(zone), end.astimezone(zone)


def anchors(zone) -> list:
    """As ANCHORS, in another zone: noon on the days its clock changes in
    2025, local midnights of 1 March, 1 July and 1 January 2026, mid-September."""
    noons = pd.date_range("2025-01-01 12:00", "2025-12-31 12:00", freq="D").tz_localize(zone)
    offsets = [t.utcoffset() for t in noons]
    changes = [t for t, before, after in zip(noons[1:], offsets, offsets[1:]) if before != after]
    local = [(2025, 3, 1), (2025, 7, 1), (2026, 1, 1), (2025, 9, 15, 12)]
    return [t.to_pydatetime() for t in changes] + [datetime.datetime(*x, tzinfo=zone) for x in local]


def period_containing(resolution: str, t: pd.Timestamp, zone) -> pd.Timestamp:
    """The start (UTC) of the period of `resolution` that `t` lies in."""
    return own_start(t, resolution, zone)


def starts_between(period: str, lo: pd.Timestamp, hi: pd.Timestamp, zone) -> list:
    """The starts (UTC) of the periods of `period` strictly between lo and hi."""
    starts = period_starts(period, lo, hi, 0, zone)
    return list(starts[(starts > lo) & (starts < hi)])


def applicability(r: random.Random, c: Case) -> None:
    """Most components apply throughout; some start or stop (or both) inside
    the window, on starts of their bound period, written in any offset."""
    inside = starts_between(c.period, pd.Timestamp(c.start).tz_convert(UTC), c.hi, c.zone)
    if len(inside) < 2 or r.random() >= 0.3:
        return
    a, b = sorted(r.sample(inside, 2))
    choice = r.random()
    if choice < 0.4 or choice >= 0.8:
        c.component["applicable_from"] = written(r, a, c.zone)
    if choice >= 0.4:
        c.component["applicable_to"] = written(r, b, c.zone)


def case(seed: int) -> Case:
    """The component and window of `seed`: the first valid draw of its
    stream, then where it applies (drawn after the check of the records, which
    would pass over a bound they wrongly refuse)."""
    r = random.Random(f"window {seed}")
    # From a stream of its own: the zone leaves the rest of a Stockholm seed's draws as they were.
    zones = random.Random(f"zone {seed}")
    zone_name = zones.choices(list(ZONES), weights=list(ZONES.values()))[0]
    c = identity_fuzz.first_valid(lambda: draw(r, seed, zone_name))
    applicability(r, c)
    return c


# ---- periods and data -------------------------------------------------------------------------


def period_starts(resolution: str, lo: pd.Timestamp, hi: pd.Timestamp, pad: int, zone) -> pd.DatetimeIndex:
    """The true starts (UTC) of the periods of `resolution` from `pad` periods
    before the one `lo` lies in to `pad` periods after the one before `hi`."""
    if resolution in ("quarter_hourly", "hourly"):
        # Where the wall clock's period changes: an hour may begin on any
        # quarter hour of UTC, and last 30 minutes where the clock moves by 30.
        margin = (pad + 2) * (QUARTER if resolution == "quarter_hourly" else HOUR)
        grid = pd.date_range(lo.floor("15min") - margin, hi + margin, freq="15min")
        codes = period_codes(grid, resolution, zone)
        starts = grid[1:][codes[1:] != codes[:-1]]
        first = starts.get_loc(own_start(lo, resolution, zone))
        return starts[first - pad : (starts < hi).sum() + pad]
    freq = {"daily": "D", "weekly": "W-SUN", "monthly": "M", "yearly": "Y"}[resolution]
    wall = [t.tz_convert(zone).tz_localize(None) for t in (lo, hi)]
    periods = pd.period_range(wall[0].to_period(freq) - pad, wall[1].to_period(freq) + pad, freq=freq)
    return periods.start_time.tz_localize(zone).tz_convert(UTC)


def split_by_window(resolution: str, lo, hi, pad: int, zone):
    """(before, inside, after): period starts of the periods wholly before the
    window [lo, hi), of those it covers or cuts, and of those wholly after."""
    starts = period_starts(resolution, lo, hi, pad + 1, zone)  # one more: the last one's end
    before, inside, after = [], [], []
    for s, e in zip(starts, starts[1:]):
        (before if e <= lo else after if s >= hi else inside).append(s)
    return before, inside, after


def draw_values(rng: np.random.Generator, unit: str, n: int) -> list:
    low, high, decimals = VALUES[unit]
    return np.round(rng.uniform(low, high, n), decimals).tolist()


@dataclasses.dataclass
class Data:
    base: dict  # dataset -> {UTC datetime: value}: the periods the window covers or cuts
    outside: dict  # base plus periods before and after the window
    first_step: dict  # base with each cut first period keyed at the caller's first step instead
    cut: list  # the inputs whose first period the component's window begins inside, after the caller's first step
    first_period: dict  # dataset -> the start (UTC) of its period the component's window begins in


def input_data(c: Case) -> Data:
    rng = np.random.default_rng(c.seed)
    extra = random.Random(f"outside {c.seed}")
    lo, hi, caller = c.lo, c.hi, c.caller_first
    data = Data({}, {}, {}, [], {})
    for d in c.inputs:
        # A few periods on each side, with values of their own: up to two days of fine ones.
        most = 48 if d.resolution in ("quarter_hourly", "hourly") else 3
        before, inside, after = split_by_window(d.resolution, lo, hi, most, c.zone)
        values = dict(zip((t.to_pydatetime() for t in inside), draw_values(rng, d.unit, len(inside))))
        data.base[d] = values
        data.first_period[d] = inside[0]
        more = before[-extra.randint(1, most) :] + after[: extra.randint(1, most)]
        data.outside[d] = {
            **values,
            **dict(zip((t.to_pydatetime() for t in more), draw_values(rng, d.unit, len(more)))),
        }
        data.first_step[d] = dict(values)
        # The caller's first step gives the cut period's value where it lies in that period.
        if inside[0] < caller:
            data.cut.append(d)
            data.first_step[d] = {
                caller.to_pydatetime() if k == inside[0] else k: v for k, v in values.items()
            }
    return data


# ---- pricing ----------------------------------------------------------------------------------


def register(components: list, *, as_dict: bool = False) -> object:
    """Registers a tariff of `components`, as a Tariff or as the dict a caller may hand in."""
    tariff = {"name": "window fuzz", "tariff_components": components}
    return api_client.register_tariff(tariff if as_dict else models.Tariff(**tariff))


async def bill(b, tid, start, end, data: dict):
    """Each component's cost as {UTC Timestamp: float}, or the error as text."""
    try:
        costs = await b.calculate_cost(tid, start, end, data)
    except Exception as e:
        return f"{type(e).__name__}: {e}"
    return [{pd.Timestamp(k).tz_convert(UTC): float(v) for k, v in cost.cost.items()} for cost in costs]


def close(a: float, b: float) -> bool:
    return abs(a - b) <= TOLERANCE * max(1.0, abs(a))


def differs(want, got) -> str:
    """'' when two bills have the same entries and values, else what differs."""
    if isinstance(want, str) or isinstance(got, str):
        return "" if want == got else f"{got!r} where {want!r}"
    for i, (w, g) in enumerate(zip(want, got)):
        if set(w) != set(g):
            return f"component {i}: entries at {sorted(set(g) - set(w))[:3]} instead of {sorted(set(w) - set(g))[:3]}"
        for k in w:
            if not close(w[k], g[k]):
                return f"component {i} at {k}: {g[k]!r} where {w[k]!r}"
    return "" if len(want) == len(got) else f"{len(got)} components where {len(want)}"


def per_period(costs: list, resolution: str, zone) -> dict:
    """The entries of the bills in `costs` summed per local period of `resolution`."""
    out = {}
    for cost in costs:
        if cost:
            for label, v in zip(labels(pd.DatetimeIndex(list(cost)), resolution, zone), cost.values()):
                out[label] = out.get(label, 0.0) + v
    return out


def periods_differ(want: dict, got: dict) -> str:
    """'' when two bills summed per period (per_period) agree, else the first period that does not."""
    if set(want) != set(got):
        return f"periods {sorted(got, key=str)[:3]} where {sorted(want, key=str)[:3]}"
    for label in want:
        if math.isnan(got[label]) or not close(want[label], got[label]):
            return f"{got[label]!r} where {want[label]!r} in {label}"
    return ""


def outside_entries(costs: list, windows: list) -> str:
    """'' when every entry lies in its component's window [lo, hi), else the first that does not."""
    for cost, (lo, hi) in zip(costs, windows):
        for k in cost:
            if not lo <= k < hi:
                return f"an entry at {k} outside {lo} .. {hi}"
    return ""


# ---- a split into two versions ------------------------------------------------------------------

SPLITS = {  # how the instant T a component is split at is drawn, and how often
    "bound": 5,  # a start of the component's own bound period
    "quarter hour": 1,
    "hour": 1,
    "local midnight": 1,
    "UTC midnight": 1,
    "midnight in the other offset": 1,  # 2025-07-01T00:00:00+01:00, 01:00 local
    "odd second": 1,
}


def split_draws(r: random.Random, c: Case) -> dict:
    """Per kind of SPLITS, the instants (UTC) inside the component's window it
    may be split at, each with its text (None: any offset will do)."""
    lo, hi = c.lo, c.hi

    def inside(instants) -> list:
        return [(t, None) for t in instants if lo < t < hi]

    other = []
    seasons = {datetime.datetime(2025, m, 1, tzinfo=c.zone).utcoffset() for m in (1, 7)}
    for day in period_starts("daily", lo, hi, 1, c.zone):
        wall = day.tz_convert(c.zone).to_pydatetime()
        for offset in seasons - {wall.utcoffset()}:  # none in a fixed offset
            shifted = wall.replace(tzinfo=datetime.timezone(offset))
            if lo < pd.Timestamp(shifted) < hi:
                other.append((pd.Timestamp(shifted).tz_convert(UTC), shifted.isoformat()))
    seconds = int((hi - lo).total_seconds())
    # A datetime.timedelta: pandas 2 builds a Timedelta from fields through numpy's deprecated generic unit.
    odd = lo + datetime.timedelta(
        seconds=r.randint(1, max(seconds - 1, 1)), microseconds=r.choice([0, r.randint(1, 999_999)])
    )
    return {
        "bound": inside(starts_between(c.period, lo, hi, c.zone)),
        "quarter hour": inside(starts_between("quarter_hourly", lo, hi, c.zone)),
        "hour": inside(starts_between("hourly", lo, hi, c.zone)),
        "local midnight": inside(starts_between("daily", lo, hi, c.zone)),
        "UTC midnight": inside(pd.date_range(lo.floor("D"), hi, freq="D")),
        "midnight in the other offset": other,
        "odd second": inside([odd]),
    }


def split_components(c: Case, text: str) -> list:
    until = {**c.component, "name": f"{c.component['name']} until", "applicable_to": text}
    since = {**c.component, "name": f"{c.component['name']} from", "applicable_from": text}
    return [until, since]


def refusal_differs(
    error: pydantic.ValidationError, versions: list, t: pd.Timestamp, period: str, starts
) -> str:
    """'' when `error` refuses each version's bound at `t` as the rule does:
    one message per version naming its field, its name and `t` in the
    component's zone, and suggesting a bound the rule accepts, the start of the
    period `t` lies in or of the next (`starts`); else what is wrong."""
    messages = [e["msg"] for e in error.errors()]
    zone_name = versions[0]["timezone"]
    zone = time_zone(zone_name)
    if len(messages) != len(versions):
        return f"{len(messages)} refusals where {len(versions)}: {messages}"
    for field, version in zip(("applicable_to", "applicable_from"), versions):
        named = f"{field} of component {version['name']!r} in {zone_name} is {in_zone(t, zone)}"
        said = [m for m in messages if named in m]
        if not said:
            return f"no refusal says {named!r}: {messages}"
        suggested = re.search(r"; write (\S+)$", said[0])
        if suggested is None:
            return f"no bound suggested: {said[0]!r}"
        bound = pd.Timestamp(suggested.group(1)).tz_convert(UTC)
        if bound_refused(bound, period, zone) or bound not in starts:
            return f"suggests {suggested.group(1)} where {[in_zone(s, zone) for s in starts]} lie next to it"
    return ""


@dataclasses.dataclass
class Split:
    """A split whose bound was accepted: T, the tariff of its two versions and their bill."""

    t: pd.Timestamp
    tid: object
    bill: list
    windows: list
    versions: list  # the two components' records


async def split_property(b, tid, c: Case, data: Data, base: list, out: dict) -> tuple[Split | None, list]:
    """Sets out["bounds"] and out["split"]; gives the split where its bound was
    accepted, and every bill it made with their windows, for the inside check."""
    r = random.Random(f"split {c.seed}")
    draws = {kind: pool for kind, pool in split_draws(r, c).items() if pool}
    if not draws:
        out["bounds"] = out["split"] = Outcome("n/a", "no instant inside the component's window")
        return None, []
    kind = r.choices(list(draws), weights=[SPLITS[k] for k in draws])[0]
    t, text = r.choice(draws[kind])
    text = text or written(r, t, c.zone)
    versions = split_components(c, text)
    starts = bound_refused(t, c.period, c.zone)
    at = f"{kind} {text}"
    try:
        split_tid = register(versions, as_dict=r.random() < 0.5)
    except pydantic.ValidationError as e:
        out["split"] = Outcome("n/a", f"{at} refused")
        if starts is None:
            out["bounds"] = Outcome("broken", f"{at}, a {c.period} start, refused: {e.errors()[0]['msg']}")
        else:
            problem = refusal_differs(e, versions, t, c.period, starts)
            out["bounds"] = (
                Outcome("broken", f"{at}: {problem}") if problem else Outcome("ok", f"refused {kind}")
            )
        return None, []
    except Exception as e:
        out["bounds"] = Outcome("error", f"{at}: {type(e).__name__}: {e}")
        out["split"] = Outcome("n/a", f"{at} not registered")
        return None, []
    if starts is not None:
        out["bounds"] = Outcome(
            "broken", f"{at} accepted inside the {c.period} period from {in_zone(starts[0], c.zone)}"
        )
        out["split"] = Outcome("n/a", f"{at} should have been refused")
        return None, []
    out["bounds"] = Outcome("ok", f"accepted {kind}")
    split = await bill(b, split_tid, c.start, c.end, data.base)
    if isinstance(split, str):
        out["split"] = Outcome("broken", f"split at {at}: {split}")
        return None, []
    done = Split(t, split_tid, split, [(c.lo, t), (t, c.hi)], versions)
    bills = [(split, done.windows)]
    problem = await versions_differ(b, tid, c, data, base, done, bills) or await seen_across(b, c, data, done)
    whole = c.additive or c.short
    out["split"] = (
        Outcome("broken", f"split at {at}: {problem}")
        if problem
        else Outcome("ok", "adds up to the whole" if whole else "versions apart")
    )
    return done, bills


async def versions_differ(b, tid, c: Case, data: Data, base: list, split: Split, bills: list) -> str:
    """'' when each version's bill is the whole component's over the caller's
    window cut at T, and (where every period is at most a day, or the cost is
    a sum of hourly amounts) the versions' bills add up to the whole one
    period by period; else what differs. Adds the bills it makes to `bills`."""
    at = split.t.tz_convert(c.zone).to_pydatetime()
    for i, (start, end) in enumerate([(c.start, at), (at, c.end)]):
        alone = await bill(b, tid, start, end, data.base)
        if isinstance(alone, str):
            return f"the window {start} .. {end}: {alone}"
        bills.append((alone, [split.windows[i]]))
        problem = differs(alone, [split.bill[i]])
        if problem:
            return f"version {i} is not the bill of the window {start} .. {end}: {problem}"
    if c.additive or c.short:
        resolution = c.component["cost"]["resolution"]
        problem = periods_differ(
            per_period(base, resolution, c.zone), per_period(split.bill, resolution, c.zone)
        )
        if problem:
            return f"the versions add up to {problem}"
    return ""


async def seen_across(b, c: Case, data: Data, split: Split) -> str:
    """'' when no version's bill changes with the values of the finest inputs
    (hourly, quarter-hourly) on the other side of T: the step at T is the
    later version's alone, the one before it the earlier's."""
    fine = [d for d in c.inputs if RANK[d.resolution] <= RANK["hourly"]]
    if not fine:
        return ""
    for i, side in enumerate(["at", "before"]):
        raised = dict(data.base)
        for d in fine:
            step = QUARTER if d.resolution == "quarter_hourly" else HOUR
            key = (split.t - i * step).to_pydatetime()
            raised[d] = {**data.base[d], key: data.base[d][key] + 1.0}
        got = await bill(b, split.tid, c.start, c.end, raised)
        if isinstance(got, str):
            return f"with the step {side} T raised: {got}"
        problem = differs([split.bill[i]], [got[i]])
        if problem:
            return f"version {i} changes with the step {side} T: {problem}"
    return ""


# ---- the value of the cut period ---------------------------------------------------------------


async def first_step_property(b, tid, c: Case, data: Data, base: list, split: Split | None):
    """The outcome, and the bills it made with their windows."""
    if not data.cut:
        return Outcome(
            "n/a", "the component's window begins inside no period after the caller's first step"
        ), []
    cut = [d.id for d in data.cut]
    moved = await bill(b, tid, c.start, c.end, data.first_step)
    problem = differs(base, moved)
    if problem:
        return Outcome("broken", f"{cut} keyed at the caller's first step: {problem}"), []
    bills = [(moved, [(c.lo, c.hi)])]
    if split is None:
        return Outcome("ok", "whole"), bills
    moved = await bill(b, split.tid, c.start, c.end, data.first_step)
    problem = differs(split.bill, moved)
    if problem:
        at = in_zone(split.t, c.zone)
        return Outcome("broken", f"{cut} keyed at the caller's first step, split at {at}: {problem}"), bills
    bills.append((moved, split.windows))
    # The later version begins inside the same period as the component: it
    # takes its value from the caller's first step too.
    shared = any(period_containing(d.resolution, split.t, c.zone) == data.first_period[d] for d in data.cut)
    return Outcome("ok", "both versions in the cut period" if shared else "split"), bills


def misplaced_keys(
    r: random.Random, p: pd.Timestamp, first: pd.Timestamp, caller: pd.Timestamp, zone
) -> list:
    """Instants inside the period from `p` up to a window's first step
    `first` that are neither its start nor the caller's first step, that one
    first where it is one of them."""
    utc_midnight = datetime.datetime.combine(p.tz_convert(zone).date(), datetime.time(), tzinfo=UTC)
    keys = [first, p + HOUR, pd.Timestamp(utc_midnight), p + pd.Timedelta(1, "min"), p + pd.Timedelta(1, "s")]
    if first - p > QUARTER:
        keys.append(p + QUARTER * r.randint(1, (first - p) // QUARTER))
    return list(dict.fromkeys(k for k in keys if p < k <= first and k != caller))


async def misplaced_property(b, tid, c: Case, data: Data, split: Split | None) -> Outcome:
    r = random.Random(f"misplaced {c.seed}")
    cuts = [(tid, "the component", d, p, c.lo) for d, p in data.first_period.items() if p < c.lo]
    if split is not None:
        for d in c.inputs:
            p = period_containing(d.resolution, split.t, c.zone)
            if p < split.t:
                cuts.append((split.tid, "the later version", d, p, split.t))
    if not cuts:
        return Outcome("n/a", "no window begins inside a period")
    caller = c.caller_first
    # Most often a window that begins after the caller's first step: a key at
    # that window's own first step is refused there.
    later = [cut for cut in cuts if cut[-1] != caller]
    where, whose, d, p, first = r.choice(later if later and r.random() < 0.6 else cuts)
    values = dict(data.base[d])
    own = p.to_pydatetime()
    resolution = getattr(d.resolution, "value", d.resolution)
    if p < caller <= first and r.random() < 0.25:
        values[caller.to_pydatetime()] = values[own]
        what, tag = "at its start and at the caller's first step", "twice"
        refusal = f"gives the {resolution} period from {shown(p, c.zone)} twice"
    else:
        keys = misplaced_keys(r, p, first, caller, c.zone)
        if not keys:
            return Outcome(
                "n/a", "no instant inside the cut period but its start and the caller's first step"
            )
        k = keys[0] if first in keys and r.random() < 0.5 else r.choice(keys)
        if r.random() < 0.5:
            values[k.to_pydatetime()] = values.pop(own)
            what = f"at {in_zone(k, c.zone)} instead of its start"
        else:
            values[k.to_pydatetime()] = round(values[own] + 1.0, 2)
            what = f"at {in_zone(k, c.zone)} as well as at its start"
        tag = f"not a start: {whose}'s first step" if k == first else "not a start: inside"
        refusal = f"is {resolution}, but {shown(k, c.zone)} is not the start of a"
    got = await bill(b, where, c.start, c.end, {**data.base, d: values})
    expected = f"ValueError: data of dataset '{d.id}' {refusal}"
    if isinstance(got, str) and got.startswith(expected):
        return Outcome("ok", tag)
    cut = (
        f"{d.id}'s {resolution} period from {in_zone(p, c.zone)}, "
        f"cut by {whose}'s window from {in_zone(first, c.zone)}"
    )
    return Outcome("broken", f"{cut}, keyed {what}: {got!r} where {expected!r}...")


# ---- the bill in pandas ------------------------------------------------------------------------


def with_gaps(seed: int, data: dict) -> dict:
    """The readings with about one period start in ten left out (it counts
    as 0.0) and one in twenty NaN (no value)."""
    r = random.Random(f"gaps {seed}")
    out = {}
    for d, values in data.items():
        draws = {k: r.random() for k in values}
        out[d] = {
            k: math.nan if draws[k] < 0.05 else v for k, v in values.items() if not 0.05 <= draws[k] < 0.1
        }
    return out


async def pandas_property(b, tid, c: Case, data: Data, base: list, split: Split | None) -> Outcome:
    """The bill written with pandas from the records (window_support's
    component_bill) against the package's, entry by entry: the component's,
    on the data and on the data with gaps, and each version's of an accepted
    split."""
    problem = differs([component_bill(c.component, c.start, c.end, data.base)], base)
    if problem:
        return Outcome("broken", f"the component: {problem}")
    gaps = with_gaps(c.seed, data.base)
    want = component_bill(c.component, c.start, c.end, gaps)
    problem = differs([want], await bill(b, tid, c.start, c.end, gaps))
    if problem:
        return Outcome("broken", f"the component, on data with gaps: {problem}")
    if split is None:
        return Outcome("ok", "whole")
    want = [component_bill(v, c.start, c.end, data.base) for v in split.versions]
    problem = differs(want, split.bill)
    if problem:
        return Outcome("broken", f"split at {in_zone(split.t, c.zone)}: {problem}")
    return Outcome("ok", "whole and split")


# ---- the model -------------------------------------------------------------------------------


async def model_check(b, tid, c: Case, data: dict, want: list, windows: list, name="model") -> Outcome:
    """The solved model of the tariff `tid` (the component, or its two
    versions) against its bill `want`, component by component and period by
    period of the cost's resolution; no cost outside each one's window."""
    h = new_model()
    variables = {}
    for d in c.columns:
        variables[d] = {}
        for t, v in data[d].items():
            x = variables[d][t] = h.addVariable(lb=-WIDE, ub=WIDE)
            h.addConstr(x == v)
    given = {d: v for d, v in data.items() if d not in variables}
    try:
        modelled = await b.add_to_highs_model(tid, c.start, c.end, given, variables, h, minimising_cost=False)
    except NotImplementedError as e:
        return Outcome("n/a", f"refused: {e}")
    except Exception as e:
        return Outcome("error", f"{type(e).__name__}: {e}")
    cost_vars = [v for m in modelled for v in m.cost.values() if isinstance(v, highspy.highs.highs_var)]
    if cost_vars and (failed := solve(h, h.minimize, sum(cost_vars))):
        return failed
    got = [
        {
            pd.Timestamp(k).tz_convert(UTC): h.val(v) if isinstance(v, highspy.highs.highs_var) else float(v)
            for k, v in m.cost.items()
        }
        for m in modelled
    ]
    outside = outside_entries(got, windows)
    if outside:
        return Outcome("broken", f"{name}: {outside}")
    resolution = c.component["cost"]["resolution"]
    for i, (w, g) in enumerate(zip(want, got, strict=True)):
        problem = periods_differ(per_period([w], resolution, c.zone), per_period([g], resolution, c.zone))
        if problem:
            return Outcome("broken", f"{name}, component {i}: {problem}")
    return Outcome("ok")


async def check_case(c: Case, *, model: bool) -> dict:
    b = logic.LogicBindings("window fuzz")
    tid = register([c.component])
    data = input_data(c)
    out = {}
    base = await bill(b, tid, c.start, c.end, data.base)
    if isinstance(base, str):
        return {p: Outcome("error", f"the bill: {base}") for p in PROPERTIES}
    bills = [(base, [(c.lo, c.hi)])]

    extended = await bill(b, tid, c.start, c.end, data.outside)
    problem = differs(base, extended)
    out["outside"] = Outcome("broken", problem) if problem else Outcome("ok")
    if not isinstance(extended, str):
        bills.append((extended, [(c.lo, c.hi)]))

    split, more = await split_property(b, tid, c, data, base, out)
    bills += more
    out["first-step"], more = await first_step_property(b, tid, c, data, base, split)
    bills += more
    out["misplaced"] = await misplaced_property(b, tid, c, data, split)

    problems = [p for p in (outside_entries(costs, windows) for costs, windows in bills) if p]
    out["inside"] = Outcome("broken", problems[0]) if problems else Outcome("ok")
    out["pandas"] = await pandas_property(b, tid, c, data, base, split)
    if model:
        # For some seeds the columns and data are keyed at the caller's first step.
        keyed = bool(data.cut) and random.Random(f"model {c.seed}").random() < 0.5
        given = data.first_step if keyed else data.base
        out["model"] = await model_check(b, tid, c, given, base, [(c.lo, c.hi)])
        if split is not None and out["model"].kind == "ok":
            name = f"model of the split at {in_zone(split.t, c.zone)}"
            out["model"] = await model_check(b, split.tid, c, given, split.bill, split.windows, name)
        if out["model"].kind == "ok":
            tags = ["keyed at the caller's first step"] * keyed + ["split"] * (split is not None)
            out["model"] = Outcome("ok", ", ".join(tags))
    else:
        out["model"] = Outcome("n/a", "not modelled")
    return {p: out[p] for p in PROPERTIES}


def run_seed(seed: int, *, model: bool = False) -> dict:
    """The outcome of each property for `seed`; the tariffs it registers are
    removed again, so the catalogue is as it was."""
    c = case(seed)
    catalogue = api_client._tariffs()
    held = set(catalogue)
    try:
        return asyncio.run(check_case(c, model=model))
    except Exception as e:  # reported with the case, never hidden
        return {p: Outcome("error", f"{type(e).__name__}: {e}") for p in PROPERTIES}
    finally:
        for tid in set(catalogue) - held:
            del catalogue[tid]
