import pathlib
import re

import pytest

# The registration list the loader is generated from: the namespace must
# follow it, so the test reads it rather than keeping a copy.
NAMES_DEF = pathlib.Path(__file__).resolve().parents[2] / "bindings" / "_engine" / "names.def"


def registered():
    """(native classes, names level by level, data models) of names.def."""
    native, levels, models = [], [], []
    for line in NAMES_DEF.read_text().splitlines():
        if re.fullmatch(r"// level \d+", line):
            levels.append([])
        elif m := re.match(r"ZZ_(NATIVE|DEFINE|MODEL)\((\w+)", line):
            kind, name = m.groups()
            if kind == "NATIVE":
                native.append(name)
            else:
                levels[-1].append(name)
            if kind == "MODEL":
                models.append(name)
    return native, levels, models


NATIVE, LEVELS, MODELS = registered()
IMPORTED = [
    "datetime",
    "enum",
    "highspy",
    "np",
    "npt",
    "pd",
    "scipy",
    "typing",
    "zoneinfo",
    "Callable",
    "Mapping",
    "Sequence",
    "field",
    "relativedelta",
    "AfterValidator",
    "BaseModel",
    "ConfigDict",
    "Field",
    "model_validator",
    "StrEnum",
    "GRB",
    "MVar",
    "Model",
    "Var",
    "DataFrameGroupBy",
    "SeriesGroupBy",
    "Annotated",
    "ClassVar",
    "Literal",
    "Protocol",
    "Self",
    "TypeVar",
    "assert_never",
    "cast",
    "final",
    "get_args",
    "override",
    "TypeIs",
    "UUID",
]


def test_registration_list_is_complete():
    assert len(NATIVE) == 12 and len(MODELS) == 25 and len(LEVELS) == 4


def test_levels_are_in_code_point_order():
    for names in LEVELS:
        assert names == sorted(names)


def test_namespace_order(engine):
    definitions = [n for level in LEVELS for n in level if n not in NATIVE]
    names = [n for n in vars(engine) if not (n.startswith("__") and n.endswith("__"))]
    assert names == NATIVE + IMPORTED + definitions
    assert list(vars(engine))[-1] == "__test__"


def test_module_attributes(engine):
    import numpy
    import numpy.typing

    assert engine.__test__ == {}
    assert engine.__doc__ is None
    assert not hasattr(engine, "__all__")
    assert engine.__name__ == "zedozevaza.bindings._engine"
    assert engine.np is numpy and engine.npt is numpy.typing
    for internal in ("sum_per_group", "broadcast", "min_condition_resolution", "eq"):
        assert not hasattr(engine, internal)


def test_native_classes(engine):
    for name in NATIVE:
        cls = getattr(engine, name)
        assert cls.__module__ == "zedozevaza.bindings._engine"
        assert cls.__name__ == name
        type(name + "Sub", (cls,), {})  # subclassable
    assert issubclass(engine.EqualitySeries, engine.ConstraintSeries)
    assert issubclass(engine.InequalitySeries, engine.ConstraintSeries)


def test_kinds_of_definitions(engine):
    import enum
    import typing

    for name in MODELS:
        model = getattr(engine, name)
        assert issubclass(model, engine.BaseModel), name
        assert model.__pydantic_complete__, name
        assert model.__module__ == "zedozevaza.bindings._engine"
    for name in ("Unit", "Resolution", "Holiday"):
        assert issubclass(getattr(engine, name), enum.StrEnum)
    for name in ("FunctionProtocol", "SolverAdapter"):
        assert getattr(engine, name)._is_protocol
    for name in ("Variable", "_T"):
        tv = getattr(engine, name)
        assert isinstance(tv, typing.TypeVar) and tv.__name__ == name
    for name in ("_validate_timezone", "build_timeline", "run_pipeline", "timezone_from_str"):
        fn = getattr(engine, name)
        assert callable(fn) and fn.__module__ == "zedozevaza.bindings._engine"


def test_second_import_is_the_same_module(engine):
    import importlib

    assert importlib.import_module("zedozevaza.bindings._engine") is engine


def test_reinitialisation_is_refused(python_subprocess):
    out = python_subprocess(
        "import sys\n"
        "import zedozevaza.bindings._engine\n"
        "del sys.modules['zedozevaza.bindings._engine']\n"
        "try:\n"
        "    import zedozevaza.bindings._engine\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == (
        "Module '_engine' has already been imported. Re-initialisation is not supported."
    )


@pytest.mark.parametrize("blocked", ["gurobipy", "highspy"])
def test_missing_solver_binding_fails_the_import(python_subprocess, blocked):
    out = python_subprocess(
        "import sys, traceback\n"
        f"sys.modules[{blocked!r}] = None\n"
        "try:\n"
        "    import zedozevaza.bindings._engine\n"
        "except ImportError as e:\n"
        "    print(type(e).__name__, e.name)\n"
        "    print('init zedozevaza.bindings._engine' in [f.name for f in traceback.extract_tb(e.__traceback__)])\n"
        f"del sys.modules[{blocked!r}]\n"
        "import zedozevaza.bindings._engine as engine\n"
        "print(engine.__test__)\n"
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:3] == [f"ModuleNotFoundError {blocked}", "True", "{}"]
