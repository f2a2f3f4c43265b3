"""Helpers of the logic tests: tariffs from the record fixtures, the fake
tariff service's shared state, a cache clock, and a pipeline run that
records its calls."""

import ctypes
import datetime
import json
import pathlib
import types

import pandas as pd

import zedozevaza.bindings._engine as engine
import zedozevaza.bindings.logic as logic
from zedozevaza import models

UTC = datetime.UTC
RECORDS = pathlib.Path(__file__).parents[1] / "records" / "tariffs"
RECORD_NAMES = sorted(p.name for p in RECORDS.glob("*.json"))


def logic_internals():
    """The module's internal objects (caches, conversions), which are no attributes."""
    entry = ctypes.PyDLL(logic.__file__).zz_logic_internals
    entry.restype = ctypes.py_object
    return entry()


def component(name: str) -> models.TariffComponent:
    return models.TariffComponent.model_validate(json.loads((RECORDS / name).read_text(encoding="utf-8")))


def tariff(*names: str) -> models.Tariff:
    return models.Tariff(name="test tariff", tariff_components=[component(n) for n in names])


def window(start: str, end: str) -> tuple[datetime.datetime, datetime.datetime]:
    return datetime.datetime.fromisoformat(start), datetime.datetime.fromisoformat(end)


def hourly(start: datetime.datetime, hours: int, value: float = 1.0) -> dict:
    return {start + datetime.timedelta(hours=h): value + h for h in range(hours)}


POWER = models.Dataset(id="grid-import-power", resolution="hourly", unit="kW")


class Service:
    """What the fake clients of one test share: the tariffs they serve and the requests they saw."""

    def __init__(self):
        self.tariffs = {}
        self.tariff_requests = []
        self.request_keys = []  # the API key of the client that made each tariff request
        self.holiday_requests = []
        self.clients = []
        self.gate = None  # an awaitable factory run inside get_tariff, when set
        self.fail = None  # an exception get_tariff raises, when set

    def add(self, t: models.Tariff):
        self.tariffs[t.id] = t
        return t.id


class Clock:
    def __init__(self):
        self.now = 1000.0
        self.reads = 0

    def __call__(self):
        self.reads += 1
        return self.now


def fake_run_pipeline_factory(calls):
    """A pipeline run whose cost is the sum of the component's data inputs, or its
    first variable input when it has one; records the keyword arguments it got."""

    def run_pipeline(*args, **kwargs):
        assert not args
        calls.append(kwargs)
        (comp,) = kwargs["components"]
        inputs = kwargs["inputs"]
        variables = [s for s in inputs.values() if isinstance(s, engine.VariableSeries)]
        data = [s for s in inputs.values() if isinstance(s, pd.Series)]
        if variables:
            cost = variables[0]
        elif data:
            cost = pd.concat(data, axis=1).sum(axis=1)
        else:
            cost = pd.Series([1.0], index=pd.DatetimeIndex([pd.Timestamp("2025-01-01", tz="UTC")]))
        return types.SimpleNamespace(
            all_series={comp.cost.id: cost}, function_blocks=[f"block of {comp.name}"]
        )

    return run_pipeline
