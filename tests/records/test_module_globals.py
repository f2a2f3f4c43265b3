"""The engine reads its module globals at each call (so a caller may replace
them), numpy and pandas included; a deleted one raises NameError as the
interpreter would, never SystemError."""

import json

# (global to delete, expression that reads it); `e` is the module, `U`, `R`,
# `T` its Unit, Resolution and TariffComponent taken before the deletion, and
# `np`, `pd` the script's own numpy and pandas.
CASES = [
    ("Unit", "U.KWH.is_amount()"),
    ("CURRENCIES", "U.KWH.is_amount()"),
    ("RATE_UNITS", "U.KW.is_rate()"),
    ("Resolution", "R.HOURLY < R.DAILY"),
    ("Resolution", "R.HOURLY._index()"),
    ("relativedelta", "R.HOURLY.as_relativedelta()"),
    ("Dataset", "T.model_construct(datasets=[], functions=[], cost=None)._validate_pipeline()"),
    ("Mask", "T.model_construct(functions=[]).collect_holidays()"),
    ("NotCondition", "e.ExcludeHolidaysCondition.collect_from(e.MonthCondition(months=[1]))"),
    ("zoneinfo", "e.timezone_from_str('UTC')"),
    ("timezone_from_str", "e._validate_timezone('UTC')"),
    ("np", "e.VariableSeries.continuous(0, np.array([0.0], '>f8'), np.array([1.0]), pd.DatetimeIndex([]))"),
    (
        "pd",
        "e.Timeline.calculate_accessors(pd.DatetimeIndex(['2024-01-01'], tz='UTC'), datetime.timezone.utc)",
    ),
]

SCRIPT = """
import datetime
import json
import numpy as np
import pandas as pd
import zedozevaza.bindings._engine as e
U, R, T = e.Unit, e.Resolution, e.TariffComponent
out = []
for name, expr in json.loads(%r):
    saved = getattr(e, name)
    delattr(e, name)
    try:
        eval(expr)
        out.append(None)
    except BaseException as exc:
        out.append([type(exc).__name__, str(exc)])
    setattr(e, name, saved)
print(json.dumps(out))
"""


def test_deleted_global_raises_name_error(python_subprocess):
    result = python_subprocess(SCRIPT % json.dumps(CASES))
    assert result.returncode == 0, result.stderr
    outcomes = json.loads(result.stdout)
    for (name, expr), outcome in zip(CASES, outcomes, strict=True):
        assert outcome == ["NameError", f"name '{name}' is not defined"], (name, expr)
