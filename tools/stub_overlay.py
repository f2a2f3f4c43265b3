"""What tools/gen_stubs.py adds to the runtime's own description of the modules.

Keys are "<module>.<qualified name>" ("_engine.VariableSeries.gather"); a key
"*.<method>" gives the docstring of every method of that name without its own.
"""

# The stub's imports: the names the runtime annotation texts use, from the
# modules that type checkers know them by.
HEADERS = {
    "_engine": '''
        """Tariff engine: tariff records, timeline, pipeline run, model pieces and solver adapters."""

        import datetime
        from collections.abc import Callable, Mapping, Sequence
        from dataclasses import Field
        from enum import StrEnum
        from typing import Any, ClassVar, Final, Literal, Protocol, Self, TypeAlias, TypeVar, final
        from uuid import UUID

        import highspy
        import numpy as np
        import numpy.typing as npt
        import pandas as pd
        from dateutil.relativedelta import relativedelta
        from gurobipy import Model, MVar, Var
        from pandas.core.groupby.generic import DataFrameGroupBy, SeriesGroupBy
        from pydantic import BaseModel
        from typing_extensions import disjoint_base
    ''',
    "timed_cache": '''
        """An expiring key/value cache."""

        from collections.abc import Callable
        from typing import Generic, TypeVar
    ''',
    "logic": '''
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
    ''',
}

# (regular expression, replacement) applied to every runtime annotation text.
ANNOTATION_REWRITES = [
    # The engine's series are float series.
    (r"\bpd\.Series\b(?!\[)", "pd.Series[float]"),
    # highspy exports its variable class at the top level.
    (r"\bhighspy\.highs\.highs_var\b", "highspy.highs_var"),
    (r"\bDataFrameGroupBy\b(?!\[)", "DataFrameGroupBy[Any, Any]"),
    (r"\bSeriesGroupBy\b(?!\[)", "SeriesGroupBy[float, Any]"),
]

# Where the classes that the runtime aliases name are imported from in a stub
# (module prefix of the runtime class, the stub's name for that module).
TYPE_MODULES = [
    ("numpy", "np"),
    ("pandas", "pd"),
    ("pydantic", ""),
    ("enum", ""),
    ("typing", ""),
    ("gurobipy", ""),
    ("highspy", "highspy"),
]

# Names of a module that the stub leaves out (private helpers are left out anyway).
OMIT: set[str] = set()

# Annotation of the constants (their values are runtime data).
CONSTANTS = {
    "_engine.CURRENCIES": "frozenset[Unit]",
    "_engine.CURRENCY_UNITS": "dict[Unit, tuple[Unit, Unit]]",
    "_engine.RATE_UNITS": "frozenset[Unit]",
}

# Aliases whose runtime form cannot be written back as a type (validation
# metadata) or that the stub states more exactly.
ALIASES = {
    "logic.ApiKey": "str",
}

# Class bases written differently from the runtime's.
BASES: dict[str, str] = {}

# Decorators placed before a def or class.
DECORATORS: dict[str, tuple[str, ...]] = {}

# Field annotations more precise than the runtime texts.
FIELDS: dict[str, str] = {}

# Members a class gains in the stub only.
EXTRA_MEMBERS: dict[str, list[tuple[str, str]]] = {}

# Whole signatures ("(self, ...) -> result") replacing the runtime ones.
_DATA = "dict[Dataset, _Readings]"
SIGNATURES = {
    "logic.LogicBindings.__init__": "(self, api_key: str) -> None",
    "logic.LogicBindings.get_input_datasets": (
        "(self, tariff_id: uuid.UUID, start_time: datetime.datetime, end_time: datetime.datetime,"
        " *, use_cache: bool = ...) -> list[Dataset]"
    ),
    "logic.LogicBindings.calculate_cost": (
        "(self, tariff_id: uuid.UUID, start_time: datetime.datetime, end_time: datetime.datetime,"
        f" data: {_DATA}, *, use_cache: bool = ...) -> list[ComponentCost[float]]"
    ),
    "logic.LogicBindings.add_to_highs_model": (
        "(self, tariff_id: uuid.UUID, start_time: datetime.datetime, end_time: datetime.datetime,"
        f" data: {_DATA}, variables: dict[Dataset, _HighsVariables], model: highspy.Highs,"
        " *, minimising_cost: bool = ..., use_cache: bool = ...)"
        " -> list[ComponentCost[highspy.highs_var] | ComponentCost[float]]"
    ),
    "logic.LogicBindings.add_to_gurobi_model": (
        "(self, tariff_id: uuid.UUID, start_time: datetime.datetime, end_time: datetime.datetime,"
        f" data: {_DATA}, variables: dict[Dataset, _GurobiVariables], model: Model,"
        " *, minimising_cost: bool = ..., use_cache: bool = ...)"
        " -> list[ComponentCost[Var] | ComponentCost[float]]"
    ),
    "_engine.SolverAdapter.add_blocks": "(self, blocks: list[FunctionBlock]) -> None",
    "_engine.Timeline.__new__": "(cls, _accessors: pd.DataFrame, holidays: Sequence[HolidayOccurrence]) -> Self",
    "_engine.HolidayOccurrence.__hash__": "(self) -> int",
}

DOCS: dict[str, str] = {}
