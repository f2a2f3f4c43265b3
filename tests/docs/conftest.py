import importlib.util
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def load_module(relative: str):
    """Imports a script of the repository (an example, a tool) by its path."""
    path = ROOT / relative
    found = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(found)
    sys.modules[path.stem] = module  # dataclasses read their module while the class is built
    found.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def repo_module():
    return load_module
