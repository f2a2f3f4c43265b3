"""The module's namespace, the LogicBindings class and the call-time argument checks."""

import datetime
import gc
import inspect
import pydoc
import typing
import uuid
import weakref
from collections import OrderedDict

import pydantic
import pytest
from logic_support import logic_internals

import zedozevaza.bindings._engine as engine
import zedozevaza.bindings.logic as logic
import zedozevaza.bindings.timed_cache as timed_cache

NAMES = [
    "LogicBindings",
    "datetime",
    "uuid",
    "TypeVar",
    "cast",
    "highspy",
    "pd",
    "Model",
    "Var",
    "TypeAdapter",
    "APIClient",
    "domain",
    "TimedCache",
    "ComponentCost",
    "Dataset",
    "Holiday",
    "HolidayOccurrence",
    "Tariff",
    "TariffComponent",
    "_FUNCTION_ADAPTER",
    "Variable",
    "ApiKey",
]
COROUTINES = [
    "get_input_datasets",
    "_fetch_holidays",
    "_get_active_components",
    "calculate_cost",
    "_add_tariff_cost_to_model",
    "add_to_highs_model",
    "add_to_gurobi_model",
]


def test_namespace_in_loading_order():
    assert [k for k in vars(logic) if not k.startswith("__")] == NAMES
    assert logic.domain is engine
    assert logic.TimedCache is timed_cache.TimedCache
    assert logic.ApiKey is str
    assert isinstance(logic.Variable, typing.TypeVar) and logic.Variable.__name__ == "Variable"
    assert logic.Variable.__bound__ is None and logic.Variable.__constraints__ == ()
    assert isinstance(logic._FUNCTION_ADAPTER, pydantic.TypeAdapter)
    assert logic._FUNCTION_ADAPTER.core_schema == pydantic.TypeAdapter(engine.Function).core_schema


def test_internal_objects_are_no_attributes():
    internals = logic_internals()
    for name in (
        "_CACHE_TTL_SECONDS",
        "_tariff_cache",
        "_holiday_cache",
        "_to_domain_dataset",
        "_to_float_cost",
    ):
        assert not hasattr(logic, name)
    assert type(internals._CACHE_TTL_SECONDS) is float and internals._CACHE_TTL_SECONDS == 3600.0
    tariffs, holidays = internals._tariff_cache, internals._holiday_cache
    assert tariffs is not holidays
    for cache in (tariffs, holidays):
        assert type(cache) is timed_cache.TimedCache and cache._ttl_seconds == 3600.0


def test_caches_measure_age_with_the_default_clock(python_subprocess):
    out = python_subprocess(
        "import ctypes, time, zedozevaza.bindings.logic as L\n"
        "f = ctypes.PyDLL(L.__file__).zz_logic_internals\n"
        "f.restype = ctypes.py_object\n"
        "i = f()\n"
        "print(i._tariff_cache._now is time.monotonic, i._holiday_cache._now is time.monotonic)\n"
    )
    assert out.stdout.split() == ["True", "True"], out.stderr


def test_reinitialisation_is_refused(python_subprocess):
    out = python_subprocess(
        "import sys\n"
        "import zedozevaza.bindings.logic\n"
        "del sys.modules['zedozevaza.bindings.logic']\n"
        "try:\n"
        "    import zedozevaza.bindings.logic\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
    )
    assert (
        out.stdout.strip() == "Module 'logic' has already been imported. Re-initialisation is not supported."
    )


def test_failed_load_can_be_retried(python_subprocess):
    out = python_subprocess(
        "import sys\n"
        "sys.modules['gurobipy'] = None\n"
        "try:\n"
        "    import zedozevaza.bindings.logic\n"
        "except ImportError as e:\n"
        "    print('failed')\n"
        "del sys.modules['gurobipy']\n"
        "import zedozevaza.bindings.logic as L\n"
        "print(L.LogicBindings.__name__, 'calculate_cost' in vars(L.LogicBindings))\n"
    )
    assert out.stdout.split() == ["failed", "LogicBindings", "True"], out.stderr


