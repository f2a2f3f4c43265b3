"""Seeded random tariffs priced two ways: `calculate_cost` on data, and
`add_to_highs_model` with every input column fixed to the same data by
equality rows, solved by HiGHS. The two must agree period by period.

`case(seed)` builds one tariff and window; `price_both(case)` prices it and
returns the comparison. The test module runs a few seeds, tools/fuzz_identity.py
many. A seed's shape is drawn from a stream of its own: a chain (each
function reads the one before it), branches over one input brought to one
resolution and joined, the same over two inputs, or weekly totals of selected
steps taken on to months or years. Each seed also draws, from a stream of its own, the form the caller hands
data in (a dict or a pandas Series), and for some seeds keys a nanosecond off
the period starts (refused alike on data and in the model) or missing values
given as None, pd.NA or a nullable series (priced as NaN is, both ways)."""

from __future__ import annotations

import asyncio
import dataclasses
import datetime
import math
import random
from zoneinfo import ZoneInfo

import highspy
import numpy as np
import pandas as pd

import zedozevaza.bindings.logic as logic
from zedozevaza import api_client, models

ZONE_NAME = "Europe/Stockholm"
ZONE = ZoneInfo(ZONE_NAME)
UTC = datetime.UTC
WIDE = 1e3  # input columns get wide bounds; the equality rows fix them
SOLVE_SECONDS = 60.0  # per solve; a seed past it is "slow"
TOLERANCE = 1e-6  # per period, relative to the period's size when above 1

ORDER = ["quarter_hourly", "hourly", "daily", "weekly", "monthly", "yearly"]
RANK = {r: i for i, r in enumerate(ORDER)}

# Loads are model variables; the price is data on both sides.
ENERGY = models.Dataset(id="energy", resolution="hourly", unit="kWh")
LOAD15 = models.Dataset(id="load15", resolution="quarter_hourly", unit="kWh")
PRICE = models.Dataset(id="price", resolution="hourly", unit="SEK_per_kWh")
EXPORT = models.Dataset(id="export", resolution="hourly", unit="kWh")
VARIABLE_INPUTS = (ENERGY, LOAD15)
JOINED_INPUTS = (ENERGY, LOAD15, EXPORT)  # two of them meet in a join

# Windows across both clock changes, month ends and a year end.
ANCHORS = [
    datetime.datetime(2025, 3, 30, tzinfo=ZONE),  # spring change, last Sunday of March
    datetime.datetime(2025, 10, 26, tzinfo=ZONE),  # autumn change, last Sunday of October
    datetime.datetime(2025, 2, 1, tzinfo=ZONE),
    datetime.datetime(2025, 5, 1, tzinfo=ZONE),
    datetime.datetime(2026, 1, 1, tzinfo=ZONE),
]
HOLIDAYS = [
    "se/nyarsdagen",
    "se/langfredagen",
    "se/annandag_pask",
    "se/forsta_maj",
    "se/juldagen",
    "se/annandag_jul",
    "se/nyarsafton",
    "se/allhelgonaafton",
]
PER_UNIT_PRICE = {"kWh": "SEK_per_kWh", "kW": "SEK_per_kW"}


@dataclasses.dataclass
class Series:
    id: str
    resolution: str
    unit: str

    def dataset(self):
        return {"id": self.id, "resolution": self.resolution, "unit": self.unit}


@dataclasses.dataclass
class Case:
    seed: int
    component: dict
    start: datetime.datetime
    end: datetime.datetime
    inputs: list  # the public datasets the component reads

    def describe(self):
        lines = [f"seed {self.seed}: {self.start.isoformat()} .. {self.end.isoformat()}"]
        for f in self.component["functions"]:
            shown = {k: v for k, v in f.items() if k != "output"}
            lines.append(f"  {f['output']['id']} = {shown}")
        return "\n".join(lines)


@dataclasses.dataclass
class Outcome:
    kind: str  # "match", "mismatch", "nan", "refused", "error"
    detail: str = ""


# ---- the random tariff ---------------------------------------------------------------


def level(value, unit):
    return {"value": float(value), "unit": unit}


