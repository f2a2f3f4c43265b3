"""Dates of the Norwegian and Swedish public holidays, computed by rule."""

import datetime
from collections.abc import Callable, Iterable

from dateutil.easter import easter

from zedozevaza.models import Holiday, HolidayOccurrence

# Gregorian Easter, as computed here, holds for these years.
FIRST_YEAR = 1583
LAST_YEAR = 4099

ZONES = {"no": "Europe/Oslo", "se": "Europe/Stockholm"}

_Rule = Callable[[int], datetime.date]


def _fixed(month: int, day: int) -> _Rule:
    return lambda year: datetime.date(year, month, day)


def _from_easter(days: int) -> _Rule:
    return lambda year: easter(year) + datetime.timedelta(days=days)


def _eve_of_saturday_from(month: int, day: int) -> _Rule:
    """The Friday before the first Saturday on or after the given day."""

    def rule(year: int) -> datetime.date:
        first = datetime.date(year, month, day)
        saturday = first + datetime.timedelta(days=(5 - first.weekday()) % 7)
        return saturday - datetime.timedelta(days=1)

    return rule


_RULES: dict[Holiday, _Rule] = {
    Holiday.NO_FORSTE_NYTTARSDAG: _fixed(1, 1),
    Holiday.NO_SKJARTORSDAG: _from_easter(-3),
    Holiday.NO_LANGFREDAG: _from_easter(-2),
    Holiday.NO_FORSTE_PASKEDAG: _from_easter(0),
    Holiday.NO_ANDRE_PASKEDAG: _from_easter(1),
    Holiday.NO_ARBEIDERNES_DAG: _fixed(5, 1),
    Holiday.NO_KRISTI_HIMMELFARTSDAG: _from_easter(39),
    Holiday.NO_GRUNNLOVSDAG: _fixed(5, 17),
    Holiday.NO_FORSTE_PINSEDAG: _from_easter(49),
    Holiday.NO_ANDRE_PINSEDAG: _from_easter(50),
    Holiday.NO_FORSTE_JULEDAG: _fixed(12, 25),
    Holiday.NO_ANDRE_JULEDAG: _fixed(12, 26),
    Holiday.SE_NYARSDAGEN: _fixed(1, 1),
    Holiday.SE_TRETTONDAGSAFTON: _fixed(1, 5),
    Holiday.SE_TRETTONDEDAG_JUL: _fixed(1, 6),
    Holiday.SE_SKARTORSDAGEN: _from_easter(-3),
    Holiday.SE_LANGFREDAGEN: _from_easter(-2),
    Holiday.SE_PASKAFTON: _from_easter(-1),
    Holiday.SE_PASKDAGEN: _from_easter(0),
    Holiday.SE_ANNANDAG_PASK: _from_easter(1),
    Holiday.SE_FORSTA_MAJ: _fixed(5, 1),
    Holiday.SE_KRISTI_HIMMELSFARD: _from_easter(39),
    Holiday.SE_PINGSTAFTON: _from_easter(48),
    Holiday.SE_NATIONALDAGEN: _fixed(6, 6),
    # Midsummer day is the Saturday from 20 to 26 June.
    Holiday.SE_MIDSOMMARAFTON: _eve_of_saturday_from(6, 20),
    # All Saints' day is the Saturday from 31 October to 6 November.
    Holiday.SE_ALLHELGONAAFTON: _eve_of_saturday_from(10, 31),
    Holiday.SE_JULAFTON: _fixed(12, 24),
    Holiday.SE_JULDAGEN: _fixed(12, 25),
    Holiday.SE_ANNANDAG_JUL: _fixed(12, 26),
    Holiday.SE_NYARSAFTON: _fixed(12, 31),
}


def zone_of(holiday: Holiday) -> str:
    return ZONES[holiday.value.partition("/")[0]]


def occurrences(start_year: int, end_year: int, holidays: Iterable[Holiday]) -> list[HolidayOccurrence]:
    """Every occurrence of `holidays` from `start_year` to `end_year` inclusive, by date then holiday."""
    found = [
        HolidayOccurrence(date=_RULES[holiday](year), holiday=holiday, timezone=zone_of(holiday))
        for holiday in set(holidays)
        for year in range(start_year, end_year + 1)
    ]
    return sorted(found, key=lambda occurrence: (occurrence.date, occurrence.holiday.value))
