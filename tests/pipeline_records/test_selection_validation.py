import pytest
from pydantic import ValidationError

HOURS = {"type": "time_of_day", "from_time": "07:00", "to_time": "19:00"}
WEEKDAYS = {"type": "day_of_week", "days": [1, 2, 3, 4, 5]}
WINTER = {"type": "month", "months": [11, 12, 1, 2, 3]}
HOLIDAYS = {"type": "exclude_holidays", "holidays": ["se/juldagen"]}


def both(*conditions):
    return {"type": "and", "conditions": list(conditions)}


def either_of(*conditions):
    return {"type": "or", "conditions": list(conditions)}


def negated(condition):
    return {"type": "not", "condition": condition}


# (condition, input resolution, required resolution or None when accepted)
TIME_CONDITIONS = [
    (HOURS, "hourly", None),
    (HOURS, "quarter_hourly", None),
    (HOURS, "daily", "hourly"),
    (WEEKDAYS, "hourly", None),
    (WEEKDAYS, "daily", None),
    (WEEKDAYS, "weekly", "daily"),
    (HOLIDAYS, "monthly", "daily"),
    (WINTER, "monthly", None),
    (WINTER, "yearly", "monthly"),
    (both(WINTER, WEEKDAYS), "daily", None),
    (both(WINTER, WEEKDAYS), "monthly", "daily"),
    (either_of(HOURS, WINTER), "daily", "hourly"),
    (negated(HOLIDAYS), "weekly", "daily"),
    (both(either_of(WINTER, negated(HOURS))), "daily", "hourly"),
    (both(WINTER, WEEKDAYS, HOURS, HOLIDAYS), "hourly", None),
]


@pytest.mark.parametrize("record", ["Select", "Mask"])
@pytest.mark.parametrize("condition, resolution, required", TIME_CONDITIONS)
def test_time_condition_needs_a_fine_enough_input(
    engine, ds, lv, rejects, record, condition, resolution, required
):
    data = {
        "input": ds("load", resolution, "kW"),
        "condition": condition,
        "output": ds("o", resolution, "kW"),
    }
    if record == "Mask":
        data["replacement"] = lv(0.0, "kW")
    if required is None:
        getattr(engine, record).model_validate(data)
    else:
        assert rejects(getattr(engine, record), data) == (
            f"{record} condition requires resolution {required} or finer, but input has resolution {resolution}"
        )


@pytest.mark.parametrize("kind", ["highest", "lowest"])
@pytest.mark.parametrize(
    "condition_res, input_res, accepted",
    [
        ("monthly", "quarter_hourly", True),
        ("daily", "hourly", True),
        ("hourly", "hourly", False),
        ("hourly", "daily", False),
    ],
)
def test_select_value_condition_must_be_coarser(
    engine, ds, rejects, kind, condition_res, input_res, accepted
):
    data = {
        "input": ds("load", input_res, "kW"),
        "condition": {"type": kind, "n": 3, "resolution": condition_res},
        "output": ds("top", input_res, "kW"),
    }
    if accepted:
        assert type(engine.Select.model_validate(data).condition).__name__ == kind.capitalize() + "Condition"
    else:
        assert rejects(engine.Select, data) == (
            f"Select value condition resolution ({condition_res}) must be coarser "
            f"than input resolution ({input_res})"
        )


@pytest.mark.parametrize("record", ["Select", "Mask"])
def test_select_and_mask_check_resolutions_then_units(engine, ds, lv, rejects, either, record):
    base = {"condition": WEEKDAYS, "input": ds("load", "hourly", "kW")}
    if record == "Mask":
        base["replacement"] = lv(0.0, "kW")
    cls = getattr(engine, record)
    assert rejects(cls, {**base, "output": ds("o", "daily", "kWh")}) in either(
        "All Dataset resolutions must match, got ", "hourly", "daily"
    )
    assert rejects(cls, {**base, "output": ds("o", "hourly", "kWh")}) in either(
        "All units must match, got ", "kW", "kWh"
    )


def test_mask_replacement_takes_part_by_unit_only_when_a_level(engine, ds, lv, rejects, either):
    base = {"input": ds("load", "hourly", "kW"), "condition": WEEKDAYS, "output": ds("o", "hourly", "kW")}
    engine.Mask.model_validate({**base, "replacement": ds("other", "hourly", "kW")})
    assert rejects(engine.Mask, {**base, "replacement": ds("other", "daily", "kW")}) in either(
        "All Dataset resolutions must match, got ", "hourly", "daily"
    )
    assert rejects(engine.Mask, {**base, "replacement": lv(0.0, "SEK")}) in either(
        "All units must match, got ", "kW", "SEK"
    )


def test_mask_refuses_a_value_condition(engine, ds, lv):
    with pytest.raises(ValidationError) as caught:
        engine.Mask(
            input=ds("load"),
            condition={"type": "highest", "n": 1, "resolution": "daily"},
            replacement=lv(0.0, "kWh"),
            output=ds("o"),
        )
    assert caught.value.errors()[0]["type"] == "union_tag_invalid"


