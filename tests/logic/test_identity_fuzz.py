"""A tariff priced on data equals the same tariff compiled into HiGHS with
its inputs fixed to the data, period by period (identity_fuzz.py); what
cannot be compiled exactly is refused with NotImplementedError, never priced
differently. `make fuzz-identity SEEDS=2000` runs many more seeds."""

import asyncio
import datetime

import pytest
from identity_fuzz import ENERGY, ZONE, Case, price_both, run_seed

pytestmark = pytest.mark.usefixtures("catalogue")


def refusal_names_both(detail):
    return detail.startswith("NotImplementedError: ") and " after Select '" in detail


@pytest.mark.parametrize("seed", range(30))
def test_random_tariff_costs_the_same_on_data_and_in_the_model(seed):
    outcome = run_seed(seed)
    assert outcome.kind in ("match", "refused"), outcome.detail
    if outcome.kind == "refused":
        assert refusal_names_both(outcome.detail)


def energy():
    return {"id": "energy", "resolution": "hourly", "unit": "kWh"}


def ds(id, resolution="hourly", unit="kWh"):
    return {"id": id, "resolution": resolution, "unit": unit}


def priced(functions, cost, start, end):
    component = {
        "name": "one",
        "applicable_from": "2020-01-01T00:00:00+01:00",
        "timezone": "Europe/Stockholm",
        "datasets": [energy()],
        "functions": functions,
        "cost": cost,
    }
    return asyncio.run(price_both(Case(0, component, start, end, [ENERGY])))


def highest(n, resolution):
    return {"type": "highest", "n": n, "resolution": resolution}


def lowest(n, resolution):
    return {"type": "lowest", "n": n, "resolution": resolution}


def select_then_aggregate(condition, resolution, how):
    return [
        {"type": "select", "input": energy(), "condition": condition, "output": ds("top")},
        {
            "type": "aggregate",
            "input": ds("top"),
            "resolution": resolution,
            "aggregation_function": how,
            "output": ds("agg", resolution),
        },
        {
            "type": "multiply",
            "left": ds("agg", resolution),
            "right": {"value": 2.0, "unit": "SEK_per_kWh"},
            "output": ds("cost", resolution, "SEK"),
        },
    ], ds("cost", resolution, "SEK")


JANUARY = (datetime.datetime(2025, 1, 1, tzinfo=ZONE), datetime.datetime(2025, 2, 1, tzinfo=ZONE))
SPRING = (datetime.datetime(2025, 3, 20, tzinfo=ZONE), datetime.datetime(2025, 4, 10, tzinfo=ZONE))


@pytest.mark.parametrize(
    "condition, resolution, how, refused",
    [
        # The slots carry no step: a finer or straddling period cannot be placed.
        (highest(2, "monthly"), "daily", "max", True),
        (highest(2, "monthly"), "daily", "sum", True),
        (lowest(1, "weekly"), "monthly", "sum", True),
        # Of several slots only the sum is known: with ties at the threshold it
        # may lie anywhere between the last selected and the first unselected value.
        (highest(3, "monthly"), "monthly", "max", True),
        (highest(3, "daily"), "weekly", "min", True),
        (lowest(2, "daily"), "yearly", "max", True),
        # Sums and means over whole selection periods, and anything over a
        # single slot per period, are exact.
        (highest(3, "monthly"), "monthly", "mean", False),
        (highest(2, "daily"), "monthly", "sum", False),
        (lowest(2, "daily"), "yearly", "mean", False),
        (lowest(1, "weekly"), "weekly", "max", False),
        (highest(1, "daily"), "monthly", "min", False),
    ],
)
@pytest.mark.parametrize("window", [JANUARY, SPRING], ids=["january", "spring-change"])
def test_what_may_follow_a_highest_or_lowest_selection(condition, resolution, how, refused, window):
    functions, cost = select_then_aggregate(condition, resolution, how)
    outcome = priced(functions, cost, *window)
    if refused:
        assert outcome.kind == "refused" and refusal_names_both(outcome.detail), outcome
        assert "Aggregate 'agg' after Select 'top'" in outcome.detail
    else:
        assert outcome.kind == "match", outcome


def test_a_selection_as_the_cost_is_refused_in_a_model():
    functions = [
        {"type": "select", "input": energy(), "condition": highest(2, "daily"), "output": ds("top")},
        {
            "type": "multiply",
            "left": ds("top"),
            "right": {"value": 2.0, "unit": "SEK_per_kWh"},
            "output": ds("cost", unit="SEK"),
        },
    ]
    outcome = priced(functions, ds("cost", unit="SEK"), *JANUARY)
    assert outcome.kind == "refused" and "the cost 'cost' after Select 'top'" in outcome.detail


WINTER = {"type": "month", "months": [1, 2, 3, 11, 12]}
SUMMER_WEEK = (datetime.datetime(2025, 6, 2, tzinfo=ZONE), datetime.datetime(2025, 6, 9, tzinfo=ZONE))