def time_condition(r: random.Random, resolution: str, depth=0):
    """A random time condition that series of `resolution` can be decided at."""
    kinds = ["month"]
    if RANK[resolution] <= RANK["daily"]:
        kinds += ["day_of_week", "exclude_holidays"]
    if RANK[resolution] <= RANK["hourly"]:
        kinds += ["time_of_day"]
    if depth < 2:
        kinds += ["and", "or", "not"]
    kind = r.choice(kinds)
    if kind == "month":
        return {"type": "month", "months": sorted(r.sample(range(1, 13), r.randint(1, 6)))}
    if kind == "day_of_week":
        return {"type": "day_of_week", "days": sorted(r.sample(range(1, 8), r.randint(1, 5)))}
    if kind == "exclude_holidays":
        return {"type": "exclude_holidays", "holidays": r.sample(HOLIDAYS, r.randint(1, 4))}
    if kind == "time_of_day":
        step = 15 if resolution == "quarter_hourly" else 60
        a, b = sorted(r.sample(range(0, 24 * 60 + 1, step), 2))
        clock = lambda m: "23:59:59" if m == 24 * 60 else f"{m // 60:02d}:{m % 60:02d}:00"  # noqa: E731
        return {"type": "time_of_day", "from_time": clock(a), "to_time": clock(b)}
    if kind == "not":
        return {"type": "not", "condition": time_condition(r, resolution, depth + 1)}
    return {
        "type": kind,
        "conditions": [time_condition(r, resolution, depth + 1) for _ in range(r.randint(1, 3))],
    }


