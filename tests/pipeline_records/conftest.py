import pytest
from pydantic import ValidationError


def dataset(id: str, resolution: str = "hourly", unit: str = "kWh") -> dict:
    return {"id": id, "resolution": resolution, "unit": unit}


def level(value: float, unit: str) -> dict:
    return {"value": value, "unit": unit}


def rejection(cls, data: dict, error: type[Exception] = AssertionError) -> str:
    """Validates `data` as `cls`, expects one failure raised by a validator of
    type `error`, and returns its message."""
    with pytest.raises(ValidationError) as caught:
        cls.model_validate(data)
    errors = caught.value.errors()
    assert len(errors) == 1, errors
    raised = errors[0]["ctx"]["error"]
    assert type(raised) is error
    return str(raised)


def set_message(prefix: str, *texts: str) -> list[str]:
    """The texts a message listing a set's members may take, one per order."""
    import itertools

    return [prefix + repr(list(p)) for p in itertools.permutations(texts)]


@pytest.fixture
def ds():
    return dataset


@pytest.fixture
def lv():
    return level


@pytest.fixture
def rejects():
    return rejection


@pytest.fixture
def either():
    return set_message