@pytest.mark.parametrize(
    "price",
    [
        {"value": 40.0, "unit": "SEK_per_kWh"},
        ds("price", "monthly", "SEK_per_kWh"),  # a constant's output: a data series
    ],
    ids=["level", "dataset"],
)
@pytest.mark.parametrize("window", [SUMMER_WEEK, SPRING], ids=["nothing-selected", "partly-selected"])
def test_a_monthly_maximum_of_a_seasonal_selection(price, window):
    """A winter-only power fee: a month with nothing selected has no entry on
    data and in the model; a dataset price meets the model's months by period."""
    constant = {
        "type": "constant",
        "value": {"value": 40.0, "unit": "SEK_per_kWh"},
        "resolution": "monthly",
        "output": ds("price", "monthly", "SEK_per_kWh"),
    }
    functions = [constant] * ("id" in price) + [
        {"type": "select", "input": energy(), "condition": WINTER, "output": ds("winter")},
        {
            "type": "aggregate",
            "input": ds("winter"),
            "resolution": "monthly",
            "aggregation_function": "max",
            "output": ds("peak", "monthly"),
        },
        {
            "type": "multiply",
            "left": ds("peak", "monthly"),
            "right": price,
            "output": ds("cost", "monthly", "SEK"),
        },
    ]
    outcome = priced(functions, ds("cost", "monthly", "SEK"), *window)
    assert outcome.kind == "match", outcome


WEEKDAY_DAYTIME = {
    "type": "and",
    "conditions": [
        {"type": "day_of_week", "days": [1, 2, 3, 4, 5]},
        {"type": "time_of_day", "from_time": "07:00:00", "to_time": "19:00:00"},
    ],
}
AUTUMN = (datetime.datetime(2025, 10, 20, tzinfo=ZONE), datetime.datetime(2025, 11, 3, tzinfo=ZONE))
KWH_PRICE = {"value": 0.5, "unit": "SEK_per_kWh"}


@pytest.mark.parametrize(
    "after",
    [
        # a sum of a selected block and a full one has a value where both do
        lambda: [{"type": "add", "inputs": [ds("day"), energy()], "output": ds("x")}],
        lambda: [{"type": "subtract", "left": energy(), "right": ds("day"), "output": ds("x")}],
        # a constant's hourly series meets the selected hours at their own steps
        lambda: [
            {
                "type": "constant",
                "value": {"value": 2.0, "unit": "%"},
                "resolution": "hourly",
                "output": ds("f", unit="%"),
            },
            {"type": "multiply", "left": ds("f", unit="%"), "right": ds("day"), "output": ds("x")},
        ],
        # an hourly series of the selected hours, resampled to quarter hours
        lambda: [
            {
                "type": "resample",
                "input": ds("day"),
                "resolution": "quarter_hourly",
                "output": ds("x", "quarter_hourly"),
            }
        ],
    ],
    ids=["add", "subtract", "dataset-factor", "resample"],
)
@pytest.mark.parametrize("window", [AUTUMN, SPRING], ids=["autumn-change", "spring-change"])
def test_series_meeting_a_time_selection(after, window):
    functions = [
        {"type": "select", "input": energy(), "condition": WEEKDAY_DAYTIME, "output": ds("day")}
    ] + after()
    x = functions[-1]["output"]
    functions.append(
        {"type": "multiply", "left": x, "right": KWH_PRICE, "output": ds("cost", x["resolution"], "SEK")}
    )
    outcome = priced(functions, ds("cost", x["resolution"], "SEK"), *window)
    assert outcome.kind == "match", outcome


@pytest.mark.parametrize(
    "condition, resolution, how",
    [
        (highest(3, "monthly"), "monthly", "mean"),  # the catalogue's power fee
        (highest(2, "daily"), "monthly", "sum"),
        (WEEKDAY_DAYTIME, "monthly", "max"),
        (WEEKDAY_DAYTIME, "daily", "max"),
    ],
)
@pytest.mark.parametrize("window", [JANUARY, AUTUMN], ids=["january", "autumn-change"])
def test_one_sided_forms_are_exact_for_a_minimised_positive_price(condition, resolution, how, window):
    functions, cost = select_then_aggregate(condition, resolution, how)
    component = {
        "name": "one",
        "applicable_from": "2020-01-01T00:00:00+01:00",
        "timezone": "Europe/Stockholm",
        "datasets": [energy()],
        "functions": functions,
        "cost": cost,
    }
    outcome = asyncio.run(price_both(Case(0, component, *window, [ENERGY]), minimising_cost=True))
    assert outcome.kind == "match", outcome


def local(*fields):
    return datetime.datetime(*fields, tzinfo=ZONE)


def level(value, unit="kWh"):
    return {"value": value, "unit": unit}


def hourly_constant(id, value):
    return {"type": "constant", "value": level(value), "resolution": "hourly", "output": ds(id)}


def selected(input_id, id):
    return {"type": "select", "input": ds(input_id), "condition": WEEKDAY_DAYTIME, "output": ds(id)}


NOON_TO_NINE = {"type": "time_of_day", "from_time": "12:00:00", "to_time": "21:00:00"}


def clip(input_id, **limits):
    return {"type": "clip", "input": ds(input_id), **limits, "output": ds("x")}