class Builder:
    """Grows one pipeline: `cur` is the series the next function reads."""

    def __init__(self, r: random.Random):
        self.r = r
        self.functions = []
        self.inputs = []
        self.count = 0
        self.selected = None  # the period of a highest/lowest selection just made

    def new(self, resolution, unit):
        self.count += 1
        return Series(f"s{self.count}", resolution, unit)

    def add(self, record, out: Series):
        record["output"] = out.dataset()
        self.functions.append(record)
        return out

    def use(self, public):
        if public not in self.inputs:
            self.inputs.append(public)
        return Series(public.id, public.resolution, public.unit)

    def constant(self, value, unit, resolution):
        out = self.new(resolution, unit)
        return self.add({"type": "constant", "value": level(value, unit), "resolution": resolution}, out)

    def other_operand(self, cur: Series, unit=None, value=None):
        """A level or a dataset (a constant's output) in `unit` at the series' resolution."""
        unit = unit or cur.unit
        if value is None:
            value = round(self.r.uniform(-3.0, 3.0), 3) or 0.5
        if self.r.random() < 0.5:
            return level(value, unit)
        return self.constant(value, unit, cur.resolution).dataset()

    def selected_operand(self, cur: Series, value):
        """A series in the unit and resolution of `cur` that holds values only
        where a time condition holds (NaN elsewhere on data): the energy input
        (variables) where `cur` is hourly energy, else a constant (data)."""
        if cur.resolution == "hourly" and cur.unit == "kWh" and self.r.random() < 0.6:
            source = self.use(ENERGY)
        else:
            source = self.constant(value, cur.unit, cur.resolution)
        condition = time_condition(self.r, cur.resolution)
        out = self.new(cur.resolution, cur.unit)
        return self.add({"type": "select", "input": source.dataset(), "condition": condition}, out).dataset()

    def step(self, cur: Series, only=None) -> Series:
        """One function over `cur`; of the kinds in `only` where given."""
        r = self.r
        res, unit = cur.resolution, cur.unit
        coarser = [x for x in ORDER if RANK[x] > RANK[res]]
        finer = [x for x in ORDER if RANK[x] < RANK[res]]
        kinds = ["add", "subtract", "multiply", "divide", "select_time", "mask", "clip", "lookup"]
        if coarser:
            kinds += ["select_value", "select_value", "aggregate", "aggregate"]
            if res == "weekly":  # weeks straddle months and years
                kinds += ["aggregate", "aggregate"]
        if finer:
            kinds += ["resample"]
        if only:
            kinds = [k for k in kinds if k in only]
        kind = r.choice(kinds)
        if self.selected and res != "weekly" and r.random() < 0.7:
            # Most often a selection is summed or averaged over its periods,
            # the compositions that compile (the rest are refused).
            to, self.selected = self.selected, None
            return self.add(
                {
                    "type": "aggregate",
                    "input": cur.dataset(),
                    "resolution": to,
                    "aggregation_function": r.choice(["sum", "mean"]),
                },
                self.new(to, unit),
            )
        self.selected = None
        if kind == "aggregate":
            to = r.choice(coarser)
            how = r.choice(["sum", "mean", "max", "min"])
            return self.add(
                {"type": "aggregate", "input": cur.dataset(), "resolution": to, "aggregation_function": how},
                self.new(to, unit),
            )
        if kind == "resample":
            to = r.choice(finer)
            return self.add(
                {"type": "resample", "input": cur.dataset(), "resolution": to}, self.new(to, unit)
            )
        if kind == "select_value":
            condition = {
                "type": r.choice(["highest", "lowest"]),
                "n": r.randint(1, 3),
                "resolution": r.choice(coarser),
            }
            self.selected = condition["resolution"]
            return self.add(
                {"type": "select", "input": cur.dataset(), "condition": condition}, self.new(res, unit)
            )
        if kind == "select_time":
            return self.add(
                {"type": "select", "input": cur.dataset(), "condition": time_condition(r, res)},
                self.new(res, unit),
            )
        if kind == "mask":
            if r.random() < 0.3:
                replacement = self.selected_operand(cur, round(r.uniform(-3.0, 3.0), 3))
            else:
                replacement = self.other_operand(cur)
            return self.add(
                {
                    "type": "mask",
                    "input": cur.dataset(),
                    "condition": time_condition(r, res),
                    "replacement": replacement,
                },
                self.new(res, unit),
            )
        if kind == "clip":
            record = {"type": "clip", "input": cur.dataset()}
            # A minimum above the maximum is a known difference (README) between
            # compile and compute, not drawn here: a time-selected limit, whose
            # values may be anything, comes alone.
            limits = sorted(round(r.uniform(-3.0, 3.0), 3) for _ in range(2))
            if r.random() < 0.3:
                side = r.choice(["minimum", "maximum"])
                record[side] = self.selected_operand(cur, limits[side == "maximum"])
                return self.add(record, self.new(res, unit))
            for side in r.choice([["minimum"], ["maximum"], ["minimum", "maximum"]]):
                record[side] = self.other_operand(cur, value=limits[side == "maximum"])
            return self.add(record, self.new(res, unit))
        if kind == "lookup":
            k = r.randint(1, 3)
            # Irrational-looking boundaries: data never lies exactly on one, where
            # a model may take either tier.
            boundaries = sorted(round(r.uniform(-2.0, 6.0), 6) + 1e-4 * math.pi for _ in range(k))
            levels = [round(r.uniform(-2.0, 5.0), 3) for _ in range(k + 1)]
            return self.add(
                {
                    "type": "lookup",
                    "tier_selector": cur.dataset(),
                    "levels": levels,
                    "boundaries": boundaries,
                    "unit": unit,
                },
                self.new(res, unit),
            )
        if kind in ("add", "subtract"):
            other = self.other_operand(cur)
            if r.random() < 0.3 and res == "hourly" and unit == "kWh":
                other = self.use(ENERGY).dataset()  # two variable operands
            if kind == "add":
                return self.add(
                    {"type": "add", "inputs": r.sample([cur.dataset(), other], 2)}, self.new(res, unit)
                )
            left, right = r.sample([cur.dataset(), other], 2)
            return self.add({"type": "subtract", "left": left, "right": right}, self.new(res, unit))
        if kind == "multiply":
            if unit == "kWh" and res == "hourly" and r.random() < 0.4:
                price = self.use(PRICE).dataset()
                left, right = r.sample([cur.dataset(), price], 2)
                return self.add({"type": "multiply", "left": left, "right": right}, self.new(res, "SEK"))
            factor = self.other_operand(cur, "%")
            left, right = r.sample([cur.dataset(), factor], 2)
            return self.add({"type": "multiply", "left": left, "right": right}, self.new(res, unit))
        # divide
        if unit == "kWh" and r.random() < 0.5:
            return self.add(
                {"type": "divide", "numerator": cur.dataset(), "denominator": level(1.0, "hours")},
                self.new(res, "kW"),
            )
        value = r.choice([0.25, 0.5, 2.0, 4.0, -1.0])
        denominator = level(value, "%") if r.random() < 0.6 else self.constant(value, "%", res).dataset()
        return self.add(
            {"type": "divide", "numerator": cur.dataset(), "denominator": denominator}, self.new(res, unit)
        )

    def priced(self, cur: Series) -> Series:
        """The series as money: a positive or negative price per unit."""
        if cur.unit == "SEK":
            return cur
        price = round(self.r.uniform(-1.0, 3.0), 3) or 1.0
        per = PER_UNIT_PRICE[cur.unit]
        operand = (
            level(price, per)
            if self.r.random() < 0.6
            else self.constant(price, per, cur.resolution).dataset()
        )
        left, right = self.r.sample([cur.dataset(), operand], 2)
        return self.add({"type": "multiply", "left": left, "right": right}, self.new(cur.resolution, "SEK"))

    def aggregate(self, cur: Series, to: str, how: str) -> Series:
        record = {"type": "aggregate", "input": cur.dataset(), "resolution": to, "aggregation_function": how}
        return self.add(record, self.new(to, cur.unit))

    def branch(self, source: Series) -> Series:
        """Time selections, masks or clips over `source`, each reading the one
        before, and at times a highest/lowest selection last (`selected` then
        names its period)."""
        cur = source
        cuts = self.r.randint(0, 2)
        for _ in range(cuts):
            cur = self.step(cur, only=("select_time", "mask", "clip"))
        if not cuts or self.r.random() < 0.35:
            cur = self.step(cur, only=("select_value",))
        return cur

    def at_resolution(self, cur: Series, to: str) -> Series:
        """The branch brought to `to` by an aggregate (a sum or mean after a
        highest/lowest selection, whose slots only those follow exactly)."""
        if cur.resolution == to:
            return cur
        how = self.r.choice(["sum", "mean"] if self.selected else ["sum", "mean", "max", "min"])
        self.selected = None
        return self.aggregate(cur, to, how)

    def join(self, left: Series, right: Series) -> Series:
        """Two series of one unit and resolution met step by step."""
        r = self.r
        out = self.new(left.resolution, left.unit)
        kind = r.choice(["add", "subtract", "mask", "clip"])
        if kind == "add":
            return self.add({"type": "add", "inputs": r.sample([left.dataset(), right.dataset()], 2)}, out)
        if kind == "subtract":
            a, b = r.sample([left.dataset(), right.dataset()], 2)
            return self.add({"type": "subtract", "left": a, "right": b}, out)
        if kind == "mask":
            condition = time_condition(r, left.resolution)
            record = {"type": "mask", "input": left.dataset(), "condition": condition}
            return self.add({**record, "replacement": right.dataset()}, out)
        side = r.choice(["minimum", "maximum"])
        return self.add({"type": "clip", "input": left.dataset(), side: right.dataset()}, out)


