import pytest


@pytest.fixture(scope="session")
def lin(internals):
    """The internal helpers and builders (no attributes of _engine)."""
    return internals


@pytest.fixture(scope="session")
def ref():
    from reference import linear

    return linear
