"""The entry object of the SDK: prices tariffs and adds their cost to optimisation models."""

import datetime
import uuid
from collections.abc import Mapping
from typing import Any, TypeAlias, TypeVar

import highspy
import pandas as pd
from gurobipy import Model, Var

from typing_extensions import disjoint_base

from zedozevaza.bindings import _engine as domain
from zedozevaza.component_cost import ComponentCost
from zedozevaza.models import Dataset

# One input's values: numbers by timestamp (aware datetimes, best in UTC),
# as a mapping or a pandas series.
_Readings = TypeVar(
    "_Readings",
    bound=Mapping[datetime.datetime, float] | Mapping[pd.Timestamp, float] | pd.Series[float],
)
# One input's solver variables by timestamp.
_HighsVariables = TypeVar(
    "_HighsVariables",
    bound=Mapping[datetime.datetime, highspy.highs_var] | Mapping[pd.Timestamp, highspy.highs_var],
)
_GurobiVariables = TypeVar(
    "_GurobiVariables", bound=Mapping[datetime.datetime, Var] | Mapping[pd.Timestamp, Var]
)


@disjoint_base
class LogicBindings:
    def __init__(self, api_key: str) -> None: ...
    async def get_input_datasets(
        self,
        tariff_id: uuid.UUID,
        start_time: datetime.datetime,
        end_time: datetime.datetime,
        *,
        use_cache: bool = ...,
    ) -> list[Dataset]: ...
    async def calculate_cost(
        self,
        tariff_id: uuid.UUID,
        start_time: datetime.datetime,
        end_time: datetime.datetime,
        data: dict[Dataset, _Readings],
        *,
        use_cache: bool = ...,
    ) -> list[ComponentCost[float]]: ...
    async def add_to_highs_model(
        self,
        tariff_id: uuid.UUID,
        start_time: datetime.datetime,
        end_time: datetime.datetime,
        data: dict[Dataset, _Readings],
        variables: dict[Dataset, _HighsVariables],
        model: highspy.Highs,
        *,
        minimising_cost: bool = ...,
        use_cache: bool = ...,
    ) -> list[ComponentCost[highspy.highs_var] | ComponentCost[float]]: ...
    async def add_to_gurobi_model(
        self,
        tariff_id: uuid.UUID,
        start_time: datetime.datetime,
        end_time: datetime.datetime,
        data: dict[Dataset, _Readings],
        variables: dict[Dataset, _GurobiVariables],
        model: Model,
        *,
        minimising_cost: bool = ...,
        use_cache: bool = ...,
    ) -> list[ComponentCost[Var] | ComponentCost[float]]: ...

Variable = TypeVar("Variable")
ApiKey: TypeAlias = str
