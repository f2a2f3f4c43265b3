"""The adapter classes are what class statements on typing's Protocol would
make: generic protocol, final subclasses, overriding methods with text
annotations."""

import inspect
import typing

import gurobipy
import highspy
import pytest
from solvers_helpers import RecordingGurobi, RecordingHighs, vs


def test_variable_is_a_plain_type_variable(engine):
    assert isinstance(engine.Variable, typing.TypeVar)
    assert engine.Variable.__name__ == "Variable"
    assert engine.Variable.__bound__ is None and engine.Variable.__constraints__ == ()


def test_solver_adapter_is_a_generic_protocol(engine):
    sa = engine.SolverAdapter
    assert sa.__orig_bases__ == (typing.Protocol[engine.Variable],)
    assert sa.__parameters__ == (engine.Variable,)
    assert sa._is_protocol and typing.Protocol in sa.__mro__
    assert not getattr(sa, "_is_runtime_protocol", False)
    with pytest.raises(TypeError, match="runtime_checkable"):
        isinstance(object(), sa)
    assert sa.__module__ == "zedozevaza.bindings._engine" and sa.__qualname__ == "SolverAdapter"
    assert [n for n in vars(sa) if not n.startswith("_")] == [
        "add_blocks",
        "to_series",
        "to_variables",
        "get_next_available_col",
    ]
    assert typing.get_protocol_members(sa) == {
        "add_blocks",
        "to_series",
        "to_variables",
        "get_next_available_col",
    }
    # Subscripted with a solver's variable type it names the interface for that type.
    alias = sa[int]
    assert typing.get_origin(alias) is sa and typing.get_args(alias) == (int,)


@pytest.mark.parametrize(
    "method, signature",
    [
        ("add_blocks", "(self, blocks: 'list[FunctionBlock]')"),
        ("to_series", "(self, variables: 'dict[datetime.datetime, Variable]') -> 'VariableSeries'"),
        ("to_variables", "(self, series: 'VariableSeries') -> 'dict[datetime.datetime, Variable]'"),
        ("get_next_available_col", "(self) -> 'int'"),
    ],
)
def test_interface_signatures(engine, method, signature):
    fn = getattr(engine.SolverAdapter, method)
    assert inspect.isfunction(fn)
    assert str(inspect.signature(fn)) == signature
    assert fn.__qualname__ == f"SolverAdapter.{method}"


def test_interface_bodies_test_arguments_and_return_none(engine):
    sa = engine.SolverAdapter
    anyone = object()
    assert sa.add_blocks(anyone, []) is None
    assert sa.to_series(anyone, {}) is None
    assert sa.to_variables(anyone, vs([0], 0, 1)) is None
    assert sa.get_next_available_col(anyone) is None
    with pytest.raises(
        TypeError, match=r"^Argument 'blocks' has incorrect type \(expected list, got tuple\)$"
    ):
        sa.add_blocks(anyone, ())
    with pytest.raises(
        TypeError, match=r"^Argument 'variables' has incorrect type \(expected dict, got list\)$"
    ):
        sa.to_series(anyone, [])
    with pytest.raises(
        TypeError,
        match=r"^Argument .series. has incorrect type \(expected zedozevaza.bindings._engine.VariableSeries, got NoneType\)$",
    ):
        sa.to_variables(anyone, None)


ADAPTERS = [
    ("HighsAdapter", lambda: highspy.highs.highs_var, "highspy.Highs", "highspy.highs.highs_var", "None"),
    ("GurobiAdapter", lambda: gurobipy.Var, "Model", "Var", "MVar | None"),
]