# What a branch is made of: steps that cut or bound a series without carrying
# it to another resolution or unit.
BRANCH_KINDS = ("select_time", "mask", "clip", "select_value")


def window(r: random.Random):
    if r.random() < 0.2:
        # A few days across a month or year end: weeks straddle them, and the
        # new month may hold no week start.
        anchor = r.choice(ANCHORS[2:])
        start = (anchor - datetime.timedelta(days=r.randint(1, 6))).astimezone(UTC).astimezone(ZONE)
        end = (anchor + datetime.timedelta(days=r.randint(1, 6))).astimezone(UTC).astimezone(ZONE)
        return start, end
    anchor = r.choice(ANCHORS)
    start = anchor - datetime.timedelta(days=r.randint(0, 20))
    if r.random() < 0.3:
        start += datetime.timedelta(hours=r.randint(1, 23))
    days = r.choice([1, 2, 3, 7, 10, 20, 35, 45])
    end = (start + datetime.timedelta(days=days)).astimezone(ZONE)
    if r.random() < 0.3:
        end += datetime.timedelta(hours=r.randint(1, 23))
    # Wall-clock arithmetic across a clock change: normalise through UTC.
    start = start.astimezone(UTC).astimezone(ZONE)
    end = end.astimezone(UTC).astimezone(ZONE)
    return start, end


