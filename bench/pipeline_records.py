"""Validation of pipeline function records from tariff-definition dicts.

The native records (validators in C++ behind trampolines) against the same
records with their validators written in Python, kept here for comparison
only. Both read the same shared records (datasets, levels, conditions), so
the difference is the function records' own validators. The ratio is the
Python form's time over the native one (above 1: native is faster).
"""

import datetime
import uuid
from collections.abc import Sequence
from typing import Annotated, Literal, Union

from pydantic import BaseModel, Field, TypeAdapter, model_validator

import zedozevaza.bindings._engine as e

from timing import median_time


def ds(id, resolution="hourly", unit="kWh"):
    return {"id": id, "resolution": resolution, "unit": unit}


WINTER_WEEKDAY_DAYTIME = {"type": "and", "conditions": [
    {"type": "month", "months": [11, 12, 1, 2, 3]},
    {"type": "day_of_week", "days": [1, 2, 3, 4, 5]},
    {"type": "time_of_day", "from_time": "07:00", "to_time": "19:00"},
    {"type": "exclude_holidays", "holidays": ["se/juldagen", "se/nyarsdagen", "se/trettondedag_jul"]},
]}

# A power fee on the three highest winter weekday daytime hours per month,
# an energy fee and a fixed fee: eight functions.
PIPELINE = [
    {"type": "mask", "input": ds("load", unit="kW"), "condition": {"type": "not", "condition": WINTER_WEEKDAY_DAYTIME},
     "replacement": {"value": 0.0, "unit": "kW"}, "output": ds("window_load", unit="kW")},
    {"type": "select", "input": ds("window_load", unit="kW"),
     "condition": {"type": "highest", "n": 3, "resolution": "monthly"}, "output": ds("top3", unit="kW")},
    {"type": "aggregate", "input": ds("top3", unit="kW"), "resolution": "monthly", "aggregation_function": "mean",
     "output": ds("peak", "monthly", "kW")},
    {"type": "constant", "value": {"value": 60.0, "unit": "SEK_per_kW"}, "resolution": "monthly",
     "output": ds("power_price", "monthly", "SEK_per_kW")},
    {"type": "multiply", "left": ds("peak", "monthly", "kW"), "right": ds("power_price", "monthly", "SEK_per_kW"),
     "output": ds("power_fee", "monthly", "SEK")},
    {"type": "multiply", "left": ds("energy"), "right": {"value": 0.25, "unit": "SEK_per_kWh"},
     "output": ds("energy_fee", unit="SEK")},
    {"type": "aggregate", "input": ds("energy_fee", unit="SEK"), "resolution": "monthly",
     "aggregation_function": "sum", "output": ds("energy_fee_monthly", "monthly", "SEK")},
    {"type": "add", "inputs": [ds("power_fee", "monthly", "SEK"), ds("energy_fee_monthly", "monthly", "SEK"),
                               {"value": 100.0, "unit": "SEK"}], "output": ds("cost", "monthly", "SEK")},
]


# ---- the same records with validators written in Python ---------------------

def assert_units_match(operands):
    units = {op.unit for op in operands}
    assert len(units) <= 1, f"All units must match, got {[u.value for u in units]}"


def assert_resolutions_match(operands):
    resolutions = {d.resolution for d in {op for op in operands if isinstance(op, e.Dataset)}}
    assert len(resolutions) <= 1, f"All Dataset resolutions must match, got {[r.value for r in resolutions]}"


def min_condition_resolution(condition):
    if isinstance(condition, e.TimeOfDayCondition):
        return e.Resolution.HOURLY
    if isinstance(condition, (e.DayOfWeekCondition, e.ExcludeHolidaysCondition)):
        return e.Resolution.DAILY
    if isinstance(condition, e.MonthCondition):
        return e.Resolution.MONTHLY
    if isinstance(condition, e.NotCondition):
        return min_condition_resolution(condition.condition)
    return min(min_condition_resolution(c) for c in condition.conditions)


class PyConstant(BaseModel):
    type: Literal["constant"] = "constant"
    value: e.Level
    resolution: e.Resolution
    output: e.Dataset

    @model_validator(mode="after")
    def _validate(self):
        assert self.output.resolution == self.resolution, "resolution"
        assert self.output.unit == self.value.unit, "unit"
        return self


class PyAdd(BaseModel):
    type: Literal["add"] = "add"
    inputs: list[e.Operand] = Field(min_length=2)
    output: e.Dataset

    @model_validator(mode="after")
    def _validate(self):
        assert_units_match([*self.inputs, self.output])
        assert_resolutions_match([*self.inputs, self.output])
        return self


class PyMultiply(BaseModel):
    type: Literal["multiply"] = "multiply"
    left: e.Operand
    right: e.Operand
    output: e.Dataset

    @model_validator(mode="after")
    def _validate(self):
        assert_resolutions_match([self.left, self.right, self.output])
        lu, ru, ou = self.left.unit, self.right.unit, self.output.unit
        if lu is e.Unit.PERCENT:
            assert ou == ru
            return self
        if ru is e.Unit.PERCENT:
            assert ou == lu
            return self
        table = {frozenset({e.Unit.KW, e.Unit.HOURS}): e.Unit.KWH}
        for currency, (per_kwh, per_kw) in e.CURRENCY_UNITS.items():
            table[frozenset({e.Unit.KWH, per_kwh})] = currency
            table[frozenset({e.Unit.KW, per_kw})] = currency
        expected = table.get(frozenset({lu, ru}))
        assert expected is not None, f"Multiply: unsupported unit combination {lu} × {ru}"
        assert ou == expected, f"Multiply: {lu} × {ru} should produce {expected}, got {ou}"
        return self


