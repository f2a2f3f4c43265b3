"""Seeded random tariffs with coarse inputs, priced over random windows: the
bill covers the window, cut to where the component applies, and nothing
outside it.

`case(seed)` draws one component and window: terms of hourly or quarter-hourly
energy at a level, hourly, daily or time-of-use price (some scaled by a
weekly share), fixed fees per day, week, month or year, a weekly fuse or a
monthly or yearly subscribed kW charged per day or per period, and power
fees on daily, weekly or monthly maxima or highest hours; one term is a
chain, several are added (a branched pipeline). Windows start on quarter
hours (a few at an odd second, as datetime.now() gives), mid-day and
mid-month, across month and year ends and both clock changes, and last an
hour to two months; some components start or stop applying inside them.

`check(case)` prices it and tells, per property, "ok", "broken" (with what
differs), "n/a" (the case has nothing to try it on), "error" or "slow":

- outside: periods of every input added before and after the component's
  window, with random values, leave the bill unchanged;
- first-step: the value of a period that the window's start cuts, keyed at
  the window's first step instead of at the period's true start, leaves the
  bill unchanged;
- split: the component split at an instant T inside its window into two with
  the same rates (one applying until T, one from T) costs, summed, what it
  costs whole; T is a period start of every resolution the component uses, or
  any hour when its cost is a sum of hourly amounts;
- inside: every cost entry of every bill above lies inside its component's
  window;
- model: with `model=True`, the HiGHS model with the loads (and for some
  seeds a weekly or monthly kW) as columns fixed to the data equals the bill
  period by period, and keys no cost outside the window.

The test module runs a few seeds, tools/fuzz_window.py many."""

from __future__ import annotations

import asyncio
import dataclasses
import datetime
import math
import random

import highspy
import identity_fuzz
import numpy as np
import pandas as pd
from identity_fuzz import (
    ORDER,
    RANK,
    SOLVE_SECONDS,
    TOLERANCE,
    WIDE,
    Outcome,
    Series,
    level,
    new_model,
    time_condition,
)
from window_support import STOCKHOLM, labels

import zedozevaza.bindings.logic as logic
from zedozevaza import api_client, models

UTC = datetime.UTC
ALWAYS = datetime.datetime(2020, 1, 1, tzinfo=UTC)
PROPERTIES = ("outside", "first-step", "split", "inside", "model")
QUARTER = pd.Timedelta(15, "min")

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

# Windows across both clock changes of Europe/Stockholm, month ends and a year end.
ANCHORS = [
    datetime.datetime(2025, 3, 30, 12, tzinfo=UTC),  # spring change
    datetime.datetime(2025, 10, 26, 12, tzinfo=UTC),  # autumn change
    datetime.datetime(2025, 2, 28, 23, tzinfo=UTC),  # 1 March local
    datetime.datetime(2025, 6, 30, 22, tzinfo=UTC),  # 1 July local
    datetime.datetime(2025, 12, 31, 23, tzinfo=UTC),  # 1 January 2026 local
    datetime.datetime(2025, 9, 15, 10, tzinfo=UTC),  # mid-month
]


@dataclasses.dataclass
class Case(identity_fuzz.Case):
    additive: bool  # its cost is a sum of hourly amounts
    columns: list  # the inputs a model takes as columns
    shape: str  # "chain" or "branched"

    @property
    def lo(self) -> pd.Timestamp:
        """The component's window's first step: the later of the start (taken
        down to its quarter hour) and where the component starts applying."""
        start = pd.Timestamp(self.start).tz_convert(UTC).floor("15min")
        return max(start, pd.Timestamp(self.component["applicable_from"]).tz_convert(UTC))

    @property
    def hi(self) -> pd.Timestamp:
        end = pd.Timestamp(self.end).tz_convert(UTC)
        to = self.component.get("applicable_to")
        return end if to is None else min(end, pd.Timestamp(to).tz_convert(UTC))

    def describe(self) -> str:
        first, *functions = super().describe().split("\n")
        applies = {k: self.component.get(k) for k in ("applicable_from", "applicable_to")}
        return "\n".join(
            [
                f"{first} ({self.shape}{', additive' if self.additive else ''}), {applies}",
                f"  inputs {[d.id for d in self.inputs]}, model columns {[d.id for d in self.columns]}",
                *functions,
            ]
        )


# ---- the random tariff ---------------------------------------------------------------------


def operand(x) -> dict:
    """A series or a level (a dict) as a record's operand."""
    return x.dataset() if isinstance(x, Series) else x