SHAPES = (("chain", 0.4), ("branches", 0.25), ("two-inputs", 0.15), ("weeks", 0.2))


def shape_of(seed: int) -> str:
    """The seed's shape, from a stream apart from the tariff's own, so that a
    chain seed draws the tariff it always drew."""
    x = random.Random(f"shape {seed}").random()
    for shape, share in SHAPES:
        if x < share:
            return shape
        x -= share
    return SHAPES[-1][0]


def first_valid(draw_once):
    """The first case `draw_once()` gives whose component the records accept."""
    while True:
        c = draw_once()
        try:
            api_client._check_pipelines(models.Tariff(name="check", tariff_components=[c.component]))
        except ValueError:  # units or resolutions the records refuse
            continue
        return c


def case(seed: int) -> Case:
    """The tariff and window of `seed`: the first valid draw of its stream."""
    r = random.Random(seed)
    drawer = {"chain": draw, "branches": draw_branches, "two-inputs": draw_two_inputs, "weeks": draw_weeks}
    shape = shape_of(seed)
    return first_valid(lambda: drawer[shape](r, seed))


def draw(r: random.Random, seed: int) -> Case:
    b = Builder(r)
    base = b.use(r.choice(VARIABLE_INPUTS))
    cur = base
    for _ in range(r.randint(1, 5)):
        cur = b.step(cur)
    cur = b.priced(cur)
    if r.random() < 0.5 and RANK[cur.resolution] < RANK["monthly"]:
        to = r.choice([x for x in ORDER if RANK[x] > RANK[cur.resolution]])
        cur = b.add(
            {"type": "aggregate", "input": cur.dataset(), "resolution": to, "aggregation_function": "sum"},
            b.new(to, cur.unit),
        )
    return finished(b, cur, r, seed)


def finished(b: Builder, cur: Series, r: random.Random, seed: int) -> Case:
    component = {
        "name": f"fuzz {seed}",
        "applicable_from": "2020-01-01T00:00:00+01:00",
        "timezone": ZONE_NAME,
        "datasets": [d.model_dump() for d in b.inputs],
        "functions": b.functions,
        "cost": cur.dataset(),
    }
    start, end = window(r)
    return Case(seed, component, start, end, list(b.inputs))


def joined(b: Builder, r: random.Random, sources) -> Series:
    """Branches over `sources` (one branch each), brought to one resolution,
    priced, and joined pairwise in turn."""
    branches = []
    for source in sources:
        cur = b.branch(b.use(source))
        branches.append((cur, b.selected))
        b.selected = None
    floor = max(RANK[x] for c, selected in branches for x in (c.resolution, selected) if x)
    candidates = [x for x in ORDER if floor <= RANK[x] <= max(floor, RANK["monthly"])]
    # Weeks straddle months and years: a weekly selection's slots stay in weeks.
    if any(selected == "weekly" for _, selected in branches):
        candidates = [x for x in candidates if x == "weekly"] or candidates
    to = r.choice(candidates)
    priced = []
    for cur, selected in branches:
        b.selected = selected
        # A selection's slots are summed over its periods before a price that
        # may be a series meets them.
        if selected or r.random() < 0.5:
            priced.append(b.priced(b.at_resolution(cur, to)))
        else:
            priced.append(b.at_resolution(b.priced(cur), to))
    cur = priced[0]
    for other in priced[1:]:
        cur = b.join(cur, other)
    return cur


def draw_branches(r: random.Random, seed: int) -> Case:
    """Two or three branches over one input, joined."""
    b = Builder(r)
    source = r.choice(VARIABLE_INPUTS)
    return finished(b, joined(b, r, [source] * r.randint(2, 3)), r, seed)


def draw_two_inputs(r: random.Random, seed: int) -> Case:
    """A branch over each of two inputs, joined (import less export, say)."""
    b = Builder(r)
    return finished(b, joined(b, r, r.sample(JOINED_INPUTS, 2)), r, seed)


