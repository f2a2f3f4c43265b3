"""The API client: its key, tariffs from the catalogue, and registered tariffs."""

import copy
import datetime
import pickle
import uuid

import pydantic
import pytest

from zedozevaza import api_client
from zedozevaza.api_client import APIClient, APIError, TariffNotFoundError, register_tariff
from zedozevaza.models import Holiday, Tariff, TariffComponent

CATALOGUE = {
    uuid.UUID("966adf77-1aa6-4128-b0c2-066aaf4453b0"): "Tidstariff 16–25 A",
    uuid.UUID("7bf2a4ff-929c-4f67-90dd-be5f461addd3"): "Effekttariff 16–25 A",
    uuid.UUID("e050e611-fb0e-41b4-9631-5f2da094c38e"): "Nettleie husholdning",
}
SECRET = "zz-live-3f9a7c0e5b1d"


@pytest.fixture
def client():
    return APIClient(api_key=SECRET)


@pytest.mark.parametrize("key", ["", "  \t", None, b"zz-live-bytes-key", 1234])
def test_unusable_keys(key):
    with pytest.raises(APIError) as info:
        APIClient(api_key=key)
    assert "zz-live" not in str(info.value)


def test_key_is_keyword_only():
    with pytest.raises(TypeError):
        APIClient(SECRET)


def test_key_is_never_shown(client):
    shown = [repr(client), str(client), f"{client}", repr([client]), repr({"client": client})]
    assert all(SECRET not in text for text in shown)
    assert repr(client) == "APIClient(api_key='**********')"


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize(
    "holder", [lambda c: c, lambda c: [c], lambda c: {"client": c}], ids=["client", "in-list", "in-dict"]
)
def test_key_never_reaches_a_pickle(client, protocol, holder):
    with pytest.raises(TypeError, match="cannot pickle 'APIClient' object: it holds an API key") as info:
        pickle.dumps(holder(client), protocol=protocol)
    assert SECRET not in str(info.value)


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
async def test_copies_keep_the_key_in_the_process(client, copier):
    twin = copier(client)
    assert type(twin) is APIClient and twin is not client and repr(twin) == repr(client)
    assert twin._api_key.get_secret_value() == SECRET
    assert (await twin.get_tariff(next(iter(CATALOGUE)))).id == next(iter(CATALOGUE))


async def test_catalogue_tariffs(client):
    for tariff_id, name in CATALOGUE.items():
        by_uuid = await client.get_tariff(tariff_id)
        by_text = await client.get_tariff(str(tariff_id))
        assert isinstance(by_uuid, Tariff) and by_uuid.id == tariff_id and by_uuid.name == name
        assert by_text == by_uuid
        assert by_uuid.source and isinstance(by_uuid.source_date, datetime.date)


async def test_fetched_tariffs_are_copies(client):
    tariff_id = next(iter(CATALOGUE))
    first = await client.get_tariff(tariff_id)
    first.tariff_components.clear()
    assert (await client.get_tariff(tariff_id)).tariff_components


@pytest.mark.parametrize("tariff_id", [uuid.UUID(int=0), str(uuid.uuid4()), "not-a-tariff-id", ""])
async def test_unknown_tariff(client, tariff_id):
    with pytest.raises(TariffNotFoundError) as info:
        await client.get_tariff(tariff_id)
    assert isinstance(info.value, APIError) and info.value.tariff_id == tariff_id


@pytest.mark.parametrize("tariff_id", [None, 42, uuid.uuid4().bytes])
async def test_tariff_id_of_wrong_type(client, tariff_id):
    with pytest.raises(TypeError):
        await client.get_tariff(tariff_id)


def own_tariff(**changes):
    monthly = {"id": "cost", "resolution": "monthly", "unit": "EUR"}
    data = {
        "name": "Own fee",
        "tariff_components": [
            {
                "name": "Grundgebühr",
                "timezone": "UTC+01:00",
                "datasets": [],
                "functions": [
                    {
                        "type": "constant",
                        "value": {"value": 9.5, "unit": "EUR"},
                        "resolution": "monthly",
                        "output": monthly,
                    }
                ],
                "cost": monthly,
            }
        ],
    }
    return data | changes


async def test_register_a_model(client, catalogue):
    tariff = Tariff.model_validate(own_tariff())
    assert register_tariff(tariff) == tariff.id
    tariff.tariff_components[0].name = "changed after registering"
    fetched = await client.get_tariff(tariff.id)
    assert fetched.tariff_components[0].name == "Grundgebühr"
    assert len(catalogue) == len(CATALOGUE) + 1


async def test_register_a_dict(client, catalogue):
    fresh = register_tariff(own_tariff())
    assert isinstance(fresh, uuid.UUID) and fresh not in CATALOGUE
    chosen = uuid.uuid4()
    assert register_tariff(own_tariff(id=str(chosen))) == chosen
    again = (await client.get_tariff(chosen)).model_dump(mode="json")
    assert register_tariff(again | {"name": "Replaced"}) == chosen
    assert (await client.get_tariff(chosen)).name == "Replaced"


@pytest.mark.parametrize(
    "tariff, error",
    [
        (own_tariff(tariff_components=[]), pydantic.ValidationError),
        (own_tariff(currency="EUR"), pydantic.ValidationError),
        # the engine's pipeline rules: the cost names no dataset of the component
        (
            own_tariff(
                tariff_components=[
                    own_tariff()["tariff_components"][0]
                    | {"cost": {"id": "total", "resolution": "monthly", "unit": "EUR"}}
                ]
            ),
            pydantic.ValidationError,
        ),
        ("not a tariff", TypeError),
    ],
)
def test_register_refuses(catalogue, tariff, error):
    before = dict(catalogue)
    with pytest.raises(error):
        register_tariff(tariff)
    assert catalogue == before


async def test_catalogue_components_reach_the_engine_and_back(client, engine, to_engine):
    for tariff_id in CATALOGUE:
        tariff = await client.get_tariff(tariff_id)
        for component in tariff.tariff_components:
            inner = to_engine(component)
            back = TariffComponent.model_validate(inner, from_attributes=True)
            assert back.model_dump(exclude={"id"}) == component.model_dump(exclude={"id"})
            wanted = [Holiday(h.value) for h in inner.collect_holidays()]
            if wanted:
                found = await client.list_holidays(start_year=2024, end_year=2027, holiday=wanted)
                occurrences = [
                    engine.HolidayOccurrence.model_validate(o, from_attributes=True) for o in found
                ]
                assert {o.holiday for o in occurrences} == set(inner.collect_holidays())


def test_catalogue_ids_are_unique():
    tariffs = api_client._tariffs()
    component_ids = [c.id for t in tariffs.values() for c in t.tariff_components]
    assert set(tariffs) == set(CATALOGUE)
    assert len(set(component_ids)) == len(component_ids)