class Builder(identity_fuzz.Builder):
    """Grows one component's functions term by term; each term returns its SEK output."""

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

    def mask(self, x: Series, replacement: dict) -> Series:
        condition = time_condition(self.r, x.resolution)
        record = {"type": "mask", "input": x.dataset(), "condition": condition, "replacement": replacement}
        return self.put(record, x.resolution, x.unit)

    def energy_term(self) -> Series:
        """kWh times a price per kWh, summed (an amount per hour however coarse its rate)."""
        r = self.r
        load = self.use(r.choice(LOADS))
        if load.resolution == "quarter_hourly" and r.random() < 0.4:
            load = self.aggregate(load, "hourly")
        res = load.resolution
        if r.random() < 0.25:
            load = self.multiply(load, self.resample(self.use(SHARE), res), "kWh")
        kind = r.choice(["level", "hourly", "daily", "time-of-use"])
        if kind == "level":
            price = level(self.price(0.2, 1.5), "SEK_per_kWh")
        elif kind == "hourly":
            price = self.use(PRICE)
            if res != "hourly":
                price = self.resample(price, res)
        elif kind == "daily":
            price = self.resample(self.use(DAY_PRICE), res)
        else:
            high = self.constant(self.price(0.5, 1.5), "SEK_per_kWh", res)
            price = self.mask(high, level(self.price(0.1, 0.5), "SEK_per_kWh"))
        cost = self.multiply(load, price, "SEK")
        return self.aggregate(cost, r.choice(["hourly", "daily", "weekly", "monthly"]))

    def fee_term(self) -> Series:
        return self.constant(
            self.price(1.0, 100.0), "SEK", self.r.choice(["daily", "weekly", "monthly", "yearly"])
        )

    def kw_term(self) -> Series:
        """A subscribed kW or fuse, charged per day or per period."""
        r = self.r
        kw = self.use(r.choice(KWS))
        charged = r.choice(["daily", *(x for x in ORDER if RANK[x] >= RANK[kw.resolution])])
        if RANK[charged] < RANK[kw.resolution]:
            kw = self.resample(kw, charged)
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


def draw(r: random.Random, seed: int) -> Case:
    b = Builder(r)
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
    start, end = window(r)
    applicable_from, applicable_to = applicability(r, start, end)
    component = {
        "name": f"window fuzz {seed}",
        "applicable_from": applicable_from.isoformat(),
        "timezone": STOCKHOLM,
        "datasets": [d.model_dump(mode="json") for d in b.inputs],
        "functions": b.functions,
        "cost": cost.dataset(),
    }
    if applicable_to is not None:
        component["applicable_to"] = applicable_to.isoformat()
    columns = [d for d in b.inputs if d in LOADS or (d in MAY_BE_COLUMNS and r.random() < 0.3)]
    shape = "chain" if len(terms) == 1 else "branched"
    # Where weeks are summed into months, a month in which no week begins has
    # no value, and an added term's amount for that month goes with it; a split
    # moves a week's first step, and so which month that is. Such a cost is
    # split only where weeks and months start together.
    weeks_into_months = any(
        f["type"] == "aggregate" and f["input"]["resolution"] == "weekly" and f["resolution"] != "weekly"
        for f in b.functions
    )
    additive = set(kinds) == {"energy"} and not weeks_into_months
    return Case(seed, component, start, end, list(b.inputs), additive, columns, shape)


def window(r: random.Random):
    anchor = r.choice(ANCHORS)
    start = anchor - datetime.timedelta(hours=r.randint(0, 24 * 20), minutes=15 * r.randint(0, 3))
    if r.random() < 0.1:
        # Off the quarter hour, as datetime.now() gives.
        start += datetime.timedelta(seconds=r.randint(1, 899))
    if r.random() < 0.3:
        length = datetime.timedelta(minutes=15 * r.randint(4, 4 * 48))  # one hour to two days
    else:
        length = datetime.timedelta(hours=r.randint(2 * 24, 60 * 24))  # two days to two months
    end = start.replace(second=0) - datetime.timedelta(minutes=start.minute % 15) + length
    zone = pd.Timestamp(0, tz=STOCKHOLM).tzinfo
    return start.astimezone(zone), end.astimezone(zone)


