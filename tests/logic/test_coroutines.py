"""The coroutine objects: what an event loop and a hand-driven caller see."""

import asyncio
import gc
import inspect
import warnings

import pytest
from logic_support import POWER, hourly, logic_internals, tariff, window

import zedozevaza.bindings.logic as logic

START, END = window("2025-01-06T00:00:00+01:00", "2025-01-07T00:00:00+01:00")
DATA = {POWER: hourly(START, 24)}


@pytest.fixture
def power_tariff(service, fake_pipeline):
    return service.add(tariff("fixed_monthly_fee.json", "monthly_power_fee.json"))


class Pause:
    """An awaitable that yields "paused" once and records what is thrown into it."""

    def __init__(self, seen, handle=()):
        self.seen = seen
        self.handle = handle

    def __await__(self):
        try:
            return (yield "paused")
        except BaseException as e:
            self.seen.append(type(e))
            if isinstance(e, tuple(self.handle)):
                return "handled"
            raise


def priced(result):
    """The result without the component ids, which are new on every conversion."""
    return [(c.component.name, c.cost) for c in result]


def caches():
    internals = logic_internals()
    return internals._tariff_cache._store, internals._holiday_cache._store


async def test_event_loop_accepts_the_coroutine(power_tariff):
    b = logic.LogicBindings("k")
    coro = b.calculate_cost(power_tariff, START, END, DATA)
    assert asyncio.iscoroutine(coro)
    task = asyncio.create_task(coro)
    result = await task
    assert [c.component.name for c in result] == ["Abonnemangsavgift", "Effektavgift"]
    assert priced(await b.calculate_cost(power_tariff, START, END, DATA)) == priced(result)


def test_asyncio_run_accepts_the_coroutine(power_tariff):
    b = logic.LogicBindings("k")
    result = asyncio.run(b.get_input_datasets(power_tariff, START, END))
    assert result == [POWER]


async def test_gather_of_100_calls_on_one_instance(service, power_tariff):
    service.gate = lambda: asyncio.sleep(0)  # every call suspends inside the client
    b = logic.LogicBindings("k")
    results = await asyncio.gather(*(b.calculate_cost(power_tariff, START, END, DATA) for _ in range(100)))
    assert all(priced(r) == priced(results[0]) for r in results)
    assert len(results[0]) == 2
    # All missed the empty cache at once, so all fetched; the last store wins.
    assert len(service.tariff_requests) == 100
    tariffs, holidays = caches()
    assert list(tariffs) == [power_tariff] and len(holidays) == 1


async def test_cancellation_inside_get_tariff(service, power_tariff):
    service.gate = lambda: asyncio.sleep(3600)
    b = logic.LogicBindings("k")
    task = asyncio.create_task(b.calculate_cost(power_tariff, START, END, DATA))
    while not service.tariff_requests:
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert caches() == ({}, {})
    service.gate = None
    result = await b.calculate_cost(power_tariff, START, END, DATA)
    assert len(result) == 2
    tariffs, holidays = caches()
    assert list(tariffs) == [power_tariff] and len(holidays) == 1


async def test_cancellation_reaches_the_client_call(service, power_tariff):
    cancelled = []

    async def gate():
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            cancelled.append(True)
            raise

    service.gate = gate
    task = asyncio.create_task(logic.LogicBindings("k").calculate_cost(power_tariff, START, END, DATA))
    while not service.tariff_requests:
        await asyncio.sleep(0)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert cancelled == [True]


def test_close_of_a_never_started_coroutine(service, power_tariff):
    coro = logic.LogicBindings("k").calculate_cost(power_tariff, START, END, DATA)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert coro.close() is None
        assert coro.close() is None
        del coro
        gc.collect()
    assert service.tariff_requests == []


def test_finished_coroutine_cannot_be_reused(power_tariff):
    coro = logic.LogicBindings("k").get_input_datasets(power_tariff, START, END)
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == [POWER]
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_just_started_coroutine_takes_only_none(power_tariff):
    coro = logic.LogicBindings("k").get_input_datasets(power_tariff, START, END)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send(1)
    coro.close()


def test_exception_thrown_in_reaches_the_client(service, power_tariff):
    seen = []
    service.gate = lambda: Pause(seen)
    coro = logic.LogicBindings("k").get_input_datasets(power_tariff, START, END)
    assert coro.send(None) == "paused"
    assert coro.cr_await is not None
    with pytest.raises(KeyError, match="boom"):
        coro.throw(KeyError("boom"))
    assert seen == [KeyError]
    assert caches() == ({}, {})
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def test_exception_handled_by_the_client_lets_the_call_finish(service, power_tariff):
    seen = []
    service.gate = lambda: Pause(seen, handle=[KeyError])
    coro = logic.LogicBindings("k").get_input_datasets(power_tariff, START, END)
    assert coro.send(None) == "paused"
    with pytest.raises(StopIteration) as info:
        coro.throw(KeyError)  # a class, instantiated as throw() does
    assert info.value.value == [POWER]
    assert seen == [KeyError]


