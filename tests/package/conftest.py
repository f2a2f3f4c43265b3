import uuid

import pydantic
import pytest

from zedozevaza import api_client


@pytest.fixture(scope="session")
def to_engine(engine):
    """Builds an engine component from a public one the way the bindings do."""
    functions = pydantic.TypeAdapter(engine.Function)

    def convert(component):
        return engine.TariffComponent(
            id=uuid.uuid4(),
            name=component.name,
            applicable_from=component.applicable_from,
            applicable_to=component.applicable_to,
            timezone=component.timezone,
            datasets=[engine.Dataset.model_validate(d, from_attributes=True) for d in component.datasets],
            functions=[functions.validate_python(f, from_attributes=True) for f in component.functions],
            cost=engine.Dataset.model_validate(component.cost, from_attributes=True),
        )

    return convert


@pytest.fixture
def catalogue():
    """The process's tariff catalogue, restored after the test."""
    tariffs = api_client._tariffs()
    saved = dict(tariffs)
    yield tariffs
    tariffs.clear()
    tariffs.update(saved)
