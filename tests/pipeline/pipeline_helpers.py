"""Builders shared by the pipeline run tests, and a small HiGHS model that
takes function blocks the way a solver adapter appends them."""

import datetime as dt
import types
import uuid

import highspy
import numpy as np
import pandas as pd
from reference import period_support

import zedozevaza.bindings._engine as e

R = e.Resolution
TIMELINE = "zedozevaza.bindings._engine.Timeline"


def timeline(start=(2025, 1, 1), end=(2025, 1, 2), zone="UTC"):
    """The timeline over [start, end), given as local date(time) tuples."""
    tz = e.timezone_from_str(zone)
    return e.Timeline.build(
        tz=tz, start_time=dt.datetime(*start, tzinfo=tz), end_time=dt.datetime(*end, tzinfo=tz), holidays=[]
    )


def ds(id, resolution="hourly", unit="kWh"):
    return e.Dataset(id=id, resolution=resolution, unit=unit)


def lv(value, unit="kWh"):
    return e.Level(value=value, unit=unit)


def component(functions, datasets=(), cost=None, timezone="UTC"):
    """A validated tariff component whose cost is its last function's output."""
    return e.TariffComponent(
        id=uuid.uuid4(),
        name="test",
        applicable_from=None,
        applicable_to=None,
        timezone=timezone,
        datasets=list(datasets),
        functions=functions,
        cost=cost or functions[-1].output,
    )


def loose(*functions):
    """A component as run_components reads it (only `functions`), for
    pipelines a tariff component would refuse (unused outputs, say)."""
    return types.SimpleNamespace(functions=list(functions))


def variables(start, index, lb=-1e4, ub=1e4):
    n = len(index)
    return e.VariableSeries.continuous(start, np.full(n, float(lb)), np.full(n, float(ub)), index)


def series(values, index, name=None):
    return pd.Series(np.asarray(values, dtype=float), index=index, name=name)


class Model(period_support.Model):
    """The shared test model with tighter feasibility tolerances; `solve`
    returns the values of all columns."""

    def __init__(self):
        super().__init__()
        self.h.setOptionValue("primal_feasibility_tolerance", 1e-10)
        self.h.setOptionValue("dual_feasibility_tolerance", 1e-10)

    def solve(self):
        self.h.run()
        assert self.h.getModelStatus() == highspy.HighsModelStatus.kOptimal
        return np.asarray(self.h.getSolution().col_value)


def assert_values_close(got, expected):
    """Equal to 1e-9 relative (absolute near zero, on the data's own scale)."""
    expected = np.asarray(expected, dtype=float)
    scale = max(1.0, float(np.abs(expected).max(initial=0.0)))
    np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-9 * scale)