@pytest.mark.parametrize("name, var_type, model_ann, var_ann, add_variables_returns", ADAPTERS)
def test_adapter_classes(engine, name, var_type, model_ann, var_ann, add_variables_returns):
    cls = getattr(engine, name)
    assert cls.__orig_bases__ == (engine.SolverAdapter[var_type()],)
    assert cls.__bases__ == (engine.SolverAdapter,)
    assert cls.__parameters__ == ()
    assert cls.__final__ is True
    assert not cls._is_protocol
    assert cls.__module__ == "zedozevaza.bindings._engine" and cls.__qualname__ == name
    assert [n for n, v in vars(cls).items() if inspect.isfunction(v)] == [
        "__init__",
        "add_blocks",
        "to_series",
        "to_variables",
        "get_next_available_col",
        "_add_variables",
        "_add_constraints",
        "_add_rows",
    ]
    for method in ("add_blocks", "to_series", "to_variables", "get_next_available_col"):
        assert getattr(cls, method).__override__ is True
    for method in ("__init__", "_add_variables", "_add_constraints", "_add_rows"):
        assert not hasattr(getattr(cls, method), "__override__")
    sig = {
        m: str(inspect.signature(getattr(cls, m))) for m in vars(cls) if inspect.isfunction(getattr(cls, m))
    }
    assert sig["__init__"] == f"(self, model: '{model_ann}')"
    assert sig["to_series"] == f"(self, variables: 'dict[datetime.datetime, {var_ann}]') -> 'VariableSeries'"
    assert sig["to_variables"] == f"(self, series: 'VariableSeries') -> 'dict[datetime.datetime, {var_ann}]'"
    assert sig["add_blocks"] == "(self, blocks: 'list[FunctionBlock]') -> 'None'"
    assert sig["_add_variables"] == f"(self, blocks: 'list[FunctionBlock]') -> '{add_variables_returns}'"
    assert sig["get_next_available_col"] == "(self) -> 'int'"
    if name == "HighsAdapter":
        assert sig["_add_constraints"] == "(self, blocks: 'list[FunctionBlock]') -> 'None'"
        assert sig["_add_rows"] == "(self, constraints: 'ConstraintSeries', *, is_equality: 'bool') -> 'None'"
    else:
        assert sig["_add_constraints"] == (
            "(self, blocks: 'list[FunctionBlock]', all_variables: 'list[Var]') -> 'None'"
        )
        assert sig["_add_rows"] == (
            "(self, constraints: 'ConstraintSeries', variables: 'MVar', num_vars: 'int', *, sense: 'str') -> 'None'"
        )


@pytest.mark.parametrize("name, make", [("HighsAdapter", RecordingHighs), ("GurobiAdapter", RecordingGurobi)])
def test_adapter_keeps_only_the_model(engine, name, make):
    model = make()
    adapter = getattr(engine, name)(model)
    assert vars(adapter) == {"_model": model}
    assert vars(adapter)["_model"] is model
    assert model.calls == []


HIGHS_METHODS = ("getNumCol", "getCols", "addCols", "changeColsIntegrality", "addRows")


def stand_in(name, methods):
    return type(name, (), {m: lambda self, *args: None for m in methods})


class Answers:
    """Answers every attribute asked of an instance, as gurobipy's Model does."""

    def __getattr__(self, name):
        return lambda *args: None


@pytest.mark.parametrize(
    "name, model, got",
    [
        ("HighsAdapter", lambda gurobi: None, "NoneType"),
        ("HighsAdapter", lambda gurobi: "the model", "str"),
        ("HighsAdapter", lambda gurobi: gurobi, "Model"),
        ("HighsAdapter", lambda gurobi: Answers(), "Answers"),
        ("HighsAdapter", lambda gurobi: stand_in("NoRows", HIGHS_METHODS[:-1])(), "NoRows"),
        ("GurobiAdapter", lambda gurobi: None, "NoneType"),
        ("GurobiAdapter", lambda gurobi: highspy.Highs(), "Highs"),
        ("GurobiAdapter", lambda gurobi: RecordingHighs(), "RecordingHighs"),
    ],
    ids=[
        "highs-none",
        "highs-str",
        "highs-gurobi-model",
        "highs-answers-anything",
        "highs-without-addRows",
        "gurobi-none",
        "gurobi-highs",
        "gurobi-fake-highs",
    ],
)
def test_an_adapter_refuses_what_is_no_model(engine, gurobi, name, model, got):
    expected = "highspy.Highs" if name == "HighsAdapter" else "gurobipy.Model"
    with pytest.raises(TypeError, match=f"^model must be a {expected}, got {got}$"):
        getattr(engine, name)(model(gurobi))


def test_stand_ins_with_the_models_methods_are_models(engine, gurobi):
    for model in (highspy.Highs(), stand_in("Minimal", HIGHS_METHODS)()):
        assert engine.HighsAdapter(model)._model is model
    assert engine.GurobiAdapter(gurobi)._model is gurobi


def test_adapters_satisfy_the_interface_statically(engine):
    # An instance is usable wherever the interface is expected: it has every
    # member the protocol lists.
    adapter = engine.HighsAdapter(RecordingHighs())
    for member in typing.get_protocol_members(engine.SolverAdapter):
        assert callable(getattr(adapter, member))
