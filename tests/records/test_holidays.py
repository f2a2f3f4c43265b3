import datetime

import pydantic
import pytest


def test_members(engine):
    H = engine.Holiday
    members = list(H)
    assert len(members) == 30
    assert members[0] is H.NO_FORSTE_NYTTARSDAG and members[-1] is H.SE_NYARSAFTON
    assert [m.value[:3] for m in members] == ["no/"] * 12 + ["se/"] * 18
    for m in members:
        assert m.name == m.value.upper().replace("/", "_")


@pytest.mark.parametrize("text", ["SE_JULAFTON", "se/Julafton", "se/julafton ", "julafton"])
def test_lookup_is_exact(engine, text):
    with pytest.raises(ValueError):
        engine.Holiday(text)


def test_text_behaviour(engine):
    H = engine.Holiday
    assert H("se/julafton") is H.SE_JULAFTON
    assert sorted([H.SE_JULAFTON, H.NO_LANGFREDAG, H.SE_ANNANDAG_JUL]) == [
        H.NO_LANGFREDAG,
        H.SE_ANNANDAG_JUL,
        H.SE_JULAFTON,
    ]
    assert {H.SE_JULAFTON} == {"se/julafton"}
    assert str(H.SE_JULAFTON) == "se/julafton"


def test_occurrence(engine):
    occ = engine.HolidayOccurrence(date="2025-05-17", holiday="no/grunnlovsdag", timezone="Europe/Oslo")
    assert occ.holiday is engine.Holiday.NO_GRUNNLOVSDAG
    assert occ.date == datetime.date(2025, 5, 17)
    same = engine.HolidayOccurrence(
        date=datetime.date(2025, 5, 17), holiday=engine.Holiday.NO_GRUNNLOVSDAG, timezone="Europe/Oslo"
    )
    other_zone = same.model_copy(update={"timezone": "anything at all"})
    assert occ == same and len({occ, same}) == 1
    assert other_zone != occ and len({occ, other_zone}) == 2
    with pytest.raises(pydantic.ValidationError):
        occ.timezone = "UTC"
    assert occ.timezone == "Europe/Oslo"


@pytest.mark.parametrize(
    "data",
    [
        {"date": "2025-05-17", "holiday": "no/grunnlovsdag"},
        {"date": "2025-05-17", "holiday": "no/17_mai", "timezone": "UTC"},
        {"date": "not a date", "holiday": "no/grunnlovsdag", "timezone": "UTC"},
    ],
)
def test_occurrence_rejects(engine, data):
    with pytest.raises(pydantic.ValidationError):
        engine.HolidayOccurrence.model_validate(data)


def test_occurrence_namespace(engine):
    assert engine.HolidayOccurrence.__annotations__ == {
        "model_config": "typing.ClassVar[ConfigDict]",
        "date": "datetime.date",
        "holiday": "Holiday",
        "timezone": "str",
    }
    assert engine.HolidayOccurrence.model_config["frozen"] is True
    assert list(engine.HolidayOccurrence.model_fields) == ["date", "holiday", "timezone"]