def mask(input_id, replacement):
    return {
        "type": "mask",
        "input": ds(input_id),
        "condition": NOON_TO_NINE,
        "replacement": replacement,
        "output": ds("x"),
    }


# A limit or replacement that a time selection cut holds fewer steps than the
# input: on data it is NaN elsewhere, where a clip bounds nothing and a masked
# step has no value. The model must give the same bill.
ENERGY_WEEKDAY_DAYTIME = selected("energy", "day")
FLOOR_WEEKDAY_DAYTIME = [hourly_constant("c", 2.0), selected("c", "day")]


@pytest.mark.parametrize(
    "functions",
    [
        [ENERGY_WEEKDAY_DAYTIME, clip("energy", minimum=ds("day"))],
        [ENERGY_WEEKDAY_DAYTIME, clip("energy", maximum=ds("day"))],
        [ENERGY_WEEKDAY_DAYTIME, clip("day", minimum=energy())],
        # Both limits, the upper one missing where the lower one binds (the
        # energy lies in [-1, 5], so the limits never cross): 2x at least 0
        # everywhere, at most x + 1 on weekday daytime.
        [
            {"type": "multiply", "left": energy(), "right": level(2.0, "%"), "output": ds("twice")},
            ENERGY_WEEKDAY_DAYTIME,
            {"type": "add", "inputs": [ds("day"), level(1.0)], "output": ds("cap")},
            clip("twice", minimum=level(0.0), maximum=ds("cap")),
        ],
        # Data limits that a selection cut: NaN bounds nothing.
        [*FLOOR_WEEKDAY_DAYTIME, clip("energy", minimum=ds("day"))],
        [*FLOOR_WEEKDAY_DAYTIME, clip("energy", maximum=ds("day"), minimum=level(-0.5))],
        [ENERGY_WEEKDAY_DAYTIME, mask("energy", ds("day"))],
        [ENERGY_WEEKDAY_DAYTIME, mask("day", energy())],
        [*FLOOR_WEEKDAY_DAYTIME, mask("energy", ds("day"))],
        # A data input that a selection cut, with a variable replacement.
        [*FLOOR_WEEKDAY_DAYTIME, mask("day", energy())],
        [hourly_constant("c", 2.0), ENERGY_WEEKDAY_DAYTIME, mask("c", ds("day"))],
    ],
    ids=[
        "clip-minimum-selected",
        "clip-maximum-selected",
        "clip-input-selected",
        "clip-both-maximum-selected",
        "clip-data-minimum-selected",
        "clip-data-maximum-selected",
        "mask-replacement-selected",
        "mask-input-selected",
        "mask-data-replacement-selected",
        "mask-data-input-selected",
        "mask-data-input-variable-replacement-selected",
    ],
)
@pytest.mark.parametrize(
    "window",
    [AUTUMN, SPRING, (local(2025, 6, 7), local(2025, 6, 9))],
    ids=["autumn-change", "spring-change", "weekend-nothing-selected"],
)
def test_clip_and_mask_of_a_time_selection(functions, window):
    functions = functions + [
        {"type": "multiply", "left": ds("x"), "right": KWH_PRICE, "output": ds("cost", unit="SEK")}
    ]
    outcome = priced(functions, ds("cost", unit="SEK"), *window)
    assert outcome.kind == "match", outcome


def weekly_to(resolution, how, then=()):
    functions = [
        {
            "type": "aggregate",
            "input": energy(),
            "resolution": "weekly",
            "aggregation_function": "sum",
            "output": ds("week", "weekly"),
        },
        {
            "type": "aggregate",
            "input": ds("week", "weekly"),
            "resolution": resolution,
            "aggregation_function": how,
            "output": ds("x", resolution),
        },
        *then,
    ]
    x = functions[-1]["output"]
    functions.append(
        {"type": "multiply", "left": x, "right": KWH_PRICE, "output": ds("cost", x["resolution"], "SEK")}
    )
    return functions, ds("cost", x["resolution"], "SEK")


# Weeks straddle months and years. Monday 30 November to Thursday 3 December:
# no week begins in December; Monday 28 December to Saturday 2 January: none
# in January nor in 2027; to 10 December the second week begins in December.
STRADDLING = {
    "december-without-a-week": (local(2026, 11, 30), local(2026, 12, 3, 12)),
    "new-year-without-a-week": (local(2026, 12, 28), local(2027, 1, 2)),
    "december-with-a-later-week": (local(2026, 11, 30), local(2026, 12, 10)),
}


@pytest.mark.parametrize("how", ["sum", "mean", "max", "min"])
@pytest.mark.parametrize("resolution", ["monthly", "yearly"])
@pytest.mark.parametrize("window", STRADDLING)
def test_a_weekly_series_over_months_and_years_without_a_week_start(window, resolution, how):
    """A month or year in which no week begins has no value on data and no
    entry in the model; resampled to days, its days have none either."""
    for then in [
        (),
        (
            {
                "type": "resample",
                "input": ds("x", resolution),
                "resolution": "daily",
                "output": ds("d", "daily"),
            },
        ),
    ]:
        outcome = priced(*weekly_to(resolution, how, then), *STRADDLING[window])
        assert outcome.kind == "match", outcome
