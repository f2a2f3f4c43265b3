"""Tariff record validation: native validators against pure-Python ones.

The engine's validators are C++ behind Python trampolines. For comparison
tests/reference/records.py defines the same records with the same pydantic
fields and the validators written in plain Python, and this file times
validation of the same input with both (the reference).
"""

import json
import pathlib

from pydantic import TypeAdapter
from reference.records import Dataset, Function, Resolution, TariffComponent, TimeCondition, timezone_from_str
from timing import row

import zedozevaza.bindings._engine as engine

FIXTURES = pathlib.Path(__file__).parent.parent / "tests" / "records" / "tariffs"


# --- measurements -----------------------------------------------------------


def _load(name):
    return json.loads((FIXTURES / name).read_text(encoding="utf-8"))


def _row(operation, size, native, python, per_second=False):
    r = row(operation, size, native, python)
    if per_second:
        r.note = f"{1 / r.ours:,.0f}/s native, {1 / r.reference:,.0f}/s pure Python"
    return [r]


def run():
    rows = []
    component = _load("time_of_use_energy.json")
    n = len(component["functions"])
    if engine.Add.model_fields:
        rows += _row(
            "TariffComponent.model_validate(dict)",
            f"{n} fns",
            lambda: engine.TariffComponent.model_validate(component),
            lambda: TariffComponent.model_validate(component),
            per_second=True,
        )
        power = _load("monthly_power_fee.json")
        rows += _row(
            "TariffComponent.model_validate(dict), power fee",
            f"{len(power['functions'])} fns",
            lambda: engine.TariffComponent.model_validate(power),
            lambda: TariffComponent.model_validate(power),
            per_second=True,
        )
        native_component = engine.TariffComponent.model_validate(component)
        python_component = TariffComponent.model_validate(component)
        rows += _row(
            "TariffComponent._validate_pipeline()",
            f"{n} fns",
            native_component._validate_pipeline,
            python_component._validate_pipeline,
        )
        native_fn, python_fn = TypeAdapter(engine.Function), TypeAdapter(Function)
        functions = component["functions"]
        rows += _row(
            "Function union, every function of the component",
            f"{n} fns",
            lambda: [native_fn.validate_python(f) for f in functions],
            lambda: [python_fn.validate_python(f) for f in functions],
        )
    condition = component["functions"][2]["condition"]
    native_tc, python_tc = TypeAdapter(engine.TimeCondition), TypeAdapter(TimeCondition)
    rows += _row(
        "TimeCondition tree (not/and of 4)",
        "6 nodes",
        lambda: native_tc.validate_python(condition),
        lambda: python_tc.validate_python(condition),
    )
    rows += _row(
        "timezone_from_str('Europe/Stockholm')",
        "1",
        lambda: engine.timezone_from_str("Europe/Stockholm"),
        lambda: timezone_from_str("Europe/Stockholm"),
    )
    rows += _row(
        "timezone_from_str('UTC+01:00')",
        "1",
        lambda: engine.timezone_from_str("UTC+01:00"),
        lambda: timezone_from_str("UTC+01:00"),
    )
    native_ds = engine.Dataset(id="load", resolution="hourly", unit="kWh")
    python_ds = Dataset(id="load", resolution="hourly", unit="kWh")
    rows += _row("hash(Dataset)", "1", lambda: hash(native_ds), lambda: hash(python_ds))
    rows += _row(
        "Resolution.DAILY < 'weekly'",
        "1",
        lambda: engine.Resolution.DAILY < "weekly",
        lambda: Resolution.DAILY < "weekly",
    )
    return rows


if __name__ == "__main__":
    for r in run():
        print(r)