def draw_weeks(r: random.Random, seed: int) -> Case:
    """Steps a time condition selects, totalled per week, then taken on to
    months or years: directly, after a month selection of the weeks, or by
    the highest or lowest weeks of each period."""
    b = Builder(r)
    cur = b.use(r.choice(VARIABLE_INPUTS))
    out = b.new(cur.resolution, cur.unit)
    condition = time_condition(r, cur.resolution)
    cur = b.add({"type": "select", "input": cur.dataset(), "condition": condition}, out)
    cur = b.aggregate(cur, "weekly", r.choice(["sum", "sum", "mean", "max", "min"]))
    to = r.choice(["monthly", "monthly", "yearly"])
    then = r.choice(["aggregate", "select_month", "select_value"])
    how = r.choice(["sum", "mean", "max", "min"])
    if then == "select_month":
        condition = time_condition(r, "weekly")
        cur = b.add(
            {"type": "select", "input": cur.dataset(), "condition": condition}, b.new("weekly", cur.unit)
        )
    elif then == "select_value":
        condition = {"type": r.choice(["highest", "lowest"]), "n": r.randint(1, 2), "resolution": to}
        cur = b.add(
            {"type": "select", "input": cur.dataset(), "condition": condition}, b.new("weekly", cur.unit)
        )
        how = r.choice(["sum", "mean"])
    cur = b.priced(b.aggregate(cur, to, how))
    return finished(b, cur, r, seed)


# ---- pricing both ways ------------------------------------------------------------------


def input_data(c: Case):
    """Values for every input, keyed by UTC datetimes over the window's steps."""
    rng = np.random.default_rng(c.seed)
    data = {}
    for d in c.inputs:
        freq = "15min" if d.resolution == "quarter_hourly" else "h"
        index = pd.date_range(c.start.astimezone(UTC), c.end.astimezone(UTC), freq=freq, inclusive="left")
        # One decimal: ties in selections; negative values: exports.
        values = np.round(rng.uniform(-1.0, 5.0, len(index)), 1)
        data[d] = dict(zip(index.to_pydatetime(), values.tolist()))
    return data


def period_key(stamp: datetime.datetime, resolution: str):
    """The calendar period of `resolution` that `stamp` lies in."""
    utc = stamp.astimezone(UTC)
    if resolution == "quarter_hourly":
        return utc.replace(minute=utc.minute - utc.minute % 15, second=0, microsecond=0)
    if resolution == "hourly":
        return utc.replace(minute=0, second=0, microsecond=0)
    local = stamp.astimezone(ZONE)
    if resolution == "daily":
        return local.date()
    if resolution == "weekly":
        return local.isocalendar()[:2]
    if resolution == "monthly":
        return (local.year, local.month)
    return local.year


def per_period(cost: dict, resolution: str, value_of=float):
    out = {}
    for stamp, v in cost.items():
        key = period_key(stamp, resolution)
        out[key] = out.get(key, 0.0) + value_of(v)
    return out


def compare(data_cost: dict, model_cost: dict, resolution: str, value_of) -> str:
    """'' when both give the same periods and values, else what differs."""
    if any(isinstance(v, float) and math.isnan(v) for v in data_cost.values()):
        return "NaN in the cost on data"
    want = per_period(data_cost, resolution)
    got = per_period(model_cost, resolution, value_of)
    if set(want) != set(got):
        return (
            f"periods differ: data only {sorted(set(want) - set(got), key=str)[:4]}, "
            f"model only {sorted(set(got) - set(want), key=str)[:4]}"
        )
    for key in want:
        a, b = want[key], got[key]
        if math.isnan(b) or abs(a - b) > TOLERANCE * max(1.0, abs(a)):
            return f"period {key}: data {a!r}, model {b!r}"
    # Each period is keyed as the bill keys it.
    if list(data_cost) != list(model_cost):
        keyed = [(a, b) for a, b in zip(data_cost, model_cost) if a != b][:2]
        return f"keys differ: data, model {keyed} ({len(data_cost)} and {len(model_cost)} entries)"
    return ""


# ---- the forms a caller hands data in --------------------------------------------------

INPUT_FORMS = ("dict", "series", "series-in-zone", "series-in-seconds")
MARKERS = ("none", "pd-na", "nullable")
NANOSECOND = pd.Timedelta(1, "ns")


