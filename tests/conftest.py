import os
import subprocess
import sys

import pytest


def run_python(code: str, *flags: str) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter with the same import path."""
    return subprocess.run(
        [sys.executable, *flags, "-c", code],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)},
        timeout=300,
    )


@pytest.fixture
def python_subprocess():
    return run_python
