import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

# linear_helpers, beside these tests (the import mode is importlib).
sys.path.insert(0, str(Path(__file__).parent))

import zedozevaza.bindings._engine as engine  # noqa: E402


@pytest.fixture(scope="session")
def e():
    return engine


@pytest.fixture(scope="session")
def lin(internals):
    """The internal helpers and builders (no attributes of _engine)."""
    return internals


@pytest.fixture(scope="session")
def ref():
    from reference import linear

    return linear
