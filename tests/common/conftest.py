import importlib

import pytest


@pytest.fixture(scope="session")
def commontest():
    """The test-only module: the Makefile's test runs put the folder it is
    built into on PYTHONPATH (this one, or the sanitizer build's stage)."""
    return importlib.import_module("_commontest")
