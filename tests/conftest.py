import os
import pathlib
import subprocess
import sys

import pytest

# Helper modules shared by the test folders live beside this file.
sys.path.insert(0, str(pathlib.Path(__file__).parent))

from engine_internals import engine_internals  # noqa: E402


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
def internals():
    return engine_internals()


@pytest.fixture
def python_subprocess():
    return run_python
