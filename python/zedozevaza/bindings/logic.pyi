"""The entry object of the SDK: prices tariffs and adds their cost to optimisation models."""

import datetime
import uuid
from collections.abc import Mapping
from typing import TypeAlias, TypeVar

import highspy
import pandas as pd
from gurobipy import Model, Var
from typing_extensions import disjoint_base

from zedozevaza.component_cost import ComponentCost
from zedozevaza.models import Dataset

# One input's values: numbers by timestamp (aware datetimes, best in UTC),
# as a mapping or a pandas series of floats or integers (meter counts).
_Readings = TypeVar(
    "_Readings",
    bound=Mapping[datetime.datetime, float]
    | Mapping[pd.Timestamp, float]
    | pd.Series[float]
    | pd.Series[int],
)
# One input's solver variables by timestamp: exactly a dict, as the
# adapters take them.
_HighsVariables = TypeVar(
    "_HighsVariables",
    bound=dict[datetime.datetime, highspy.highs_var] | dict[pd.Timestamp, highspy.highs_var],
)
_GurobiVariables = TypeVar(
    "_GurobiVariables", bound=dict[datetime.datetime, Var] | dict[pd.Timestamp, Var]
)


@disjoint_base
class LogicBindings:
    """Prices tariffs of the tariff service and adds their cost to optimisation models.

    Made from an API key (exactly a str; anything else raises TypeError). Nothing
    is fetched until a coroutine is awaited. Tariffs and holiday dates are kept in
    process-wide caches, shared by every instance, for one hour.

    Every coroutine checks its arguments when called: ``data`` and ``variables``
    must be exactly dicts (TypeError otherwise, before a coroutine exists).
    Timestamps are timezone-aware datetimes; give inputs keyed in UTC, since local
    wall-clock times repeat an hour when the clocks go back.
    """
    def __init__(self, api_key: str) -> None: ...
    async def get_input_datasets(
        self,
        tariff_id: uuid.UUID,
        start_time: datetime.datetime,
        end_time: datetime.datetime,
        *,
        use_cache: bool = ...,
    ) -> list[Dataset]:
        """The input datasets a tariff needs over the window [start_time, end_time).

        Returns the datasets of every component active in the window, each once,
        sorted by id. Errors of the tariff service (such as an unknown tariff id)
        propagate unchanged.
        """
        ...
    async def calculate_cost(
        self,
        tariff_id: uuid.UUID,
        start_time: datetime.datetime,
        end_time: datetime.datetime,
        data: dict[Dataset, _Readings],
        *,
        use_cache: bool = ...,
    ) -> list[ComponentCost[float]]:
        """The cost of every tariff component active in [start_time, end_time), on data.

        ``data`` maps each input dataset (see ``get_input_datasets``) to its values by
        timestamp: a dict or a pandas series, with the dataset's unit (kWh per period
        for energy, kW for power) and one value per period start of its resolution.
        Values are taken at the period starts of the dataset's resolution in the
        component's time zone, over the part of the window where the component applies:
        a period start without a value counts as 0.0, values outside the window are
        ignored, and NaN marks a period without a value. Keys must be time-zone-aware
        datetimes, and inside the window period starts; values must be real numbers.

        Returns one ``ComponentCost`` per active component, in tariff order: its cost
        per timestamp in the tariff's currency. A component's fee for a period (a
        month, say) is counted in full even when the window covers only part of it.

        Raises, before anything is priced, KeyError (with the dataset) when ``data``
        lacks an input of an active component; TypeError when ``data`` is not a dict,
        a key is no datetime or a value no real number; ValueError for a naive key or
        window bound, a key inside the window that is no period start, or a window
        that ends before it starts; and the validation and service errors of the
        tariff unchanged.
        """
        ...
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
    ) -> list[ComponentCost[highspy.highs_var] | ComponentCost[float]]:
        """Adds the tariff's cost over [start_time, end_time) to a HiGHS model.

        ``variables`` maps input datasets to dicts of the model's variables by
        timestamp (the values of the dataset's unit in each period; a dict and no
        other mapping, TypeError otherwise); ``data`` gives inputs known as
        numbers, as in ``calculate_cost``. A dataset given in both is taken from
        ``data``. The model gains columns and rows; no objective is set and nothing is
        solved. With ``minimising_cost`` true (the default) maxima and the N highest
        values are written as linear rows that are exact when the cost is minimised;
        false adds binary columns that make them exact in any model.

        Returns one ``ComponentCost`` per active component: model variables where its
        cost depends on ``variables``, floats otherwise. Put them in the objective to
        minimise the bill. Each ``variables`` entry needs one variable per period of
        the (widened) window at its dataset's resolution, matched to the period starts
        in timestamp order, and finite bounds; a component uses those of the part of
        the window where it applies. Keys are checked as in ``calculate_cost``. Raises KeyError
        for an input in neither mapping, and ValueError ("input dataset ...") for
        variables the adapter cannot read (such as infinite bounds).
        """
        ...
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
    ) -> list[ComponentCost[Var] | ComponentCost[float]]:
        """Adds the tariff's cost over [start_time, end_time) to a Gurobi model.

        As ``add_to_highs_model``, with gurobipy ``Var`` objects as variables. The
        model gains variables and constraints; no objective is set and nothing is
        solved. gurobipy's bundled licence limits the size of models it solves.
        """
        ...

Variable = TypeVar("Variable")
ApiKey: TypeAlias = str