def as_given(values: dict, form: str):
    """The caller's dict of UTC datetimes in one of the forms the bindings take."""
    if form == "dict":
        return values
    s = pd.Series(values, dtype="float64")
    if form == "series-in-zone":
        return s.tz_convert(ZONE)
    if form == "series-in-seconds":
        return s.set_axis(s.index.as_unit("s"))
    return s


def with_missing(values: dict, holes: set, marker: str):
    """The values with no value at `holes`: NaN, or a marker pandas reads as missing."""
    if marker == "nullable":
        return pd.Series(with_missing(values, holes, "nan")).astype("Float64")
    gap = {"nan": math.nan, "none": None, "pd-na": pd.NA}[marker]
    return {k: gap if k in holes else v for k, v in values.items()}


def new_model():
    h = highspy.Highs()
    h.silent()
    # Gated rows carry big-M coefficients of the inputs' spread: with the
    # default integrality tolerance a binary at 1e-6 moves a slot by more
    # than the comparison allows.
    h.setOptionValue("mip_feasibility_tolerance", 1e-9)
    # A few exact compositions over weeks of quarter hours take HiGHS minutes
    # to prove optimal; such a seed is reported as slow, not waited for.
    h.setOptionValue("time_limit", SOLVE_SECONDS)
    return h


def solve(h, sense, objective) -> Outcome | None:
    """`sense(objective)` (h.minimize or h.maximize) solved; None when HiGHS
    proves it optimal, else what to report: slow at the time limit, an error
    otherwise."""
    sense(objective)
    status = h.getModelStatus()
    if status == highspy.HighsModelStatus.kInfeasible:
        # At the tight integrality tolerance of new_model, presolve now and then
        # declares a model with big-M rows infeasible that is not (the data are
        # a solution); without presolve HiGHS finds it.
        h.setOptionValue("presolve", "off")
        sense(objective)
        status = h.getModelStatus()
    if status == highspy.HighsModelStatus.kTimeLimit:
        return Outcome("slow", f"HiGHS stopped at its {SOLVE_SECONDS:.0f} s limit")
    if status != highspy.HighsModelStatus.kOptimal:
        return Outcome("error", f"HiGHS status {h.modelStatusToString(status)}")
    return None


def fixed_columns(h, c: Case, data: dict):
    """The loads as model columns, each fixed to its data by an equality row."""
    variables = {}
    for d in c.inputs:
        if d == PRICE:
            continue
        columns = variables[d] = {}
        for t, v in data[d].items():
            columns[t] = h.addVariable(lb=-WIDE, ub=WIDE)
            h.addConstr(columns[t] == v)
    return variables


async def outcome_of(call):
    """What an awaited call gives, or the error it raised as text."""
    try:
        return await call
    except Exception as e:
        return f"{type(e).__name__}: {e}"


async def solved_bill(c: Case, b, tid, data: dict, prices: dict):
    """The model's bill per period with the loads fixed to `data` and `prices`
    as the price data, minimised; or the error the call raised, as text, or
    the outcome of a solve that failed."""
    h = new_model()
    done = await outcome_of(b.add_to_highs_model(tid, c.start, c.end, prices, fixed_columns(h, c, data), h))
    if isinstance(done, str):
        return done
    (modelled,) = done
    cost_vars = [v for v in modelled.cost.values() if isinstance(v, highspy.highs.highs_var)]
    if not cost_vars:
        h.run()
    elif failed := solve(h, h.minimize, sum(cost_vars)):
        return failed
    value_of = lambda v: h.val(v) if isinstance(v, highspy.highs.highs_var) else float(v)  # noqa: E731
    return per_period(modelled.cost, c.component["cost"]["resolution"], value_of)


def same_bill(a, b) -> bool:
    if isinstance(a, str) or isinstance(b, str):
        return a == b
    return set(a) == set(b) and all(abs(a[k] - b[k]) <= TOLERANCE * max(1.0, abs(a[k])) for k in a)


