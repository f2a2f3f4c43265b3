"""Client of the tariff service.

The service runs in process: tariffs come from the catalogue shipped with the
package (`zedozevaza/tariffs/*.json`) and from `register_tariff`, and public
holiday dates are computed by rule.
"""

import importlib.resources
import operator
from collections.abc import Iterable, Mapping
from typing import Any, override
from uuid import UUID

from pydantic import SecretStr

from zedozevaza import _holidays
from zedozevaza.models import Holiday, HolidayOccurrence, Tariff

__all__ = ["APIClient", "APIError", "TariffNotFoundError", "register_tariff"]


class APIError(Exception):
    """The tariff service refused a request."""


class TariffNotFoundError(APIError):
    """No tariff has the requested id."""

    def __init__(self, tariff_id: object) -> None:
        super().__init__(f"no tariff with id {str(tariff_id)!r}")
        self.tariff_id = tariff_id


# Tariffs by id; the shipped catalogue is read on first use.
_catalogue: dict[UUID, Tariff] | None = None


def _check_pipelines(tariff: Tariff) -> None:
    """Validates every component as the engine reads it (pipeline wiring, units, resolutions)."""
    from zedozevaza.bindings import _engine

    for component in tariff.tariff_components:
        _engine.TariffComponent.model_validate(component, from_attributes=True)


def _tariffs() -> dict[UUID, Tariff]:
    global _catalogue
    if _catalogue is None:
        loaded: dict[UUID, Tariff] = {}
        folder = importlib.resources.files("zedozevaza").joinpath("tariffs")
        for entry in sorted(folder.iterdir(), key=lambda e: e.name):
            if entry.name.endswith(".json"):
                tariff = Tariff.model_validate_json(entry.read_text(encoding="utf-8"))
                _check_pipelines(tariff)
                loaded[tariff.id] = tariff
        _catalogue = loaded
    return _catalogue


def register_tariff(tariff: Tariff | Mapping[str, Any]) -> UUID:
    """Adds a tariff (a model or its JSON-ready dict) to this process's catalogue; returns its id.

    The tariff is validated, its components as the engine will read them, and
    copied, so later changes to the argument do not reach the catalogue. A
    tariff with the id of one already held replaces it.
    """
    if isinstance(tariff, Tariff):
        data: Mapping[str, Any] = tariff.model_dump()
    elif isinstance(tariff, Mapping):
        data = tariff
    else:
        raise TypeError(f"tariff must be a Tariff or a dict, not {type(tariff).__name__}")
    model = Tariff.model_validate(data)
    _check_pipelines(model)
    catalogue = _tariffs()
    catalogue[model.id] = model
    return model.id


def _as_tariff_id(tariff_id: object) -> UUID:
    if isinstance(tariff_id, UUID):
        return tariff_id
    if isinstance(tariff_id, str):
        try:
            return UUID(tariff_id)
        except ValueError:
            raise TariffNotFoundError(tariff_id) from None
    raise TypeError(f"tariff_id must be a UUID or str, not {type(tariff_id).__name__}")


def _as_year(name: str, value: object) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not bool")
    try:
        year = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if not _holidays.FIRST_YEAR <= year <= _holidays.LAST_YEAR:
        raise APIError(f"{name} must be from {_holidays.FIRST_YEAR} to {_holidays.LAST_YEAR}, got {year}")
    return year


def _as_holidays(holiday: Iterable[Holiday | str]) -> list[Holiday]:
    if isinstance(holiday, str):
        raise TypeError("holiday must be a list of holidays, not a single text")
    wanted = []
    for item in holiday:
        if not isinstance(item, str):
            raise TypeError(f"holiday items must be Holiday members or texts, not {type(item).__name__}")
        try:
            wanted.append(Holiday(item))
        except ValueError:
            raise APIError(f"unknown holiday {item!r}") from None
    return wanted


class APIClient:
    """Fetches tariffs and public holidays from the tariff service."""

    __slots__ = ("_api_key",)

    def __init__(self, *, api_key: str) -> None:
        # The key's value never enters a message, a repr or a log.
        if not isinstance(api_key, str):
            raise APIError(f"api_key must be a str, not {type(api_key).__name__}")
        if not api_key.strip():
            raise APIError("api_key must not be empty")
        self._api_key = SecretStr(api_key)

    @override
    def __repr__(self) -> str:
        return f"{type(self).__name__}(api_key='**********')"

    # Pickling would write the key in clear text (SecretStr pickles its
    # value), so it is refused, as for other objects holding secrets. Copies
    # stay in the process and keep the key.
    @override
    def __reduce_ex__(self, protocol: Any) -> Any:
        raise TypeError(f"cannot pickle {type(self).__name__!r} object: it holds an API key")

    @override
    def __reduce__(self) -> Any:
        return self.__reduce_ex__(0)

    def __copy__(self) -> "APIClient":
        return type(self)(api_key=self._api_key.get_secret_value())

    def __deepcopy__(self, memo: dict[int, Any]) -> "APIClient":
        return self.__copy__()

    async def get_tariff(self, tariff_id: UUID | str) -> Tariff:
        """The tariff with this id (a fresh copy); TariffNotFoundError when there is none."""
        tariff = _tariffs().get(_as_tariff_id(tariff_id))
        if tariff is None:
            raise TariffNotFoundError(tariff_id)
        return tariff.model_copy(deep=True)

    async def list_holidays(
        self, *, start_year: int, end_year: int, holiday: Iterable[Holiday | str]
    ) -> list[HolidayOccurrence]:
        """Occurrences of the given holidays from `start_year` to `end_year` inclusive.

        Ordered by date, then by holiday text; each carries its country's time zone.
        """
        first = _as_year("start_year", start_year)
        last = _as_year("end_year", end_year)
        if first > last:
            raise APIError(f"start_year ({first}) is after end_year ({last})")
        return _holidays.occurrences(first, last, _as_holidays(holiday))