class PyAggregate(BaseModel):
    type: Literal["aggregate"] = "aggregate"
    input: e.Dataset
    resolution: e.Resolution
    aggregation_function: e.Aggregate.AggregationFunction
    output: e.Dataset

    @model_validator(mode="after")
    def _validate(self):
        assert self.output.resolution == self.resolution, "output resolution"
        assert self.resolution > self.input.resolution, "coarser"
        assert_units_match([self.input, self.output])
        return self


class PySelect(BaseModel):
    type: Literal["select"] = "select"
    input: e.Dataset
    condition: e.Condition
    output: e.Dataset

    @model_validator(mode="after")
    def _validate(self):
        assert_resolutions_match([self.input, self.output])
        assert_units_match([self.input, self.output])
        if isinstance(self.condition, (e.HighestCondition, e.LowestCondition)):
            assert self.condition.resolution > self.input.resolution, "coarser"
        else:
            min_res = min_condition_resolution(self.condition)
            assert self.input.resolution <= min_res, "finer"
        return self


class PyMask(BaseModel):
    type: Literal["mask"] = "mask"
    input: e.Dataset
    condition: e.TimeCondition
    replacement: e.Operand
    output: e.Dataset

    @model_validator(mode="after")
    def _validate(self):
        assert_resolutions_match([self.input, self.replacement, self.output])
        assert_units_match([self.input, self.replacement, self.output])
        min_res = min_condition_resolution(self.condition)
        assert self.input.resolution <= min_res, "finer"
        return self


PyFunction = Annotated[Union[PyConstant, PyAdd, PyMultiply, PyAggregate, PySelect, PyMask],
                       Field(discriminator="type")]


class PyTariffComponent(BaseModel):
    id: uuid.UUID
    name: str
    applicable_from: datetime.datetime | None = None
    applicable_to: datetime.datetime | None = None
    timezone: e.Timezone
    datasets: list[e.Dataset]
    functions: Sequence[PyFunction] = Field(min_length=1)
    cost: e.Dataset

    @model_validator(mode="after")
    def _validate_pipeline(self):
        seen, duplicates = set(), set()
        for d in self.datasets:
            if d.id in seen:
                duplicates.add(d.id)
            seen.add(d.id)
        if duplicates:
            raise ValueError(f"Duplicate dataset id(s): {sorted(duplicates)}")
        available, used = {d.id for d in self.datasets}, set()
        for i, fn in enumerate(self.functions):
            for ds_ in {v for v in fn.input_operands().values() if isinstance(v, e.Dataset)}:
                if ds_.id not in available:
                    raise ValueError(f"Function {i} ({fn.type}) references unknown input '{ds_.id}'. "
                                     f"Available datasets: {sorted(available)}")
                used.add(ds_.id)
            if fn.output.id in available:
                raise ValueError(f"Function {i} ({fn.type}) produces output '{fn.output.id}' that conflicts "
                                 "with an existing dataset or function output")
            available.add(fn.output.id)
        if self.cost.id not in available:
            raise ValueError(f"Pipeline cost dataset '{self.cost.id}' is not produced by any function or dataset. "
                             f"Available datasets: {sorted(available)}")
        unread = available - used - {self.cost.id}
        if unread:
            raise ValueError(f"Dataset(s) {sorted(unread)} are never used")
        return self


PyConstant.input_operands = lambda self: {}
PyAdd.input_operands = lambda self: {f"input_{i}": v for i, v in enumerate(self.inputs)}
PyMultiply.input_operands = lambda self: {"left": self.left, "right": self.right}
PyAggregate.input_operands = lambda self: {"input": self.input}
PySelect.input_operands = lambda self: {"input": self.input}
PyMask.input_operands = lambda self: {"input": self.input, "replacement": self.replacement}

COMPONENT = {
    "id": "7d0f3c52-3f47-4a8e-9a34-2b1f0c6f1d11",
    "name": "Effektavgift",
    "applicable_from": "2025-01-01T00:00:00+01:00",
    "timezone": "Europe/Stockholm",
    "datasets": [ds("load", unit="kW"), ds("energy")],
    "functions": PIPELINE,
    "cost": ds("cost", "monthly", "SEK"),
}


def run():
    native = TypeAdapter(list[e.Function])
    python = TypeAdapter(list[PyFunction])
    assert [type(f).__name__ for f in native.validate_python(PIPELINE)] == [
        type(f).__name__[2:] for f in python.validate_python(PIPELINE)]
    assert [f.input_operands() for f in e.TariffComponent.model_validate(COMPONENT).functions] == [
        f.input_operands() for f in PyTariffComponent.model_validate(COMPONENT).functions]
    t_native = median_time(lambda: native.validate_python(PIPELINE))
    t_python = median_time(lambda: python.validate_python(PIPELINE))
    record = e.Multiply.model_validate(PIPELINE[5])
    t_validate = median_time(lambda: record._validate())
    py_record = PyMultiply.model_validate(PIPELINE[5])
    t_py_validate = median_time(lambda: py_record._validate())
    t_component = median_time(lambda: e.TariffComponent.model_validate(COMPONENT))
    t_py_component = median_time(lambda: PyTariffComponent.model_validate(COMPONENT))
    return [
        ("TariffComponent from a dict (8 functions)", "8", t_component, t_py_component / t_component),
        ("function records from dicts (8-function pipeline)", "8", t_native, t_python / t_native),
        ("Multiply._validate alone", "1", t_validate, t_py_validate / t_validate),
    ]


if __name__ == "__main__":
    for row in run():
        print(row)