def test_a_cyclic_condition_raises_recursion_error(engine, ds, lv):
    loop = engine.NotCondition(condition=engine.MonthCondition(months=[1]))
    loop.condition = loop
    with pytest.raises(RecursionError):
        engine.Mask(input=ds("load"), condition=loop, replacement=lv(0.0, "kWh"), output=ds("o"))
    with pytest.raises(RecursionError):
        engine.Select(input=ds("load"), condition=engine.AndCondition(conditions=[loop]), output=ds("o"))


def test_clip_needs_a_limit(engine, ds, rejects):
    assert rejects(engine.Clip, {"input": ds("load"), "output": ds("o")}, ValueError) == (
        "At least one of minimum or maximum must be provided"
    )
    assert (
        rejects(
            engine.Clip,
            {"input": ds("load"), "minimum": None, "maximum": None, "output": ds("o")},
            ValueError,
        )
        == "At least one of minimum or maximum must be provided"
    )


@pytest.mark.parametrize(
    "limits, message",
    [
        ({"minimum": {"value": 0.0, "unit": "kWh"}}, None),
        ({"maximum": {"id": "cap", "resolution": "hourly", "unit": "kWh"}}, None),
        ({"minimum": {"value": 0.0, "unit": "kWh"}, "maximum": {"value": 9.0, "unit": "kWh"}}, None),
        # A level limit never takes part in the resolution check.
        (
            {
                "maximum": {"value": 5.0, "unit": "kWh"},
                "minimum": {"id": "floor", "resolution": "hourly", "unit": "kWh"},
            },
            None,
        ),
        ({"minimum": {"value": 0.0, "unit": "kW"}}, ("All units must match, got ", "kWh", "kW")),
        (
            {"maximum": {"id": "cap", "resolution": "daily", "unit": "kWh"}},
            ("All Dataset resolutions must match, got ", "hourly", "daily"),
        ),
        # Resolutions before units.
        (
            {"maximum": {"id": "cap", "resolution": "daily", "unit": "kW"}},
            ("All Dataset resolutions must match, got ", "hourly", "daily"),
        ),
    ],
)
def test_clip_limits(engine, ds, rejects, either, limits, message):
    data = {"input": ds("load"), **limits, "output": ds("o")}
    if message is None:
        engine.Clip.model_validate(data)
    else:
        assert rejects(engine.Clip, data) in either(*message)


@pytest.mark.parametrize(
    "levels, boundaries, unit, output_unit, message",
    [
        ([1.0, 2.0], [10.0], "SEK", "SEK", None),
        ([3.0, 1.0, 2.0], [-5.0, 10.0], "SEK", "SEK", None),  # levels need no order
        (
            [1.0, 2.0, 3.0],
            [10.0],
            "SEK",
            "SEK",
            "len(levels) must be len(boundaries) + 1, got 3 levels and 1 boundaries",
        ),
        (
            [1.0, 2.0],
            [10.0, 20.0, 30.0],
            "SEK",
            "SEK",
            "len(levels) must be len(boundaries) + 1, got 2 levels and 3 boundaries",
        ),
        ([1.0, 2.0, 3.0], [10.0, 10.0], "SEK", "SEK", "Boundaries must be in strictly ascending order"),
        ([1.0, 2.0, 3.0], [20.0, 10.0], "SEK", "SEK", "Boundaries must be in strictly ascending order"),
        ([1.0, 2.0, 3.0], [-0.0, 0.0], "SEK", "SEK", "Boundaries must be in strictly ascending order"),
        (
            [1.0, 2.0],
            [10.0],
            "SEK_per_kWh",
            "SEK",
            "Lookup output unit (SEK) must match lookup unit (SEK_per_kWh)",
        ),
        # The length is checked first.
        (
            [1.0, 2.0, 3.0],
            [20.0],
            "SEK_per_kWh",
            "SEK",
            "len(levels) must be len(boundaries) + 1, got 3 levels and 1 boundaries",
        ),
    ],
)
def test_lookup(engine, ds, rejects, levels, boundaries, unit, output_unit, message):
    # The selector's unit is never checked.
    data = {
        "tier_selector": ds("fuse", "yearly", "A"),
        "levels": levels,
        "boundaries": boundaries,
        "unit": unit,
        "output": ds("fee", "yearly", output_unit),
    }
    if message is None:
        record = engine.Lookup.model_validate(data)
        assert record.levels == levels
    else:
        assert rejects(engine.Lookup, data) == message


def test_lookup_checks_resolutions_before_its_unit(engine, ds, rejects, either):
    data = {
        "tier_selector": ds("fuse", "yearly", "A"),
        "levels": [1.0, 2.0],
        "boundaries": [16.0],
        "unit": "SEK_per_kWh",
        "output": ds("fee", "monthly", "SEK"),
    }
    assert rejects(engine.Lookup, data) in either(
        "All Dataset resolutions must match, got ", "yearly", "monthly"
    )
