"""The cost of one tariff component per timestamp."""

import dataclasses
import datetime
from typing import Generic, TypeVar

from zedozevaza.models import TariffComponent

T = TypeVar("T")


@dataclasses.dataclass(frozen=True)
class ComponentCost(Generic[T]):
    """A tariff component and its cost per period start: floats, or solver variables in a model."""

    component: TariffComponent
    cost: dict[datetime.datetime, T]
