import json

import pytest

# Records that only assertion checks refuse, one per check.
SCRIPT = r"""
import json
from pydantic import ValidationError
import zedozevaza.bindings._engine as e

def ds(id, res="hourly", unit="kWh"):
    return {"id": id, "resolution": res, "unit": unit}

cases = {
    "units": ("Add", {"inputs": [ds("a", unit="kW"), ds("b")], "output": ds("o")}),
    "resolutions": ("Subtract", {"left": ds("a", "daily"), "right": ds("b"), "output": ds("o")}),
    "constant": ("Constant", {"value": {"value": 1.0, "unit": "SEK"}, "resolution": "daily", "output": ds("o")}),
    "multiply": ("Multiply", {"left": ds("a", unit="kW"), "right": ds("b", unit="kW"), "output": ds("o")}),
    "divide": ("Divide", {"numerator": ds("a", unit="kW"), "denominator": ds("b", unit="kW"), "output": ds("o")}),
    "aggregate": ("Aggregate", {"input": ds("a", "daily"), "resolution": "hourly", "aggregation_function": "sum",
                                "output": ds("o", "monthly", "SEK")}),
    "resample": ("Resample", {"input": ds("a", "hourly"), "resolution": "daily", "output": ds("o", "monthly")}),
    "select": ("Select", {"input": ds("a", "daily"), "output": ds("o", "daily"),
                          "condition": {"type": "time_of_day", "from_time": "07:00", "to_time": "08:00"}}),
    "select_value": ("Select", {"input": ds("a", "daily"), "output": ds("o", "daily"),
                                "condition": {"type": "highest", "n": 1, "resolution": "hourly"}}),
    "mask": ("Mask", {"input": ds("a", "yearly"), "output": ds("o", "yearly"), "replacement": ds("r", "daily", "kW"),
                      "condition": {"type": "month", "months": [1]}}),
    "lookup": ("Lookup", {"tier_selector": ds("a"), "levels": [1.0, 2.0, 3.0], "boundaries": [5.0, 1.0],
                          "unit": "SEK", "output": ds("o", "daily")}),
    "clip": ("Clip", {"input": ds("a"), "output": ds("o")}),
}
result = {}
for name, (cls, data) in cases.items():
    try:
        getattr(e, cls).model_validate(data)
        result[name] = "accepted"
    except ValidationError as exc:
        result[name] = type(exc.errors()[0]["ctx"]["error"]).__name__
# The condition walk runs with assertions off as well.
loop = e.NotCondition(condition=e.MonthCondition(months=[1]))
loop.condition = loop
try:
    e.Mask(input=ds("a"), condition=loop, replacement=ds("r"), output=ds("o"))
except RecursionError:
    result["cycle"] = "RecursionError"
print(json.dumps(result))
"""


@pytest.mark.parametrize(
    "flags, expected",
    [
        ((), "AssertionError"),
        (("-O",), "accepted"),
    ],
)
def test_assertion_checks_follow_the_interpreter(python_subprocess, flags, expected):
    done = python_subprocess(SCRIPT, *flags)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    # The missing clip limit is a plain check: refused either way.
    assert result.pop("clip") == "ValueError"
    assert result.pop("cycle") == "RecursionError"
    assert result == dict.fromkeys(result, expected)