async def edge_inputs(form: random.Random, c: Case, b, tid, data: dict) -> str | Outcome:
    """'' when keys a nanosecond off the period starts are refused alike on
    data and in the model, and missing-value markers price as NaN does on both
    sides (each drawn for a quarter of the seeds); else what differs, or the
    outcome of a solve that failed."""
    if form.random() < 0.25:
        off = {d: {pd.Timestamp(k) + NANOSECOND: v for k, v in values.items()} for d, values in data.items()}
        on_data = await outcome_of(b.calculate_cost(tid, c.start, c.end, off))
        h = new_model()
        variables = {d: {k: h.addVariable(lb=-WIDE, ub=WIDE) for k in off[d]} for d in off if d != PRICE}
        prices = {d: v for d, v in off.items() if d == PRICE}
        in_model = await outcome_of(b.add_to_highs_model(tid, c.start, c.end, prices, variables, h))
        refused = (
            isinstance(on_data, str) and on_data.startswith("ValueError: ") and "is not the start" in on_data
        )
        if (
            not refused
            or not isinstance(in_model, str)
            or in_model.replace("variables of", "data of") != on_data
        ):
            return f"keys a nanosecond off: on data {on_data!r}, in the model {in_model!r}"
    if form.random() < 0.25:
        marker = form.choice(MARKERS)
        holes = {k for values in data.values() for k in values if form.random() < 0.1}
        nan = {d: with_missing(v, holes, "nan") for d, v in data.items()}
        given = {d: with_missing(v, holes, marker) for d, v in data.items()}
        on_data = [await outcome_of(b.calculate_cost(tid, c.start, c.end, x)) for x in (nan, given)]
        if isinstance(on_data[0], list):  # the bills' entries, NaN ones omitted
            on_data = [x if isinstance(x, str) else x[0].cost for x in on_data]
        if on_data[0] != on_data[1]:
            return f"{marker} for missing values on data: {on_data[1]!r}, NaN: {on_data[0]!r}"
        if PRICE in data:
            nan_bill, bill = [await solved_bill(c, b, tid, data, {PRICE: x[PRICE]}) for x in (nan, given)]
            unsolved = [x for x in (nan_bill, bill) if isinstance(x, Outcome)]
            if unsolved:
                return unsolved[0]
            if not same_bill(nan_bill, bill):
                return f"{marker} for missing prices in the model: {bill!r}, NaN: {nan_bill!r}"
    return ""


def register(c: Case):
    tariff = models.Tariff(name=f"fuzz {c.seed}", tariff_components=[c.component])
    return api_client.register_tariff(tariff)


async def price_both(c: Case, *, minimising_cost=False) -> Outcome:
    tid = register(c)
    data = input_data(c)
    b = logic.LogicBindings("fuzz")
    form = random.Random(f"inputs {c.seed}")  # apart from the case's own stream
    problem = await edge_inputs(form, c, b, tid, data)
    if isinstance(problem, Outcome):
        return problem
    if problem:
        return Outcome("mismatch", problem)
    given = form.choice(INPUT_FORMS)
    costs = await b.calculate_cost(tid, c.start, c.end, {d: as_given(v, given) for d, v in data.items()})
    (computed,) = costs
    resolution = c.component["cost"]["resolution"]

    h = new_model()
    variables = fixed_columns(h, c, data)
    fixed = {d: as_given(v, given) for d, v in data.items() if d == PRICE}
    try:
        (modelled,) = await b.add_to_highs_model(
            tid, c.start, c.end, fixed, variables, h, minimising_cost=minimising_cost
        )
    except NotImplementedError as e:
        return Outcome("refused", f"{type(e).__name__}: {e}")
    cost_vars = [v for v in modelled.cost.values() if isinstance(v, highspy.highs.highs_var)]
    senses = [h.minimize] if minimising_cost else [h.minimize, h.maximize]
    for sense in senses:
        if not cost_vars:
            h.run()
        elif failed := solve(h, sense, sum(cost_vars)):
            return failed

        def value_of(v):
            return h.val(v) if isinstance(v, highspy.highs.highs_var) else float(v)

        problem = compare(computed.cost, modelled.cost, resolution, value_of)
        if problem:
            kind = "nan" if problem.startswith("NaN") else "mismatch"
            return Outcome(kind, f"{sense.__name__}: {problem}")
    return Outcome("match")


def run_seed(seed: int, *, minimising_cost=False) -> Outcome:
    c = case(seed)
    try:
        return asyncio.run(price_both(c, minimising_cost=minimising_cost))
    except Exception as e:  # reported with the case, never hidden
        return Outcome("error", f"{type(e).__name__}: {e}")