def applicability(r: random.Random, start, end):
    """(applicable_from, applicable_to or None): most components apply
    throughout; some start or stop (or both) on an hour inside the window."""
    hours = int((end - start).total_seconds() // 3600)
    inside = [
        pd.Timestamp(start).tz_convert(UTC).ceil("h") + pd.Timedelta(h, "h")
        for h in range(1, max(hours - 1, 1))
    ]
    inside = [t for t in inside if pd.Timestamp(start) < t < pd.Timestamp(end)]
    applicable_from, applicable_to = ALWAYS, None
    if len(inside) >= 2 and r.random() < 0.3:
        a, b = sorted(r.sample(inside, 2))
        choice = r.random()
        if choice < 0.4:
            applicable_from = a.to_pydatetime()
        elif choice < 0.8:
            applicable_to = b.to_pydatetime()
        else:
            applicable_from, applicable_to = a.to_pydatetime(), b.to_pydatetime()
    return applicable_from, applicable_to


def case(seed: int) -> Case:
    """The component and window of `seed`: the first valid draw of its stream."""
    r = random.Random(f"window {seed}")
    return identity_fuzz.first_valid(lambda: draw(r, seed))


# ---- periods and data -------------------------------------------------------------------------


def period_starts(resolution: str, lo: pd.Timestamp, hi: pd.Timestamp, pad: int) -> pd.DatetimeIndex:
    """The true starts (UTC) of the periods of `resolution` from `pad` periods
    before the one `lo` lies in to `pad` periods after the one before `hi`."""
    if resolution in ("quarter_hourly", "hourly"):
        step = QUARTER if resolution == "quarter_hourly" else pd.Timedelta(1, "h")
        first = lo.floor(step) - pad * step
        return pd.date_range(first, hi + pad * step, freq=step, inclusive="left")
    freq = {"daily": "D", "weekly": "W-SUN", "monthly": "M", "yearly": "Y"}[resolution]
    wall = [t.tz_convert(STOCKHOLM).tz_localize(None) for t in (lo, hi)]
    periods = pd.period_range(wall[0].to_period(freq) - pad, wall[1].to_period(freq) + pad, freq=freq)
    return periods.start_time.tz_localize(STOCKHOLM).tz_convert(UTC)


def split_by_window(resolution: str, lo, hi, pad: int):
    """(before, inside, after): period starts of the periods wholly before the
    window [lo, hi), of those it covers or cuts, and of those wholly after."""
    starts = period_starts(resolution, lo, hi, pad + 1)  # one more: the last one's end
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
    first_step: dict  # base with each cut first period keyed at the window's first step instead
    cut: list  # ids of the inputs whose first period the window's start cuts


def input_data(c: Case) -> Data:
    rng = np.random.default_rng(c.seed)
    extra = random.Random(f"outside {c.seed}")
    lo, hi = c.lo, c.hi
    base, outside, first_step, cut = {}, {}, {}, []
    for d in c.inputs:
        # A few periods on each side, with values of their own: up to two days of fine ones.
        most = 48 if d.resolution in ("quarter_hourly", "hourly") else 3
        before, inside, after = split_by_window(d.resolution, lo, hi, pad=most)
        values = dict(zip((t.to_pydatetime() for t in inside), draw_values(rng, d.unit, len(inside))))
        base[d] = values
        more = before[-extra.randint(1, most) :] + after[: extra.randint(1, most)]
        outside[d] = {
            **values,
            **dict(zip((t.to_pydatetime() for t in more), draw_values(rng, d.unit, len(more)))),
        }
        moved = dict(values)
        if inside and inside[0] < lo:
            cut.append(d.id)
            moved = {lo.to_pydatetime() if k == inside[0] else k: v for k, v in values.items()}
        first_step[d] = moved
    return Data(base, outside, first_step, cut)


# ---- pricing ----------------------------------------------------------------------------------


def register(components: list) -> object:
    return api_client.register_tariff(models.Tariff(name="window fuzz", tariff_components=components))


async def bill(b, tid, c: Case, data: dict):
    """Each component's cost as {UTC Timestamp: float}, or the error as text."""
    try:
        costs = await b.calculate_cost(tid, c.start, c.end, data)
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


def outside_entries(costs: list, windows: list) -> str:
    """'' when every entry lies in its component's window [lo, hi), else the first that does not."""
    for cost, (lo, hi) in zip(costs, windows):
        for k in cost:
            if not lo <= k < hi:
                return f"an entry at {k} outside {lo} .. {hi}"
    return ""


def split_instants(c: Case) -> list:
    """Instants T inside the component's window where splitting it must leave
    its bill whole: the period starts of every resolution it uses, or any hour
    for a cost that is a sum of hourly amounts."""
    lo, hi = c.lo, c.hi
    used = {d.resolution for d in c.inputs}
    for f in c.component["functions"]:
        used.add(f["output"]["resolution"])
        condition = f.get("condition") or {}
        if condition.get("type") in ("highest", "lowest"):
            used.add(condition["resolution"])
    if c.additive:
        used = {"hourly"}
    common = None
    for resolution in used:
        starts = {t for t in split_by_window(resolution, lo, hi, pad=0)[1] if lo < t < hi}
        common = starts if common is None else common & starts
    return sorted(common or ())


def split_components(c: Case, t: pd.Timestamp) -> list:
    until = {**c.component, "name": f"{c.component['name']} until", "applicable_to": t.isoformat()}
    since = {**c.component, "name": f"{c.component['name']} from", "applicable_from": t.isoformat()}
    return [until, since]


def total(costs: list) -> float:
    return sum(v for cost in costs for v in cost.values())


async def model_check(b, tid, c: Case, data: dict, want: list) -> Outcome:
    """The solved model against the bill, period by period of the cost's resolution."""
    h = new_model()
    variables = {}
    for d in c.columns:
        variables[d] = {}
        for t, v in data[d].items():
            x = variables[d][t] = h.addVariable(lb=-WIDE, ub=WIDE)
            h.addConstr(x == v)
    given = {d: v for d, v in data.items() if d not in variables}
    try:
        (modelled,) = await b.add_to_highs_model(
            tid, c.start, c.end, given, variables, h, minimising_cost=False
        )
    except NotImplementedError as e:
        return Outcome("n/a", f"refused: {e}")
    except Exception as e:
        return Outcome("error", f"{type(e).__name__}: {e}")
    cost_vars = [v for v in modelled.cost.values() if isinstance(v, highspy.highs.highs_var)]
    if cost_vars:
        h.minimize(sum(cost_vars))
        status = h.getModelStatus()
        if status == highspy.HighsModelStatus.kTimeLimit:
            return Outcome("slow", f"HiGHS stopped at its {SOLVE_SECONDS:.0f} s limit")
        if status != highspy.HighsModelStatus.kOptimal:
            return Outcome("error", f"HiGHS status {h.modelStatusToString(status)}")
    got = {
        pd.Timestamp(k).tz_convert(UTC): h.val(v) if isinstance(v, highspy.highs.highs_var) else float(v)
        for k, v in modelled.cost.items()
    }
    outside = outside_entries([got], [(c.lo, c.hi)])
    if outside:
        return Outcome("broken", f"model: {outside}")
    resolution = c.component["cost"]["resolution"]
    per_period = []
    for cost in (want[0], got):
        grouped = {}
        for label, v in zip(labels(pd.DatetimeIndex(list(cost)), resolution, STOCKHOLM), cost.values()):
            grouped[label] = grouped.get(label, 0.0) + v
        per_period.append(grouped)
    a, g = per_period
    if set(a) != set(g):
        return Outcome("broken", f"model periods {sorted(g, key=str)[:3]} where {sorted(a, key=str)[:3]}")
    for label in a:
        if math.isnan(g[label]) or not close(a[label], g[label]):
            return Outcome("broken", f"model {g[label]!r} where the bill is {a[label]!r} in {label}")
    return Outcome("ok")


async def check_case(c: Case, *, model: bool) -> dict:
    b = logic.LogicBindings("window fuzz")
    tid = register([c.component])
    data = input_data(c)
    out = {}
    base = await bill(b, tid, c, data.base)
    if isinstance(base, str):
        return {p: Outcome("error", f"the bill: {base}") for p in PROPERTIES}
    bills = [(base, [(c.lo, c.hi)])]

    extended = await bill(b, tid, c, data.outside)
    problem = differs(base, extended)
    out["outside"] = Outcome("broken", problem) if problem else Outcome("ok")
    if not isinstance(extended, str):
        bills.append((extended, [(c.lo, c.hi)]))

    if data.cut:
        moved = await bill(b, tid, c, data.first_step)
        problem = differs(base, moved)
        out["first-step"] = (
            Outcome("broken", f"{data.cut} keyed at the first step: {problem}") if problem else Outcome("ok")
        )
        if not isinstance(moved, str):
            bills.append((moved, [(c.lo, c.hi)]))
    else:
        out["first-step"] = Outcome("n/a", "no period cut by the window's start")

    instants = split_instants(c)
    if instants:
        t = random.Random(f"split {c.seed}").choice(instants)
        split = await bill(b, register(split_components(c, t)), c, data.base)
        if isinstance(split, str):
            out["split"] = Outcome("broken", f"split at {t}: {split}")
        elif not close(total(base), total(split)):
            out["split"] = Outcome("broken", f"split at {t}: {total(split)!r} where whole {total(base)!r}")
        else:
            out["split"] = Outcome("ok")
            bills.append((split, [(c.lo, t), (t, c.hi)]))
    else:
        out["split"] = Outcome("n/a", "no instant inside the window starts a period of every resolution used")

    problems = [p for p in (outside_entries(costs, windows) for costs, windows in bills) if p]
    out["inside"] = Outcome("broken", problems[0]) if problems else Outcome("ok")
    out["model"] = await model_check(b, tid, c, data.base, base) if model else Outcome("n/a", "not modelled")
    return out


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