def test_class_members_and_shape():
    cls = logic.LogicBindings
    assert cls.__module__ == "zedozevaza.bindings.logic" and cls.__doc__ is None
    assert [k for k in vars(cls) if not k.startswith("__")] == COROUTINES
    for name in COROUTINES:
        fn = vars(cls)[name]
        assert inspect.isfunction(fn) and inspect.iscoroutinefunction(fn)
        assert fn.__qualname__ == f"LogicBindings.{name}" and fn.__doc__ is None
    b = cls("key")
    with pytest.raises(AttributeError):
        b.__dict__
    with pytest.raises(AttributeError):
        b._client
    with pytest.raises(AttributeError):
        b.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(b)


SIGNATURES = {
    "get_input_datasets": "(self, tariff_id: 'uuid.UUID', start_time: 'datetime.datetime', "
    "end_time: 'datetime.datetime', *, use_cache: 'bool' = True) -> 'list[Dataset]'",
    "_fetch_holidays": "(self, components: 'list[domain.TariffComponent]', start_time: 'datetime.datetime', "
    "end_time: 'datetime.datetime', *, use_cache: 'bool') -> 'list[domain.HolidayOccurrence]'",
    "_get_active_components": "(self, tariff_id: 'uuid.UUID', start_time: 'datetime.datetime', "
    "end_time: 'datetime.datetime', *, use_cache: 'bool') "
    "-> 'list[domain.TariffComponent]'",
    "calculate_cost": "(self, tariff_id: 'uuid.UUID', start_time: 'datetime.datetime', "
    "end_time: 'datetime.datetime', data: 'dict[Dataset, dict[datetime.datetime, float]]', *, "
    "use_cache: 'bool' = True) -> 'list[ComponentCost[float]]'",
    "_add_tariff_cost_to_model": "(self, tariff_id: 'uuid.UUID', start_time: 'datetime.datetime', "
    "end_time: 'datetime.datetime', "
    "data: 'dict[Dataset, dict[datetime.datetime, float]]', "
    "variables: 'dict[Dataset, dict[datetime.datetime, Variable]]', "
    "adapter: 'domain.SolverAdapter[Variable]', *, minimising_cost: 'bool', "
    "use_cache: 'bool') -> 'list[ComponentCost[Variable] | ComponentCost[float]]'",
    "add_to_highs_model": "(self, tariff_id: 'uuid.UUID', start_time: 'datetime.datetime', "
    "end_time: 'datetime.datetime', data: 'dict[Dataset, dict[datetime.datetime, float]]', "
    "variables: 'dict[Dataset, dict[datetime.datetime, highspy.highs.highs_var]]', "
    "model: 'highspy.Highs', *, minimising_cost: 'bool' = True, use_cache: 'bool' = True) "
    "-> 'list[ComponentCost[highspy.highs.highs_var] | ComponentCost[float]]'",
    "add_to_gurobi_model": "(self, tariff_id: 'uuid.UUID', start_time: 'datetime.datetime', "
    "end_time: 'datetime.datetime', data: 'dict[Dataset, dict[datetime.datetime, float]]', "
    "variables: 'dict[Dataset, dict[datetime.datetime, Var]]', model: 'Model', *, "
    "minimising_cost: 'bool' = True, use_cache: 'bool' = True) "
    "-> 'list[ComponentCost[Var] | ComponentCost[float]]'",
}


@pytest.mark.parametrize("name", COROUTINES)
def test_signatures(name):
    assert str(inspect.signature(getattr(logic.LogicBindings, name))) == SIGNATURES[name]


def test_constructor_signature():
    cls = logic.LogicBindings
    assert str(inspect.signature(cls)) == "(api_key: str)"
    assert str(inspect.signature(cls.__init__)) == "(self, api_key: str)"
    assert cls.__init__.__qualname__ == "LogicBindings.__init__" and cls.__init__.__doc__ is None
    assert "LogicBindings(api_key: str)" in pydoc.render_doc(cls)

    class Sub(cls):
        def __init__(self, key, region):
            super().__init__(key)

    assert str(inspect.signature(Sub)) == "(key, region)"


def test_constructor(service):
    b = logic.LogicBindings("k1")
    assert [c.api_key for c in service.clients] == ["k1"]
    logic.LogicBindings(api_key="k2")
    assert [c.api_key for c in service.clients] == ["k1", "k2"]
    assert service.tariff_requests == [] and service.holiday_requests == []
    # Calling the constructor again replaces the client.
    b.__init__("k3")
    assert len(service.clients) == 3


