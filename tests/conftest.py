import os
import subprocess
import sys

import pytest
from engine_internals import engine_internals
from logic_support import logic_internals

# Helper modules shared by the test folders (engine_internals, reference/)
# live beside this file, and each folder's own helpers (logic_support,
# pipeline_helpers, ...) beside its tests: pytest's `pythonpath` setting puts
# all of those folders on the import path.


def pytest_addoption(parser):
    parser.addoption(
        "--public-pandas",
        action="store_true",
        help="build series, frames and indexes with pandas' public constructors only",
    )


def pytest_configure(config):
    # The engine and the logic module find pandas' internal constructors when
    # they first need them; this switch (one per module) makes them use the
    # public ones throughout, so the fallbacks run the whole suite too.
    if config.getoption("--public-pandas"):
        engine_internals().use_public_pandas(True)
        logic_internals().use_public_pandas(True)


def run_python(code: str, *flags: str) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter with the same import path."""
    return subprocess.run(
        [sys.executable, *flags, "-c", code],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)},
        timeout=300,
    )


@pytest.fixture(scope="session")
def engine():
    """The engine module, for tests that take it as a fixture."""
    import zedozevaza.bindings._engine as engine

    return engine


@pytest.fixture(scope="session")
def internals():
    return engine_internals()


@pytest.fixture
def python_subprocess():
    return run_python
