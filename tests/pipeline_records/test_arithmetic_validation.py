import pytest


def test_shared_unit_check_counts_levels(engine, ds, lv, rejects, either):
    # A level in the output's unit among datasets in that unit passes.
    engine.Add(inputs=[ds("a", unit="kW"), lv(1.0, "kW")], output=ds("o", unit="kW"))
    message = rejects(
        engine.Add, {"inputs": [ds("a", unit="kW"), lv(1.0, "kWh")], "output": ds("o", unit="kW")}
    )
    assert message in either("All units must match, got ", "kW", "kWh")


def test_shared_resolution_check_skips_levels(engine, ds, lv, rejects, either):
    engine.Subtract(left=ds("a", "daily"), right=lv(2.0, "kWh"), output=ds("o", "daily"))
    message = rejects(
        engine.Subtract, {"left": ds("a", "daily"), "right": lv(2.0, "kWh"), "output": ds("o", "hourly")}
    )
    assert message in either("All Dataset resolutions must match, got ", "daily", "hourly")


def test_three_units_are_each_listed_once(engine, ds, rejects, either):
    message = rejects(
        engine.Add,
        {
            "inputs": [ds("a", unit="kW"), ds("b", unit="kWh"), ds("c", unit="kW")],
            "output": ds("o", unit="SEK"),
        },
    )
    assert message in either("All units must match, got ", "kW", "kWh", "SEK")


@pytest.mark.parametrize("cls", ["Add", "Subtract"])
def test_units_are_checked_before_resolutions(engine, ds, rejects, cls):
    left, right, out = ds("a", "hourly", "kW"), ds("b", "daily", "kWh"), ds("o", "hourly", "kW")
    data = (
        {"inputs": [left, right], "output": out}
        if cls == "Add"
        else {"left": left, "right": right, "output": out}
    )
    assert rejects(getattr(engine, cls), data).startswith("All units must match, got ")


@pytest.mark.parametrize(
    "value, resolution, output, message",
    [
        (("0.25", "SEK_per_kWh"), "hourly", ("hourly", "SEK_per_kWh"), None),
        (
            (0.25, "SEK_per_kWh"),
            "hourly",
            ("daily", "SEK_per_kWh"),
            "Constant output resolution (daily) must match function resolution (hourly)",
        ),
        (
            (0.25, "SEK_per_kWh"),
            "hourly",
            ("hourly", "SEK"),
            "Constant output unit (SEK) must match value unit (SEK_per_kWh)",
        ),
        # Both wrong: the resolution is reported.
        (
            (0.25, "%"),
            "monthly",
            ("yearly", "SEK"),
            "Constant output resolution (yearly) must match function resolution (monthly)",
        ),
    ],
)
def test_constant(engine, ds, lv, rejects, value, resolution, output, message):
    data = {"value": lv(*value), "resolution": resolution, "output": ds("fee", *output)}
    if message is None:
        record = engine.Constant.model_validate(data)
        assert record.value.value == 0.25
        assert record.resolution is engine.Resolution.HOURLY
    else:
        assert rejects(engine.Constant, data) == message


MULTIPLY = [
    ("kW", "hours", "kWh", None),
    ("hours", "kW", "kWh", None),
    ("kWh", "SEK_per_kWh", "SEK", None),
    ("SEK_per_kWh", "kWh", "SEK", None),
    ("kWh", "NOK_per_kWh", "NOK", None),
    ("EUR_per_kWh", "kWh", "EUR", None),
    ("kW", "SEK_per_kW", "SEK", None),
    ("NOK_per_kW", "kW", "NOK", None),
    ("kW", "EUR_per_kW", "EUR", None),
    ("%", "SEK", "SEK", None),
    ("SEK", "%", "SEK", None),
    ("%", "%", "%", None),
    ("%", "kWh", "kWh", None),
    ("kWh", "SEK_per_kWh", "EUR", "Multiply: kWh × SEK_per_kWh should produce SEK, got EUR"),
    ("kW", "hours", "kW", "Multiply: kW × hours should produce kWh, got kW"),
    ("kW", "SEK_per_kWh", "SEK", "Multiply: unsupported unit combination kW × SEK_per_kWh"),
    ("kW", "kW", "kW", "Multiply: unsupported unit combination kW × kW"),
    ("kWh", "SEK_per_kW", "SEK", "Multiply: unsupported unit combination kWh × SEK_per_kW"),
    ("%", "SEK", "%", "Multiply: % × SEK should produce SEK, got %"),
    ("SEK", "%", "%", "Multiply: SEK × % should produce SEK, got %"),
    ("%", "%", "kW", "Multiply: % × % should produce %, got kW"),
]


