"""Holiday occurrences served by the API client."""

import datetime

import pytest

from zedozevaza.api_client import APIClient, APIError
from zedozevaza.models import Holiday, HolidayOccurrence

D = datetime.date


@pytest.fixture
def client():
    return APIClient(api_key="test-key")


KNOWN_DATES = [
    # Easter extremes and the days that follow it
    ("se/paskdagen", D(2008, 3, 23)),
    ("se/langfredagen", D(2008, 3, 21)),
    ("se/paskafton", D(2008, 3, 22)),
    ("se/kristi_himmelsfard", D(2008, 5, 1)),
    ("se/pingstafton", D(2008, 5, 10)),
    ("no/forste_paskedag", D(2011, 4, 24)),
    ("se/annandag_pask", D(2011, 4, 25)),
    ("se/paskdagen", D(2038, 4, 25)),
    ("no/andre_pinsedag", D(2038, 6, 14)),
    ("no/forste_paskedag", D(2285, 3, 22)),
    ("no/skjartorsdag", D(2025, 4, 17)),
    ("se/skartorsdagen", D(2025, 4, 17)),
    ("no/langfredag", D(2025, 4, 18)),
    ("no/andre_paskedag", D(2025, 4, 21)),
    ("no/kristi_himmelfartsdag", D(2025, 5, 29)),
    ("no/forste_pinsedag", D(2025, 6, 8)),
    ("se/pingstafton", D(2025, 6, 7)),
    ("se/paskdagen", D(2024, 3, 31)),
    # midsummer eve: the Friday from 19 to 25 June
    ("se/midsommarafton", D(2020, 6, 19)),
    ("se/midsommarafton", D(2021, 6, 25)),
    ("se/midsommarafton", D(2024, 6, 21)),
    ("se/midsommarafton", D(2025, 6, 20)),
    # All Saints' eve: the Friday from 30 October to 5 November
    ("se/allhelgonaafton", D(2020, 10, 30)),
    ("se/allhelgonaafton", D(2021, 11, 5)),
    ("se/allhelgonaafton", D(2023, 11, 3)),
    ("se/allhelgonaafton", D(2025, 10, 31)),
    # fixed dates
    ("no/forste_nyttarsdag", D(2025, 1, 1)),
    ("no/arbeidernes_dag", D(2025, 5, 1)),
    ("no/grunnlovsdag", D(2025, 5, 17)),
    ("no/forste_juledag", D(2025, 12, 25)),
    ("no/andre_juledag", D(2025, 12, 26)),
    ("se/nyarsdagen", D(2026, 1, 1)),
    ("se/trettondagsafton", D(2026, 1, 5)),
    ("se/trettondedag_jul", D(2026, 1, 6)),
    ("se/forsta_maj", D(2026, 5, 1)),
    ("se/nationaldagen", D(2026, 6, 6)),
    ("se/julafton", D(2026, 12, 24)),
    ("se/juldagen", D(2026, 12, 25)),
    ("se/annandag_jul", D(2026, 12, 26)),
    ("se/nyarsafton", D(2026, 12, 31)),
]


@pytest.mark.parametrize("text, date", KNOWN_DATES, ids=[f"{t}-{d.year}" for t, d in KNOWN_DATES])
async def test_known_dates(client, text, date):
    zone = {"se": "Europe/Stockholm", "no": "Europe/Oslo"}[text[:2]]
    assert await client.list_holidays(start_year=date.year, end_year=date.year, holiday=[Holiday(text)]) == [
        HolidayOccurrence(date=date, holiday=text, timezone=zone)
    ]


def test_known_dates_cover_every_holiday():
    assert {Holiday(text) for text, _ in KNOWN_DATES} == set(Holiday)


async def test_all_holidays_over_years(client, engine):
    found = await client.list_holidays(start_year=2024, end_year=2026, holiday=list(Holiday))
    assert len(found) == 3 * 30
    assert found == sorted(found, key=lambda o: (o.date, o.holiday.value))
    assert {(o.date.year, o.holiday) for o in found} == {(y, h) for y in (2024, 2025, 2026) for h in Holiday}
    inner = [engine.HolidayOccurrence.model_validate(o, from_attributes=True) for o in found]
    assert [(o.date, o.holiday.value, o.timezone) for o in inner] == [
        (o.date, o.holiday.value, o.timezone) for o in found
    ]


async def test_only_requested_holidays_in_date_then_text_order(client):
    # In 2008 Ascension Day fell on 1 May in both countries.
    asked = [
        "se/kristi_himmelsfard",
        "no/kristi_himmelfartsdag",
        "se/forsta_maj",
        "no/arbeidernes_dag",
        Holiday.SE_FORSTA_MAJ,
        "no/grunnlovsdag",
    ]
    found = await client.list_holidays(start_year=2008, end_year=2008, holiday=asked)
    assert [(o.date, o.holiday) for o in found] == [
        (D(2008, 5, 1), Holiday.NO_ARBEIDERNES_DAG),
        (D(2008, 5, 1), Holiday.NO_KRISTI_HIMMELFARTSDAG),
        (D(2008, 5, 1), Holiday.SE_FORSTA_MAJ),
        (D(2008, 5, 1), Holiday.SE_KRISTI_HIMMELSFARD),
        (D(2008, 5, 17), Holiday.NO_GRUNNLOVSDAG),
    ]
    assert await client.list_holidays(start_year=2008, end_year=2030, holiday=[]) == []


@pytest.mark.parametrize(
    "arguments, error",
    [
        (dict(start_year=2026, end_year=2025, holiday=["se/julafton"]), APIError),
        (dict(start_year=1500, end_year=2025, holiday=["se/julafton"]), APIError),
        (dict(start_year=2025, end_year=10_000, holiday=["se/julafton"]), APIError),
        (dict(start_year=2025, end_year=2025, holiday=["se/midsommardagen"]), APIError),
        (dict(start_year=2025, end_year=2025, holiday=["SE_JULAFTON"]), APIError),
        (dict(start_year=2025.0, end_year=2025, holiday=["se/julafton"]), TypeError),
        (dict(start_year=True, end_year=2025, holiday=["se/julafton"]), TypeError),
        (dict(start_year=2025, end_year="2025", holiday=["se/julafton"]), TypeError),
        (dict(start_year=2025, end_year=2025, holiday="se/julafton"), TypeError),
        (dict(start_year=2025, end_year=2025, holiday=[None]), TypeError),
    ],
)
async def test_refused_requests(client, arguments, error):
    with pytest.raises(error):
        await client.list_holidays(**arguments)
