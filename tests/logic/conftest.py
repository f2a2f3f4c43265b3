"""Fixtures of the logic tests: a fake tariff service patched in as the
module's APIClient, a clock for the two process-wide caches, and a pipeline
run that records its calls and prices from the data alone."""

import pytest
from logic_support import Clock, Service, fake_run_pipeline_factory, logic_internals

import zedozevaza.bindings._engine as engine
import zedozevaza.bindings.logic as logic
from zedozevaza import api_client


@pytest.fixture
def service(monkeypatch):
    svc = Service()

    class FakeClient:
        def __init__(self, *, api_key):
            self.api_key = api_key
            svc.clients.append(self)

        async def get_tariff(self, tariff_id):
            svc.tariff_requests.append(tariff_id)
            svc.request_keys.append(self.api_key)
            if svc.gate is not None:
                await svc.gate()
            if svc.fail is not None:
                raise svc.fail
            return svc.tariffs[tariff_id]

        async def list_holidays(self, *, start_year, end_year, holiday):
            svc.holiday_requests.append((start_year, end_year, list(holiday)))
            real = api_client.APIClient(api_key="offline")
            return await real.list_holidays(start_year=start_year, end_year=end_year, holiday=holiday)

    monkeypatch.setattr(logic, "APIClient", FakeClient)
    return svc


@pytest.fixture(autouse=True)
def clock():
    """Both caches empty and on a clock the test moves; restored afterwards."""
    internals = logic_internals()
    caches = (internals._tariff_cache, internals._holiday_cache)
    saved = [c._now for c in caches]
    fake = Clock()
    for c in caches:
        c.clear()
        c._now = fake
    yield fake
    for c, now in zip(caches, saved):
        c.clear()
        c._now = now


@pytest.fixture
def fake_pipeline(monkeypatch):
    """A pipeline run whose cost is the sum of the component's data inputs; records its calls."""
    calls = []
    monkeypatch.setattr(engine, "run_pipeline", fake_run_pipeline_factory(calls))
    return calls


@pytest.fixture
def catalogue():
    """The offline catalogue as it was, after the test's registrations."""
    tariffs = api_client._tariffs()
    saved = dict(tariffs)
    yield
    tariffs.clear()
    tariffs.update(saved)