@pytest.mark.parametrize("left, right, out, message", MULTIPLY)
def test_multiply_unit_algebra(engine, ds, lv, rejects, left, right, out, message):
    # A level operand counts as its unit.
    for data in (
        {"left": ds("l", unit=left), "right": ds("r", unit=right), "output": ds("o", unit=out)},
        {"left": ds("l", unit=left), "right": lv(2.0, right), "output": ds("o", unit=out)},
    ):
        if message is None:
            engine.Multiply.model_validate(data)
        else:
            assert rejects(engine.Multiply, data) == message


DIVIDE = [
    ("kWh", "hours", "kW", None),
    ("kW", "kW", "%", None),
    ("kWh", "kW", "hours", None),
    ("kW", "%", "kW", None),
    ("SEK", "%", "SEK", None),
    ("hours", "kWh", "kW", "Divide: unsupported unit combination hours / kWh"),
    ("kW", "kWh", "hours", "Divide: unsupported unit combination kW / kWh"),
    ("%", "kW", "%", "Divide: unsupported unit combination % / kW"),
    ("kW", "kW", "kW", "Divide: kW / kW should produce %, got kW"),
    ("kWh", "hours", "kWh", "Divide: kWh / hours should produce kW, got kWh"),
    ("kW", "%", "SEK", "Divide: kW / % should produce kW, got SEK"),
]


@pytest.mark.parametrize("num, den, out, message", DIVIDE)
def test_divide_unit_algebra(engine, ds, lv, rejects, num, den, out, message):
    for data in (
        {"numerator": ds("n", unit=num), "denominator": ds("d", unit=den), "output": ds("o", unit=out)},
        {"numerator": ds("n", unit=num), "denominator": lv(4.0, den), "output": ds("o", unit=out)},
    ):
        if message is None:
            engine.Divide.model_validate(data)
        else:
            assert rejects(engine.Divide, data) == message


def test_divide_numerator_must_be_a_dataset(engine, ds, lv):
    from pydantic import ValidationError

    with pytest.raises(ValidationError):
        engine.Divide(numerator=lv(1.0, "kW"), denominator=ds("d", unit="kW"), output=ds("o", unit="%"))


@pytest.mark.parametrize(
    "cls, data",
    [
        (
            "Multiply",
            {
                "left": {"id": "l", "resolution": "hourly", "unit": "kW"},
                "right": {"id": "r", "resolution": "daily", "unit": "kW"},
                "output": {"id": "o", "resolution": "hourly", "unit": "kW"},
            },
        ),
        (
            "Divide",
            {
                "numerator": {"id": "n", "resolution": "hourly", "unit": "hours"},
                "denominator": {"id": "d", "resolution": "daily", "unit": "kWh"},
                "output": {"id": "o", "resolution": "hourly", "unit": "kW"},
            },
        ),
    ],
)
def test_multiply_and_divide_check_resolutions_before_units(engine, rejects, cls, data):
    assert rejects(getattr(engine, cls), data).startswith("All Dataset resolutions must match, got ")


def test_multiply_and_divide_make_no_unit_matching_check(engine, ds, lv):
    # Different operand units are the point of these records.
    engine.Multiply(left=ds("l", unit="kWh"), right=lv(0.5, "SEK_per_kWh"), output=ds("o", unit="SEK"))
    engine.Divide(numerator=ds("n", unit="kWh"), denominator=lv(1.0, "kW"), output=ds("o", unit="hours"))
