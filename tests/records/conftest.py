import pathlib
import sys

import pytest

# Test modules here import records_support (the suite runs in importlib mode).
HERE = str(pathlib.Path(__file__).parent)
if HERE not in sys.path:
    sys.path.insert(0, HERE)


@pytest.fixture(scope="session")
def engine():
    import zedozevaza.bindings._engine as engine

    return engine
