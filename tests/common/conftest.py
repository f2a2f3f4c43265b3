import importlib
import pathlib
import sys

import pytest

HERE = pathlib.Path(__file__).parent


@pytest.fixture(scope="session")
def commontest():
    """The test-only module built beside these tests."""
    # Appended, so a build named on PYTHONPATH (the sanitizer run) wins.
    if str(HERE) not in sys.path:
        sys.path.append(str(HERE))
    return importlib.import_module("_commontest")
