import typing

import pytest

AMOUNTS = ["SEK", "NOK", "EUR", "KWH", "HOURS"]
RATES = [
    "SEK_PER_KWH",
    "NOK_PER_KWH",
    "EUR_PER_KWH",
    "SEK_PER_KW",
    "NOK_PER_KW",
    "EUR_PER_KW",
    "KW",
    "A",
    "KV",
    "PERCENT",
]


def test_members_in_declaration_order(engine):
    assert [(m.name, m.value) for m in engine.Unit] == [
        ("A", "A"),
        ("KV", "kV"),
        ("KW", "kW"),
        ("KWH", "kWh"),
        ("HOURS", "hours"),
        ("SEK", "SEK"),
        ("NOK", "NOK"),
        ("EUR", "EUR"),
        ("SEK_PER_KWH", "SEK_per_kWh"),
        ("SEK_PER_KW", "SEK_per_kW"),
        ("NOK_PER_KWH", "NOK_per_kWh"),
        ("NOK_PER_KW", "NOK_per_kW"),
        ("EUR_PER_KWH", "EUR_per_kWh"),
        ("EUR_PER_KW", "EUR_per_kW"),
        ("PERCENT", "%"),
    ]


def test_members_behave_as_their_texts(engine):
    kwh = engine.Unit.KWH
    assert kwh == "kWh" and hash(kwh) == hash("kWh")
    assert {kwh: 1}["kWh"] == 1
    assert str(kwh) == f"{kwh}" == "kWh" and kwh.name == "KWH"
    assert repr(kwh) == "<Unit.KWH: 'kWh'>"
    assert [u.value for u in sorted(engine.Unit)][:3] == ["%", "A", "EUR"]


@pytest.mark.parametrize("text", ["KWH", "kwh", "", "SEK_per_kwh"])
def test_lookup_by_value_is_exact(engine, text):
    with pytest.raises(ValueError):
        engine.Unit(text)


def test_lookup_by_value(engine):
    assert engine.Unit("%") is engine.Unit.PERCENT


@pytest.mark.parametrize("name", AMOUNTS + RATES)
def test_classification(engine, name):
    unit = engine.Unit[name]
    assert unit.is_amount() is (name in AMOUNTS)
    assert unit.is_rate() is (name in RATES)


def test_classification_reads_the_module_tables(engine, monkeypatch):
    monkeypatch.setattr(engine, "CURRENCIES", frozenset())
    monkeypatch.setattr(engine, "RATE_UNITS", frozenset({engine.Unit.SEK}))
    assert engine.Unit.SEK.is_amount() is False
    assert engine.Unit.SEK.is_rate() is True


def test_tables(engine):
    U = engine.Unit
    assert engine.CURRENCIES == frozenset({U.SEK, U.NOK, U.EUR}) and type(engine.CURRENCIES) is frozenset
    assert engine.CURRENCY_UNITS == {
        U.SEK: (U.SEK_PER_KWH, U.SEK_PER_KW),
        U.NOK: (U.NOK_PER_KWH, U.NOK_PER_KW),
        U.EUR: (U.EUR_PER_KWH, U.EUR_PER_KW),
    }
    assert list(engine.CURRENCY_UNITS) == list(engine.CURRENCIES)
    assert typing.get_args(engine.EnergyRateUnit) == (U.SEK_PER_KWH, U.NOK_PER_KWH, U.EUR_PER_KWH)
    assert typing.get_args(engine.PowerRateUnit) == (U.SEK_PER_KW, U.NOK_PER_KW, U.EUR_PER_KW)
    assert typing.get_origin(engine.EnergyRateUnit) is typing.Literal
    assert engine._ENERGY_RATES == frozenset(typing.get_args(engine.EnergyRateUnit))
    assert engine._POWER_RATES == frozenset(typing.get_args(engine.PowerRateUnit))
    assert engine.RATE_UNITS == engine._ENERGY_RATES | engine._POWER_RATES
    assert len(engine.RATE_UNITS) == 6 and not engine.RATE_UNITS & engine.CURRENCIES
    for table in (engine._ENERGY_RATES, engine._POWER_RATES, engine.RATE_UNITS):
        assert type(table) is frozenset


def test_methods_are_trampolines(engine):
    fn = engine.Unit.__dict__["is_amount"]
    assert fn.__module__ == "zedozevaza.bindings._engine"
    assert fn.__qualname__ == "Unit.is_amount"
    assert fn.__annotations__ == {"return": "bool"}
    import inspect

    assert str(inspect.signature(fn)) == "(self) -> 'bool'"
    # methods without parameters have a fixed signature: the interpreter's own count error
    with pytest.raises(TypeError, match=r"Unit.is_amount\(\) takes 1 positional argument but 2 were given"):
        engine.Unit.KW.is_amount(1)
