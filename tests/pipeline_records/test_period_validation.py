import pytest

AGGREGATE = [
    ("hourly", "daily", "daily", "kWh", None),
    ("quarter_hourly", "yearly", "yearly", "kWh", None),
    (
        "hourly",
        "hourly",
        "hourly",
        "kWh",
        "Aggregate resolution (hourly) must be coarser than input resolution (hourly)",
    ),
    (
        "daily",
        "hourly",
        "hourly",
        "kWh",
        "Aggregate resolution (hourly) must be coarser than input resolution (daily)",
    ),
    # The output's resolution is checked first.
    (
        "daily",
        "hourly",
        "monthly",
        "kWh",
        "Aggregate output resolution (monthly) must match function resolution (hourly)",
    ),
    (
        "hourly",
        "daily",
        "hourly",
        "kWh",
        "Aggregate output resolution (hourly) must match function resolution (daily)",
    ),
    ("hourly", "daily", "daily", "kW", "units"),
]


@pytest.mark.parametrize("input_res, resolution, output_res, output_unit, message", AGGREGATE)
def test_aggregate(engine, ds, rejects, either, input_res, resolution, output_res, output_unit, message):
    data = {
        "input": ds("load", input_res, "kWh"),
        "resolution": resolution,
        "aggregation_function": "sum",
        "output": ds("o", output_res, output_unit),
    }
    if message is None:
        engine.Aggregate.model_validate(data)
    elif message == "units":
        assert rejects(engine.Aggregate, data) in either("All units must match, got ", "kWh", output_unit)
    else:
        assert rejects(engine.Aggregate, data) == message


RESAMPLE = [
    ("monthly", "daily", "daily", "kWh", None),
    ("yearly", "quarter_hourly", "quarter_hourly", "SEK_per_kWh", None),
    (
        "daily",
        "daily",
        "daily",
        "kWh",
        "Resample target resolution (daily) must be finer than input resolution (daily)",
    ),
    (
        "daily",
        "weekly",
        "weekly",
        "kWh",
        "Resample target resolution (weekly) must be finer than input resolution (daily)",
    ),
    (
        "daily",
        "weekly",
        "hourly",
        "kWh",
        "Resample output resolution (hourly) must match function resolution (weekly)",
    ),
    ("monthly", "daily", "daily", "SEK", "units"),
]


@pytest.mark.parametrize("input_res, resolution, output_res, output_unit, message", RESAMPLE)
def test_resample(engine, ds, rejects, either, input_res, resolution, output_res, output_unit, message):
    unit = "SEK_per_kWh" if output_unit == "SEK_per_kWh" else "kWh"
    data = {
        "input": ds("x", input_res, unit),
        "resolution": resolution,
        "output": ds("o", output_res, output_unit),
    }
    if message is None:
        engine.Resample.model_validate(data)
    elif message == "units":
        assert rejects(engine.Resample, data) in either("All units must match, got ", unit, output_unit)
    else:
        assert rejects(engine.Resample, data) == message
