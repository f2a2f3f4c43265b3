import datetime
import json
import zoneinfo

import pydantic
import pytest

MESSAGE = (
    "Invalid timezone '{}'. Must be either a valid IANA timezone name (e.g., 'Europe/Stockholm') "
    "or a UTC offset (e.g., 'UTC+01:00')."
)


def offset(hours=0, minutes=0):
    return datetime.timezone(datetime.timedelta(hours=hours, minutes=minutes))


@pytest.mark.parametrize(
    "text, expected",
    [
        ("UTC+01:00", offset(1)),
        ("UTC-05:30", offset(-5, -30)),
        ("UTC-00:30", offset(minutes=-30)),
        ("UTC+00:00", offset()),
        ("UTC-00:00", offset()),
        ("UTC+14:30", offset(14, 30)),
        ("UTC+14:59", offset(14, 59)),
        ("UTC-12:00", offset(-12)),
        ("UTC-12:30", offset(-12, -30)),
        ("UTC-12:59", offset(-12, -59)),
        ("UTC+-1:00", offset(-1)),  # int() reads the sign of the hours text
        ("UTC+ 1:00", offset(1)),  # and allows blanks around it
    ],
)
def test_fixed_offsets(engine, text, expected):
    tz = engine.timezone_from_str(text)
    assert type(tz) is datetime.timezone and tz == expected


@pytest.mark.parametrize("text", ["Europe/Stockholm", "UTC", "America/St_Johns"])
def test_database_names(engine, text):
    tz = engine.timezone_from_str(timezone=text)
    assert type(tz) is zoneinfo.ZoneInfo and tz.key == text


@pytest.mark.parametrize(
    "text",
    [
        "UTC+15:00",
        "UTC-13:00",
        "UTC+1:00",
        "UTC+01:60",
        "utc+01:00",
        "UTC+01-00",
        "GMT+01:00",
        "UTC+01:0x",
        "UTC+01:00:00",
        "",
        "Europe/Stockholmm",
        "../../etc/passwd",
        "UTC+aa:bb",
        "UTC*01:00",
    ],
)
def test_rejected(engine, text):
    with pytest.raises(ValueError) as info:
        engine.timezone_from_str(text)
    assert str(info.value) == MESSAGE.format(text)
    assert info.value.__cause__ is None and info.value.__context__ is None


class Text(str):
    pass


@pytest.mark.parametrize("fn", ["timezone_from_str", "_validate_timezone"])
@pytest.mark.parametrize(
    "value, type_name", [(None, "NoneType"), (1, "int"), (b"UTC", "bytes"), (Text("UTC"), f"{__name__}.Text")]
)
def test_argument_type(engine, fn, value, type_name):
    with pytest.raises(TypeError) as info:
        getattr(engine, fn)(value)
    assert str(info.value) == f"Argument 'timezone' has incorrect type (expected str, got {type_name})"
    assert bool(getattr(info.value, "__notes__", None)) is isinstance(value, str)


def test_validate_timezone_returns_the_same_object(engine):
    text = "".join(["UTC+0", "1:00"])
    assert engine._validate_timezone(text) is text
    with pytest.raises(ValueError, match="Invalid timezone 'Mars/Olympus'"):
        engine._validate_timezone("Mars/Olympus")


def test_validate_timezone_looks_up_timezone_from_str(engine, monkeypatch):
    seen = []
    monkeypatch.setattr(engine, "timezone_from_str", lambda t: seen.append(t))
    assert engine._validate_timezone("whatever") == "whatever"
    assert seen == ["whatever"]


def test_timezone_alias(engine):
    adapter = pydantic.TypeAdapter(engine.Timezone)
    assert adapter.validate_python("UTC+01:00") == "UTC+01:00"
    assert type(adapter.validate_python("Europe/Oslo")) is str
    with pytest.raises(pydantic.ValidationError) as info:
        adapter.validate_python("UTC+1:00")
    assert MESSAGE.format("UTC+1:00") in str(info.value)
    with pytest.raises(pydantic.ValidationError):
        adapter.validate_python(5)


def test_signatures(engine):
    import inspect

    assert str(inspect.signature(engine.timezone_from_str)) == "(timezone: 'str') -> 'datetime.tzinfo'"
    assert str(inspect.signature(engine._validate_timezone)) == "(timezone: 'str') -> 'str'"


def test_without_assertions(python_subprocess):
    code = """
import json
from zedozevaza.bindings._engine import timezone_from_str
out = {}
for text in ["UTC+1:00", "UTC+01:60", "utc+01:00", "UTC+99:00", "UTC+23:59", "ABCD-2:15", "UTC+01-00"]:
    try:
        out[text] = timezone_from_str(text).utcoffset(None).total_seconds()
    except ValueError as e:
        out[text] = str(e)
print(json.dumps(out))
"""
    result = python_subprocess(code, "-O")
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    assert out["UTC+1:00"] == 3600
    assert out["UTC+01:60"] == 7200
    assert out["utc+01:00"] == 3600
    assert out["UTC+23:59"] == 23 * 3600 + 59 * 60
    assert out["ABCD-2:15"] == 2 * 3600 - 15 * 60  # sign -1 (fourth character "D") times -2 h and 15 min
    assert out["UTC+99:00"] == MESSAGE.format("UTC+99:00")
    assert out["UTC+01-00"] == MESSAGE.format("UTC+01-00")