def test_close_of_a_suspended_coroutine_closes_the_client_call(service, power_tariff):
    seen = []
    service.gate = lambda: Pause(seen)
    coro = logic.LogicBindings("k").get_input_datasets(power_tariff, START, END)
    assert coro.send(None) == "paused"
    assert coro.close() is None
    assert seen == [GeneratorExit]
    # Dropping a suspended coroutine closes it too.
    coro = logic.LogicBindings("k").get_input_datasets(power_tariff, START, END)
    coro.send(None)
    del coro
    gc.collect()
    assert seen == [GeneratorExit, GeneratorExit]


def test_dropped_unstarted_coroutine_warns(power_tariff):
    coro = logic.LogicBindings("k").calculate_cost(power_tariff, START, END, DATA)
    with pytest.warns(RuntimeWarning, match="coroutine 'LogicBindings.calculate_cost' was never awaited"):
        del coro
        gc.collect()


def test_throw_argument_forms(power_tariff):
    coro = logic.LogicBindings("k").get_input_datasets(power_tariff, START, END)
    with pytest.raises(
        TypeError, match="exceptions must be classes or instances deriving from BaseException"
    ):
        coro.throw(1)
    # A throw into a coroutine that has not started ends it with that error.
    with pytest.raises(ValueError, match="early"):
        coro.throw(ValueError("early"))
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


async def test_client_raising_stop_iteration_becomes_runtime_error(service, power_tariff):
    service.fail = StopIteration("odd")
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration"):
        await logic.LogicBindings("k").get_input_datasets(power_tariff, START, END)


def test_repr_and_names(power_tariff):
    coro = logic.LogicBindings("k").add_to_highs_model(power_tariff, START, END, {}, {}, None)
    assert repr(coro).startswith("<coroutine object LogicBindings.add_to_highs_model at 0x")
    assert coro.__name__ == "add_to_highs_model" and coro.cr_running is False
    with pytest.raises(TypeError):
        type(coro)()
    coro.close()


async def test_subclass_overrides_a_sibling(service, power_tariff):
    class Quiet(logic.LogicBindings):
        async def _get_active_components(self, tariff_id, start_time, end_time, *, use_cache):
            return []

    assert await Quiet("k").calculate_cost(power_tariff, START, END, DATA) == []
    assert await Quiet("k").get_input_datasets(power_tariff, START, END) == []
    assert service.tariff_requests == []


async def test_awaited_sibling_can_be_any_awaitable(service, power_tariff):
    class Odd(logic.LogicBindings):
        def _get_active_components(self, *args, use_cache):
            return 42

    with pytest.raises(TypeError, match="'int' object can't be awaited"):
        await Odd("k").calculate_cost(power_tariff, START, END, DATA)


def awaited_natively(coro):
    """A native body that awaits `coro` where it awaits its sibling."""

    class Reusing(logic.LogicBindings):
        def _get_active_components(self, *args, use_cache):
            return coro

    return Reusing("k").get_input_datasets("any", START, END)


async def in_python(coro):
    return await coro


@pytest.mark.parametrize("awaiter", [in_python, awaited_natively], ids=["python", "native"])
@pytest.mark.parametrize("wrap", [lambda c: c, in_python], ids=["native", "python"])
async def test_second_awaiter_of_a_suspended_coroutine_is_refused(service, power_tariff, awaiter, wrap):
    release = asyncio.Event()
    service.gate = release.wait
    coro = wrap(logic.LogicBindings("k").get_input_datasets(power_tariff, START, END))
    first = asyncio.create_task(coro)
    while not service.tariff_requests:
        await asyncio.sleep(0)
    with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
        await awaiter(coro)
    release.set()
    assert await first == [POWER]
    assert service.tariff_requests == [power_tariff]


def test_inspect_reads_the_state(service, power_tariff):
    seen = []
    coro = logic.LogicBindings("k").get_input_datasets(power_tariff, START, END)

    def gate():
        seen.append(inspect.getcoroutinestate(coro))
        return Pause([])

    service.gate = gate
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CREATED
    assert coro.send(None) == "paused"
    assert seen == [inspect.CORO_RUNNING]
    assert inspect.getcoroutinestate(coro) == inspect.CORO_SUSPENDED
    assert inspect.getcoroutinelocals(coro) == {}
    assert coro.cr_frame.f_code.co_name == "LogicBindings.get_input_datasets"
    with pytest.raises(StopIteration):
        coro.send(None)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
    assert coro.cr_frame is None