class KeyStr(str):
    pass


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "__init__() takes exactly 1 positional argument (0 given)"),
        (("a", "b"), {}, "__init__() takes exactly 1 positional argument (2 given)"),
        ((), {"key": "a"}, "__init__() got an unexpected keyword argument 'key'"),
        ((None,), {}, "Argument 'api_key' has incorrect type (expected str, got NoneType)"),
        ((b"k",), {}, "Argument 'api_key' has incorrect type (expected str, got bytes)"),
        ((KeyStr("k"),), {}, "Argument 'api_key' has incorrect type (expected str, got KeyStr)"),
    ],
)
def test_constructor_errors(service, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        logic.LogicBindings(*args, **kwargs)
    assert str(info.value) == message
    assert service.clients == []


async def test_client_error_keeps_the_previous_client(service, monkeypatch):
    b = logic.LogicBindings("k1")
    fake = logic.APIClient

    class Refusing:
        def __init__(self, *, api_key):
            raise ValueError("refused")

    monkeypatch.setattr(logic, "APIClient", Refusing)
    with pytest.raises(ValueError, match="refused"):
        b.__init__("k2")
    monkeypatch.setattr(logic, "APIClient", fake)
    with pytest.raises(KeyError):
        await b.get_input_datasets(uuid.uuid4(), T0, T1)
    assert service.request_keys == ["k1"]


def test_subclass_and_cycle_collection(service):
    class Sub(logic.LogicBindings):
        pass

    s = Sub("k")
    s.extra = 1  # a subclass may have its own attributes
    client = service.clients.pop()
    client.owner = s  # a cycle through the hidden client
    ref, client_ref = weakref.ref(s), weakref.ref(client)
    del s, client
    gc.collect()
    assert ref() is None and client_ref() is None


def test_new_instance_without_constructor_has_no_client():
    b = logic.LogicBindings.__new__(logic.LogicBindings)
    coro = b.get_input_datasets(uuid.uuid4(), T0, T1)
    with pytest.raises(AttributeError, match="NoneType"):
        coro.send(None)


class DictSub(dict):
    pass


T0 = datetime.datetime(2025, 1, 1, tzinfo=datetime.UTC)
T1 = T0 + datetime.timedelta(days=1)


class Raising:
    def __bool__(self):
        raise ZeroDivisionError("truth")


# (method, args, kwargs, error type, message or None)
ARGUMENT_ERRORS = [
    (
        "calculate_cost",
        (1, T0, T1),
        {},
        TypeError,
        "calculate_cost() takes exactly 4 positional arguments (3 given)",
    ),
    (
        "calculate_cost",
        (1, T0, T1, {}, {}),
        {},
        TypeError,
        "calculate_cost() takes exactly 4 positional arguments (5 given)",
    ),
    (
        "calculate_cost",
        (1, T0, T1, {}),
        {"cache": 1},
        TypeError,
        "calculate_cost() got an unexpected keyword argument 'cache'",
    ),
    (
        "calculate_cost",
        (1, T0, T1, {}),
        {"tariff_id": 1},
        TypeError,
        "calculate_cost() got multiple values for keyword argument 'tariff_id'",
    ),
    (
        "calculate_cost",
        (1, T0, T1, None),
        {},
        TypeError,
        "Argument 'data' has incorrect type (expected dict, got NoneType)",
    ),
    (
        "calculate_cost",
        (1, T0, T1, OrderedDict()),
        {},
        TypeError,
        "Argument 'data' has incorrect type (expected dict, got collections.OrderedDict)",
    ),
    ("calculate_cost", (1, T0, T1, {}), {"use_cache": Raising()}, ZeroDivisionError, "truth"),
    (
        "get_input_datasets",
        (1, T0),
        {},
        TypeError,
        "get_input_datasets() takes exactly 3 positional arguments (2 given)",
    ),
    (
        "get_input_datasets",
        (1, T0, T1),
        {"data": {}},
        TypeError,
        "get_input_datasets() got an unexpected keyword argument 'data'",
    ),
    (
        "_get_active_components",
        (1, T0, T1),
        {},
        TypeError,
        "_get_active_components() needs keyword-only argument use_cache",
    ),
    (
        "_get_active_components",
        (1, T0, T1, True),
        {},
        TypeError,
        "_get_active_components() takes exactly 3 positional arguments (4 given)",
    ),
    (
        "_fetch_holidays",
        ([], T0, T1),
        {},
        TypeError,
        "_fetch_holidays() needs keyword-only argument use_cache",
    ),
    (
        "_fetch_holidays",
        ((), T0, T1),
        {"use_cache": True},
        TypeError,
        "Argument 'components' has incorrect type (expected list, got tuple)",
    ),
    (
        "_add_tariff_cost_to_model",
        (1, T0, T1, {}, {}, None),
        {"use_cache": True},
        TypeError,
        "_add_tariff_cost_to_model() needs keyword-only argument minimising_cost",
    ),
    (
        "_add_tariff_cost_to_model",
        (1, T0, T1, {}, {}, None),
        {"minimising_cost": True},
        TypeError,
        "_add_tariff_cost_to_model() needs keyword-only argument use_cache",
    ),
    (
        "_add_tariff_cost_to_model",
        (1, T0, T1, [], [], None),
        {"minimising_cost": True, "use_cache": True},
        TypeError,
        "Argument 'data' has incorrect type (expected dict, got list)",
    ),
    (
        "_add_tariff_cost_to_model",
        (1, T0, T1, {}, DictSub(), None),
        {"minimising_cost": True, "use_cache": True},
        TypeError,
        "Argument 'variables' has incorrect type (expected dict, got DictSub)",
    ),
    (
        "add_to_highs_model",
        (1, T0, T1, {}, {}),
        {},
        TypeError,
        "add_to_highs_model() takes exactly 6 positional arguments (5 given)",
    ),
    (
        "add_to_highs_model",
        (1, T0, T1, None, None, None),
        {},
        TypeError,
        "Argument 'data' has incorrect type (expected dict, got NoneType)",
    ),
    (
        "add_to_highs_model",
        (1, T0, T1, {}, None, None),
        {},
        TypeError,
        "Argument 'variables' has incorrect type (expected dict, got NoneType)",
    ),
    (
        "add_to_highs_model",
        (1, T0, T1, {}, {}, None),
        {"minimising_cost": Raising()},
        ZeroDivisionError,
        "truth",
    ),
    (
        "add_to_gurobi_model",
        (1, T0, T1, {}, {}, None, None),
        {},
        TypeError,
        "add_to_gurobi_model() takes exactly 6 positional arguments (7 given)",
    ),
    (
        "add_to_gurobi_model",
        (1, T0, T1, {}, (), None),
        {},
        TypeError,
        "Argument 'variables' has incorrect type (expected dict, got tuple)",
    ),
]


@pytest.mark.parametrize("name, args, kwargs, error, message", ARGUMENT_ERRORS)
def test_argument_errors_at_call_time(service, name, args, kwargs, error, message):
    b = logic.LogicBindings("k")
    with pytest.raises(error) as info:
        getattr(b, name)(*args, **kwargs)  # no await: the call itself raises
    assert str(info.value) == message
    assert service.tariff_requests == []


def test_subclass_of_builtin_carries_a_note(service):
    b = logic.LogicBindings("k")
    with pytest.raises(TypeError) as info:
        b.calculate_cost(1, T0, T1, OrderedDict())
    assert info.value.__notes__ and "Subclasses of built-in types are rejected" in info.value.__notes__[0]


@pytest.mark.parametrize("method", ["calculate_cost", "__init__"])
def test_foreign_self_is_refused(method):
    args = (1, T0, T1, {}) if method == "calculate_cost" else ("k",)
    with pytest.raises(TypeError, match="doesn't apply to a 'object' object"):
        getattr(logic.LogicBindings, method)(object(), *args)


def test_valid_call_returns_a_coroutine_without_running_it(service):
    b = logic.LogicBindings("k")
    coro = b.calculate_cost(uuid.uuid4(), T0, T1, {}, use_cache=None)
    assert coro.__name__ == "calculate_cost" and coro.__qualname__ == "LogicBindings.calculate_cost"
    assert inspect.isawaitable(coro)
    coro.close()
    assert service.tariff_requests == []


def test_no_instance_state_between_calls():
    # Instances are the size of an object plus one reference.
    assert logic.LogicBindings.__basicsize__ == object.__basicsize__ + 8
    assert logic.LogicBindings.__weakrefoffset__ == 0 and logic.LogicBindings.__dictoffset__ == 0
